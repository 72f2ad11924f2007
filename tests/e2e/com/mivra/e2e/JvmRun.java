/*
 * JvmRun: runs the probe in a child JVM on the real libVostrel.so and hands
 * the test what happened, call by call.
 *
 * The child is the same java binary (system property e2e.java, else this
 * JVM's) under -Xcheck:jni, with -Djava.library.path set to the folder of
 * libVostrel.so (system property e2e.library.dir), in a fresh sandbox folder:
 * its environment holds only PATH, HOME (sandbox/home), XDG_RUNTIME_DIR
 * (sandbox/run, mode 0700) and VOSTREL_APPLICATION_DIRS (the empty folder
 * sandbox/home/Applications), then what the test sets; no DISPLAY unless the
 * test asks for one. Standard input is the call script; standard output and
 * error go to files, so that every whole-line write of the probe, the library
 * and the VM lands whole.
 *
 * run() fails the test (AssertionFailedError, with all output shown) when:
 * the child does not finish within the time limit (it is sent SIGQUIT for a
 * thread dump, then killed with its descendants); an hs_err file appears (a
 * crash; the VM then exits with 1, as core dumps are off); it exits with
 * anything but 0 (128+N for signal N); the probe does not reach its end
 * record or rejects a script line; the VM prints "WARNING in native method" or "FATAL ERROR in native method"
 * for a native method that is not the JDK's own (a warning whose native method
 * is the JDK's, such as AWT's XlibWrapper.XSync calling its X error handler
 * without checking for an exception, is the JDK's to fix and is let through);
 * or anything else that is not a probe record appears on standard output. Two
 * things the VM prints there are not ours and are let through: the SIGPIPE
 * handler report (from "Warning: SIGPIPE handler modified!" to "Consider using
 * jsig library."; GTK's initialisation ignores SIGPIPE) and the local
 * reference notes ("WARNING: JNI local refs: N, exceeds capacity: M" and the
 * stack lines under it) that building a large array gives.
 * A Java exception thrown by a call is not a failure: it is that call's
 * outcome, for the test to judge.
 *
 * Standard error is cut into windows by the probe's "@@ call N" markers: the
 * NSLog lines (YYYY-MM-DD HH:MM:SS.mmm process[pid:tid] text) in a window are
 * that call's log, prefix stripped (the thread id is hex, as on the
 * platform); other lines there are its stray lines.
 * The sandbox (a folder named by the system property e2e.sandbox.prefix,
 * default "vostrel-e2e-", in the temporary folder) is removed after the run,
 * failed or not, unless the system property e2e.keep is set; a failure's
 * message carries the output and the beginning of any crash report. Before
 * that, every process started in the sandbox is stopped, kept or not: those
 * whose environment puts XDG_RUNTIME_DIR or HOME in it, such as the System
 * Events the library launches detached (it is no longer the child's
 * descendant when the child exits) and would otherwise serve a removed
 * folder until its idle time runs out.
 * Two options change this for tests that need it. runAs(user, group) runs
 * the child as that user (through setpriv, the harness running as root), with
 * the sandbox handed to the user. callsWriteStdout() is for calls whose work
 * writes to the process's standard output: the bytes on stdout between the
 * record of one call and the record of the next are that call's output
 * (Call.output(), byte for byte) instead of being judged as unexpected lines;
 * the test's bytes must not hold "@@ ".
 * stderrTo(file) is for runs that log far more than is worth holding in
 * memory: the child's standard error goes to that file, which the harness
 * neither reads nor judges (the calls have no log, Result.stderr is empty);
 * the test reads it itself.
 */
package com.mivra.e2e;

import static org.junit.jupiter.api.Assertions.fail;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipalLookupService;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.Stream;

public final class JvmRun {
    /** System property: the folder holding libVostrel.so. */
    public static final String LIBRARY_DIR = "e2e.library.dir";
    /** System property: the java binary for the child (default: this JVM's). */
    public static final String JAVA = "e2e.java";
    /** System property: keep every sandbox, not only those of failed runs. */
    public static final String KEEP = "e2e.keep";
    /** System property: how the names of sandbox folders begin (ctest gives the build's tag in it). */
    public static final String SANDBOX_PREFIX = "e2e.sandbox.prefix";

    private static final Pattern RECORD = Pattern.compile("@@ (\\d+) (\\S+) ([=!?]) (.*)");
    private static final Pattern END = Pattern.compile("@@ end (\\d+)");
    private static final Pattern CALL_MARKER = Pattern.compile("@@ call (\\d+) (\\S+)");
    private static final Pattern DONE_MARKER = Pattern.compile("@@ done (\\d+)");
    private static final Pattern NSLOG = Pattern.compile(
            "(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}) (.+?)\\[(\\d+):([0-9A-Fa-f]+)\\] (.*)");
    private static final Pattern LOCAL_REFS = Pattern.compile("WARNING: JNI local refs: \\d+, exceeds capacity: \\d+");

    private final List<String> script = new ArrayList<>();
    private final Map<String, String> env = new LinkedHashMap<>();
    private final Map<String, String> properties = new LinkedHashMap<>();
    private final List<String> jvmOptions = new ArrayList<>();
    private String target = Probe.DEFAULT_CLASS;
    private Duration timeout = Duration.ofSeconds(60);
    private boolean display;
    private String user;
    private String group;
    private boolean callsWriteStdout;
    private Path stderrFile;

    private JvmRun() {
    }

    /** A run of these call lines (ProbeText's forms, one call each). */
    public static JvmRun of(String... calls) {
        return new JvmRun().call(calls);
    }

    public JvmRun call(String... calls) {
        script.addAll(List.of(calls));
        return this;
    }

    /** Sets a variable in the child's environment; null removes one the harness would set. */
    public JvmRun env(String name, String value) {
        env.put(name, value);
        return this;
    }

    /** VOSTREL_APPLICATION_DIRS for the child, in this order. */
    public JvmRun applicationDirs(Path... dirs) {
        return env("VOSTREL_APPLICATION_DIRS", Stream.of(dirs).map(Path::toString).collect(Collectors.joining(":")));
    }

    /** Hands the child this process's DISPLAY (and XAUTHORITY); the test must run under xvfb-run. */
    public JvmRun display() {
        display = true;
        return this;
    }

    /** Runs the child as this user and group (by name); the harness must run as root. */
    public JvmRun runAs(String userName, String groupName) {
        user = userName;
        group = groupName;
        return this;
    }

    /** The calls write to stdout: what each writes there is its output(), not an unexpected line. */
    public JvmRun callsWriteStdout() {
        callsWriteStdout = true;
        return this;
    }

    /** The child's standard error goes to this file, left to the test: the harness does not read it. */
    public JvmRun stderrTo(Path file) {
        stderrFile = file;
        return this;
    }

    public JvmRun timeout(Duration limit) {
        timeout = limit;
        return this;
    }

    /** The class whose static methods the probe calls (default JNIWrapper). */
    public JvmRun target(String className) {
        target = className;
        return this;
    }

    public JvmRun systemProperty(String name, String value) {
        properties.put(name, value);
        return this;
    }

    public JvmRun jvmOption(String option) {
        jvmOptions.add(option);
        return this;
    }

    // ---- results ----

    /** One NSLog line as the platform writes it (the thread id as printed, in hex). */
    public record LogLine(String time, String process, long pid, String tid, String text) {
    }

    /** One call of the script; call 0 is loading the target class (and so the library). */
    public static final class Call {
        private final int index;
        private final String script;
        private String method;
        private String kind;
        private String outcome;
        private boolean finished;
        private final List<LogLine> logLines = new ArrayList<>();
        private final List<String> stray = new ArrayList<>();
        private byte[] output = new byte[0];

        Call(int index, String script) {
            this.index = index;
            this.script = script;
        }

        public int index() {
            return index;
        }

        /** The script line (for call 0, the target class). */
        public String script() {
            return script;
        }

        public String method() {
            return method;
        }

        /** True when the call returned (void or a value), false when it threw. */
        public boolean answered() {
            return "=".equals(kind);
        }

        /** The printed value, or the class and quoted message of what was thrown. */
        public String raw() {
            return outcome;
        }

        /** The value (ProbeText.parseValue's forms); fails when the call threw. */
        public Object value() {
            if (!answered()) {
                fail("call " + index + " (" + script + ") threw " + outcome);
            }
            try {
                return ProbeText.parseValue(outcome);
            } catch (ProbeText.SyntaxError e) {
                return fail("call " + index + " printed a value that does not parse: " + outcome, e);
            }
        }

        /** The class name of what the call threw, or null when it answered. */
        public String thrown() {
            return "!".equals(kind) ? outcome.substring(0, outcome.indexOf(' ')) : null;
        }

        /** The message of what the call threw (null when it had none or the call answered). */
        public String message() {
            if (!"!".equals(kind)) {
                return null;
            }
            String quoted = outcome.substring(outcome.indexOf(' ') + 1);
            try {
                return quoted.equals("null") ? null : ProbeText.unquote(quoted);
            } catch (ProbeText.SyntaxError e) {
                return quoted;
            }
        }

        /** True when the method is not exported by the library (yet). */
        public boolean unsatisfied() {
            return UnsatisfiedLinkError.class.getName().equals(thrown());
        }

        /** The texts of the NSLog lines written during this call (until the next call starts). */
        public List<String> log() {
            return logLines.stream().map(LogLine::text).toList();
        }

        public List<LogLine> logLines() {
            return List.copyOf(logLines);
        }

        /** What the call wrote to stdout (with callsWriteStdout(); empty otherwise). */
        public byte[] output() {
            return output.clone();
        }

        /** Lines on standard error during this call that are neither NSLog lines nor probe markers. */
        public List<String> stray() {
            return List.copyOf(stray);
        }

        @Override
        public String toString() {
            StringBuilder b = new StringBuilder();
            b.append("  [").append(index).append("] ").append(script).append("\n      ");
            b.append(kind == null ? "(no outcome: the call did not return)" : kind + " " + clip(outcome));
            for (LogLine l : logLines) {
                b.append("\n      log: ").append(clip(ProbeText.quote(l.text())));
            }
            for (String s : stray) {
                b.append("\n      stray: ").append(clip(ProbeText.quote(s)));
            }
            return b.toString();
        }
    }

    public static final class Result {
        private final List<String> command;
        private final Path sandbox;
        private final List<Call> calls;
        private final List<String> preamble;
        private final String stdout;
        private final byte[] stdoutBytes;
        private final String stderr;
        private final int exitCode;
        private final long pid;

        Result(List<String> command, Path sandbox, List<Call> calls, List<String> preamble, String stdout,
                byte[] stdoutBytes, String stderr, int exitCode, long pid) {
            this.command = command;
            this.sandbox = sandbox;
            this.calls = calls;
            this.preamble = preamble;
            this.stdout = stdout;
            this.stdoutBytes = stdoutBytes;
            this.stderr = stderr;
            this.exitCode = exitCode;
            this.pid = pid;
        }

        /** Every call, call 0 (loading) first. */
        public List<Call> calls() {
            return calls;
        }

        public Call call(int n) {
            return calls.get(n);
        }

        public Call load() {
            return calls.get(0);
        }

        /** Standard error lines before the probe's first marker (the VM's own start-up notes). */
        public List<String> preamble() {
            return preamble;
        }

        public String stdout() {
            return stdout;
        }

        /** Standard output as the child wrote it, the calls' output included. */
        public byte[] stdoutBytes() {
            return stdoutBytes.clone();
        }

        public String stderr() {
            return stderr;
        }

        public int exitCode() {
            return exitCode;
        }

        public long pid() {
            return pid;
        }

        /** The sandbox folder (deleted after the run unless e2e.keep is set). */
        public Path sandbox() {
            return sandbox;
        }

        /** Everything about the run, for assertion messages. */
        public String describe() {
            StringBuilder b = new StringBuilder("\n--- child JVM: ").append(String.join(" ", command));
            b.append("\n--- exit code ").append(exitCode).append(", sandbox ").append(sandbox);
            b.append("\n--- calls:");
            for (Call c : calls) {
                b.append('\n').append(c);
            }
            b.append("\n--- stdout:\n").append(excerpt(stdout));
            b.append("\n--- stderr:\n").append(excerpt(stderr));
            return b.append("\n---").toString();
        }
    }

    // ---- running ----

    public Result run() {
        Path sandbox;
        try {
            sandbox = Files.createTempDirectory(System.getProperty(SANDBOX_PREFIX, "vostrel-e2e-"));
        } catch (IOException e) {
            return fail("cannot make a sandbox folder", e);
        }
        try {
            return runIn(sandbox);
        } catch (IOException e) {
            return fail("cannot run the child JVM (sandbox " + sandbox + ")", e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return fail("interrupted while the child JVM ran (sandbox " + sandbox + ")", e);
        } finally {
            stopStartedIn(sandbox);
            if (System.getProperty(KEEP) == null) {
                try {
                    delete(sandbox);
                } catch (IOException e) {
                    // A sandbox left behind is no fault of the library's; the run stands.
                }
            }
        }
    }

    private Result runIn(Path sandbox) throws IOException, InterruptedException {
        Path home = Files.createDirectories(sandbox.resolve("home/Applications")).getParent();
        Path runtime = Files.createDirectory(sandbox.resolve("run"),
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
        Path scriptFile = sandbox.resolve("script.txt");
        Path outFile = sandbox.resolve("stdout.txt");
        Path errFile = stderrFile != null ? stderrFile : sandbox.resolve("stderr.txt");
        Files.write(scriptFile, script, StandardCharsets.UTF_8);

        List<String> command = new ArrayList<>();
        command.add(System.getProperty(JAVA, Path.of(System.getProperty("java.home"), "bin", "java").toString()));
        command.add("-Xcheck:jni");
        command.add("-XX:ErrorFile=" + sandbox.resolve("hs_err_pid%p.log"));
        command.add("-XX:-CreateCoredumpOnCrash");
        // No /tmp/hsperfdata_<user> folder: a child run as a throw-away user
        // would leave one behind after the user is gone.
        command.add("-XX:-UsePerfData");
        String libraryDir = System.getProperty(LIBRARY_DIR);
        if (target.equals(Probe.DEFAULT_CLASS) && !properties.containsKey("vostrel.library")) {
            if (libraryDir == null) {
                fail("the system property " + LIBRARY_DIR + " is not set: run the end-to-end tests through ctest");
            }
            if (!Files.exists(Path.of(libraryDir, "libVostrel.so"))) {
                fail("libVostrel.so is not in " + libraryDir + ": build the Vostrel target first");
            }
        }
        if (libraryDir != null) {
            command.add("-Djava.library.path=" + libraryDir);
        }
        command.add("-Dprobe.class=" + target);
        properties.forEach((k, v) -> command.add("-D" + k + "=" + v));
        command.addAll(jvmOptions);
        command.add("-cp");
        command.add(probeClasspath());
        command.add(Probe.class.getName());
        if (user != null) {
            handOver(sandbox, user, group);
            command.addAll(0, List.of("setpriv", "--reuid=" + user, "--regid=" + group, "--init-groups", "--"));
        }

        ProcessBuilder pb = new ProcessBuilder(command).directory(sandbox.toFile())
                .redirectInput(scriptFile.toFile()).redirectOutput(outFile.toFile()).redirectError(errFile.toFile());
        Map<String, String> childEnv = pb.environment();
        childEnv.clear();
        String path = System.getenv("PATH");
        childEnv.put("PATH", path != null ? path : "/usr/local/bin:/usr/bin:/bin");
        childEnv.put("HOME", home.toString());
        childEnv.put("XDG_RUNTIME_DIR", runtime.toString());
        childEnv.put("VOSTREL_APPLICATION_DIRS", home.resolve("Applications").toString());
        if (display) {
            String d = System.getenv("DISPLAY");
            if (d == null || d.isEmpty()) {
                fail("this test needs a display: it runs in the e2e-display test, under xvfb-run");
            }
            childEnv.put("DISPLAY", d);
            String xauthority = System.getenv("XAUTHORITY");
            if (xauthority != null) {
                childEnv.put("XAUTHORITY", xauthority);
            }
        }
        env.forEach((k, v) -> {
            if (v == null) {
                childEnv.remove(k);
            } else {
                childEnv.put(k, v);
            }
        });

        Process process = pb.start();
        boolean timedOut = !process.waitFor(timeout.toMillis(), TimeUnit.MILLISECONDS);
        if (timedOut) {
            stop(process);
        }
        int exitCode = process.exitValue();

        byte[] stdoutBytes = Files.readAllBytes(outFile);
        String stdout = callsWriteStdout ? new String(stdoutBytes, StandardCharsets.UTF_8)
                : Files.readString(outFile, StandardCharsets.UTF_8);
        String stderr = stderrFile != null ? "" : new String(Files.readAllBytes(errFile), StandardCharsets.UTF_8);
        // A crash or a hang is reported alone: the VM's crash banner or thread dump on stdout
        // would otherwise be listed again, line by line, as unexpected output.
        List<String> problems = new ArrayList<>();
        try (Stream<Path> files = Files.list(sandbox)) {
            for (Path f : files.filter(p -> p.getFileName().toString().startsWith("hs_err")).toList()) {
                problems.add("the VM crashed; " + f + " begins:\n" + head(f, 60));
            }
        }
        if (timedOut) {
            problems.add("the child JVM did not finish within " + timeout.toSeconds() + " s"
                    + " (stopped; its thread dump is in stdout)");
        } else if (exitCode != 0) {
            problems.add("the child JVM exited with " + exitCode
                    + (exitCode > 128 ? " (signal " + (exitCode - 128) + ")" : ""));
        }
        boolean broke = !problems.isEmpty();

        List<String> callLines = new ArrayList<>();
        for (String line : script) {
            try {
                if (ProbeText.parseCall(line) != null) {
                    callLines.add(line.strip());
                }
            } catch (ProbeText.SyntaxError e) {
                callLines.add(line.strip());
            }
        }
        List<Call> calls = new ArrayList<>();
        calls.add(new Call(0, "load " + target));
        for (String line : callLines) {
            calls.add(new Call(calls.size(), line));
        }
        List<String> stdoutProblems = new ArrayList<>();
        readRecords(callsWriteStdout ? takeCallOutput(stdoutBytes, calls) : stdout, calls, stdoutProblems);
        if (!broke) {
            problems.addAll(stdoutProblems);
        }
        List<String> preamble = readLog(stderr, calls);
        for (String line : stderr.split("\n", -1)) {
            if (line.contains("WARNING in native method") || line.contains("FATAL ERROR in native method")) {
                problems.add("the VM reported on stderr: " + line);
            }
        }
        for (Call c : calls) {
            if (!c.finished) {
                problems.add("call " + c.index + " (" + c.script + ") did not return");
                break;
            }
        }

        Result result = new Result(command, sandbox, List.copyOf(calls), preamble, stdout, stdoutBytes, stderr,
                exitCode, process.pid());
        boolean keep = System.getProperty(KEEP) != null;
        if (!problems.isEmpty()) {
            fail(String.join("\n", problems) + result.describe()
                    + (keep ? "" : "\n(sandbox removed; run with -D" + KEEP + "=1 to keep it)"));
        }
        return result;
    }

    private static String probeClasspath() {
        try {
            return Path.of(Probe.class.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
        } catch (URISyntaxException e) {
            throw new IllegalStateException(e);
        }
    }

    /** Gives the sandbox and everything in it to the user, so that a child running as the user can use it. */
    private static void handOver(Path sandbox, String user, String group) throws IOException {
        UserPrincipalLookupService names = sandbox.getFileSystem().getUserPrincipalLookupService();
        var owner = names.lookupPrincipalByName(user);
        var ownerGroup = names.lookupPrincipalByGroupName(group);
        try (Stream<Path> all = Files.walk(sandbox)) {
            for (Path p : all.toList()) {
                PosixFileAttributeView view = Files.getFileAttributeView(p, PosixFileAttributeView.class);
                view.setOwner(owner);
                view.setGroup(ownerGroup);
            }
        }
    }

    /**
     * Cuts each call's output out of stdout (the bytes after the record of
     * the call before, up to the call's own record) and answers the rest, the
     * records and what the VM wrote, for readRecords to judge.
     */
    private static String takeCallOutput(byte[] out, List<Call> calls) {
        ByteArrayOutputStream rest = new ByteArrayOutputStream();
        int at = 0;
        for (Call c : calls) {
            int record = indexOf(out, ("@@ " + c.index + " ").getBytes(StandardCharsets.US_ASCII), at);
            if (record < 0) {
                break;
            }
            if (c.index == 0) {
                rest.write(out, at, record - at);
            } else {
                c.output = Arrays.copyOfRange(out, at, record);
            }
            int end = indexOf(out, new byte[] {'\n'}, record);
            end = end < 0 ? out.length : end + 1;
            rest.write(out, record, end - record);
            at = end;
        }
        rest.write(out, at, out.length - at);
        return rest.toString(StandardCharsets.UTF_8);
    }

    private static int indexOf(byte[] bytes, byte[] needle, int from) {
        outer:
        for (int i = from; i <= bytes.length - needle.length; i++) {
            for (int j = 0; j < needle.length; j++) {
                if (bytes[i + j] != needle[j]) {
                    continue outer;
                }
            }
            return i;
        }
        return -1;
    }

    /** Asks for a thread dump, then kills the child and everything it started. */
    private static void stop(Process process) throws InterruptedException, IOException {
        new ProcessBuilder("kill", "-QUIT", Long.toString(process.pid())).start().waitFor();
        process.waitFor(2, TimeUnit.SECONDS);
        process.descendants().forEach(ProcessHandle::destroyForcibly);
        process.destroyForcibly();
        process.waitFor();
    }

    /**
     * Reads the probe's records from stdout and judges everything else there.
     * A record can land in the middle of a line the VM writes in pieces from
     * another thread (the signal handler report), so records are looked for
     * anywhere in a line and the text around one is judged as the VM's.
     */
    private static void readRecords(String stdout, List<Call> calls, List<String> problems) {
        List<String> vmLines = new ArrayList<>();
        boolean ended = false;
        for (String line : stdout.split("\n", -1)) {
            int at = line.indexOf("@@ ");
            String rest = at >= 0 ? line.substring(at) : "";
            Matcher record = RECORD.matcher(rest);
            Matcher end = END.matcher(rest);
            if (record.matches()) {
                int n = Integer.parseInt(record.group(1));
                if (n >= calls.size()) {
                    problems.add("a record for call " + n + ", which the script does not have: " + rest);
                } else {
                    Call c = calls.get(n);
                    c.method = record.group(2);
                    c.kind = record.group(3);
                    c.outcome = record.group(4);
                    c.finished = true;
                    if (c.kind.equals("?")) {
                        problems.add("the probe could not make call " + n + " (" + c.script + "): " + c.outcome);
                    }
                }
            } else if (end.matches()) {
                ended = true;
            } else {
                at = -1;
            }
            String vm = at >= 0 ? line.substring(0, at) : line;
            if (at < 0 || !vm.isEmpty()) {
                vmLines.add(vm);
            }
        }
        // The text ends with a newline, so the split leaves one empty piece at the end.
        if (!vmLines.isEmpty() && vmLines.get(vmLines.size() - 1).isEmpty()) {
            vmLines.remove(vmLines.size() - 1);
        }
        if (!ended) {
            problems.add("the probe did not reach its end record");
        }

        List<String> unexpected = new ArrayList<>();
        List<String> jniWarnings = new ArrayList<>();
        List<String> warning = new ArrayList<>();  // the one being read, with its stack
        boolean inSignalReport = false;
        boolean inStack = false;
        for (String line : vmLines) {
            if (line.contains("WARNING in native method") || line.contains("FATAL ERROR in native method")) {
                keepUnlessTheJdks(warning, jniWarnings);
                warning.add(line);
                continue;
            }
            if (!warning.isEmpty() && line.startsWith("\tat ")) {
                warning.add(line);
                continue;
            }
            keepUnlessTheJdks(warning, jniWarnings);
            if (inSignalReport) {
                if (line.contains("Consider using jsig library.")) {
                    inSignalReport = false;
                } else if (line.matches(".*Warning: \\S+ handler modified!.*")) {
                    unexpected.add(line);
                }
                continue;
            }
            if (inStack && line.startsWith("\tat ")) {
                continue;
            }
            inStack = false;
            if (line.equals("Warning: SIGPIPE handler modified!")) {
                inSignalReport = true;
            } else if (LOCAL_REFS.matcher(line).matches()) {
                inStack = true;
            } else {
                unexpected.add(line);
            }
        }
        keepUnlessTheJdks(warning, jniWarnings);
        if (!jniWarnings.isEmpty()) {
            problems.add("-Xcheck:jni reported:\n  " + String.join("\n  ", jniWarnings));
        }
        if (!unexpected.isEmpty()) {
            problems.add("unexpected lines on stdout (neither probe records nor VM notes let through):\n  "
                    + unexpected.stream().map(JvmRun::clip).collect(Collectors.joining("\n  ")));
        }
    }

    /** Sorts the stderr lines into the calls' windows; returns the lines before the first marker. */
    private static List<String> readLog(String stderr, List<Call> calls) {
        List<String> preamble = new ArrayList<>();
        Call current = null;
        String[] lines = stderr.split("\n", -1);
        int count = stderr.endsWith("\n") ? lines.length - 1 : lines.length;
        for (int i = 0; i < count; i++) {
            String line = lines[i];
            Matcher call = CALL_MARKER.matcher(line);
            if (call.matches()) {
                int n = Integer.parseInt(call.group(1));
                current = n < calls.size() ? calls.get(n) : current;
                continue;
            }
            if (DONE_MARKER.matcher(line).matches()) {
                continue;
            }
            Matcher log = NSLOG.matcher(line);
            if (current == null) {
                preamble.add(line);
            } else if (log.matches()) {
                current.logLines.add(new LogLine(log.group(1), log.group(2), Long.parseLong(log.group(3)),
                        log.group(4), log.group(5)));
            } else {
                current.stray.add(line);
            }
        }
        return preamble;
    }

    private static String head(Path file, int lines) throws IOException {
        try (Stream<String> s = Files.lines(file, StandardCharsets.ISO_8859_1)) {
            return s.limit(lines).collect(Collectors.joining("\n"));
        }
    }

    /** The JDK's own packages: a native method of theirs is not this library's. */
    private static final Pattern JDK_NATIVE =
            Pattern.compile("\tat (java|javax|jdk|sun|com\\.sun)\\..*\\(.*Native Method\\)");

    /**
     * Moves a -Xcheck:jni warning just read (its line and its stack) into
     * {@code kept}, unless the native method it names, its first frame, is
     * the JDK's own; empties {@code warning} either way.
     */
    static void keepUnlessTheJdks(List<String> warning, List<String> kept) {
        if (warning.isEmpty()) return;
        boolean theJdks = warning.size() > 1 && JDK_NATIVE.matcher(warning.get(1)).matches();
        if (!theJdks) kept.addAll(warning);
        warning.clear();
    }

    private static String clip(String line) {
        return line.length() <= 400 ? line : line.substring(0, 400) + "... (" + line.length() + " chars)";
    }

    private static String excerpt(String text) {
        String clipped = text.lines().map(JvmRun::clip).collect(Collectors.joining("\n"));
        if (clipped.length() <= 30000) {
            return clipped;
        }
        return clipped.substring(0, 15000) + "\n... (" + (clipped.length() - 30000) + " chars left out) ...\n"
                + clipped.substring(clipped.length() - 15000);
    }

    /** The processes but this one whose environment, as they were started, puts XDG_RUNTIME_DIR or HOME in the folder. */
    static List<ProcessHandle> processesStartedIn(Path folder) {
        String inside = folder + "/";
        return ProcessHandle.allProcesses()
                .filter(p -> p.pid() != ProcessHandle.current().pid() && startedIn(p.pid(), inside)).toList();
    }

    /** Stops processesStartedIn(sandbox): SIGTERM, SIGKILL after five seconds. */
    private static void stopStartedIn(Path sandbox) {
        List<ProcessHandle> started = processesStartedIn(sandbox);
        started.forEach(ProcessHandle::destroy);
        long until = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
        try {
            for (ProcessHandle p : started) {
                while (running(p) && System.nanoTime() < until) {
                    Thread.sleep(10);
                }
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        started.stream().filter(JvmRun::running).forEach(ProcessHandle::destroyForcibly);
    }

    /** Whether the process runs: one that has quit and is not reaped yet does not. */
    private static boolean running(ProcessHandle p) {
        try {
            String stat = Files.readString(Path.of("/proc", Long.toString(p.pid()), "stat"));
            char state = stat.charAt(stat.lastIndexOf(')') + 2);
            return state != 'Z' && state != 'X';
        } catch (IOException | IndexOutOfBoundsException e) {
            return false;
        }
    }

    private static boolean startedIn(long pid, String folder) {
        byte[] environment;
        try {
            environment = Files.readAllBytes(Path.of("/proc", Long.toString(pid), "environ"));
        } catch (IOException e) {
            return false;  // gone, or not ours to read
        }
        for (String variable : new String(environment, StandardCharsets.UTF_8).split("\0")) {
            if (variable.startsWith("XDG_RUNTIME_DIR=" + folder) || variable.startsWith("HOME=" + folder)) {
                return true;
            }
        }
        return false;
    }

    private static void delete(Path dir) throws IOException {
        try (Stream<Path> all = Files.walk(dir)) {
            for (Path p : all.sorted(Comparator.reverseOrder()).toList()) {
                Files.deleteIfExists(p);
            }
        }
    }
}
