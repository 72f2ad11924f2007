package com.mivra.bench;

import com.mivra.platform.JNIWrapper;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.UUID;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * The resident memory (VmRSS) of a JVM that loaded libVostrel and called
 * every method that shows no window (setCocoa, isBundle,
 * getPathForApplication, getLocalizedAppName, getIcon at 32 and 512,
 * getLocale, getAppsForFile, checkMivraLoginItem, addMivraLoginItem,
 * removeMivraLoginItem), against a JVM that did not load it and did the
 * rest of the same work; each a fresh JVM per sample with the same flags,
 * the two in turn, SAMPLES of each (Samples' order), after one of each not
 * counted. The figure is the difference of the medians. The login item
 * calls reach the System Events of the environment (bench/run.sh gives the
 * build's, in a scratch user); what the probes started is stopped at the
 * end. Goal: under 3 MB above.
 *
 * <p>Usage: MemoryBench &lt;file for getAppsForFile&gt;; MemoryBench
 * --probe with|without &lt;file&gt; (prints its VmRSS in kB)
 */
public final class MemoryBench {
    static final double LIMIT_MB = 3;
    static final String MARK = "VOSTREL_BENCH_PROBE";
    static volatile Object sink;

    private MemoryBench() {
    }

    static long residentKb() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        throw new IllegalStateException("no VmRSS");
    }

    static void probe(boolean load, String file) throws Exception {
        String dirs = System.getenv("VOSTREL_APPLICATION_DIRS");
        Path app = Fixtures.bundles(Path.of(dirs.split(":")[0])).get(0);
        String name = app.getFileName().toString().replaceFirst("\\.app$", "");
        if (load) {
            JNIWrapper.setCocoa(true);
            sink = JNIWrapper.isBundle(app.toString());
            sink = JNIWrapper.getPathForApplication(name);
            sink = JNIWrapper.getLocalizedAppName(app.toString());
            sink = JNIWrapper.getIcon("txt", 32);
            sink = JNIWrapper.getIcon("txt", 512);
            sink = JNIWrapper.getLocale(new String[] {"en", "de", "fr"});
            sink = JNIWrapper.getAppsForFile(file);
            sink = JNIWrapper.checkMivraLoginItem();
            JNIWrapper.addMivraLoginItem();
            JNIWrapper.removeMivraLoginItem();
            sink = JNIWrapper.checkMivraLoginItem();
        }
        System.out.println(residentKb());
    }

    static long residentOfNewJvm(String mark, boolean load, String file) throws Exception {
        String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        ProcessBuilder b = new ProcessBuilder(List.of(java, "-Djava.library.path=" + System.getProperty("java.library.path"),
            "-cp", System.getProperty("java.class.path"), MemoryBench.class.getName(), "--probe",
            load ? "with" : "without", file)).redirectError(ProcessBuilder.Redirect.INHERIT);
        b.environment().put(MARK, mark);
        Process p = b.start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        if (p.waitFor() != 0) throw new IllegalStateException("the probe failed: " + out);
        return Long.parseLong(out);
    }

    /** Stops, by pid, the processes whose environment carries this run's mark (System Events). */
    static void stopMarked(String mark) throws Exception {
        byte[] wanted = (MARK + "=" + mark).getBytes(StandardCharsets.UTF_8);
        List<ProcessHandle> marked = new ArrayList<>();
        for (ProcessHandle p : ProcessHandle.allProcesses().toList()) {
            try {
                byte[] env = Files.readAllBytes(Path.of("/proc", Long.toString(p.pid()), "environ"));
                for (int at = 0; at < env.length; at++) {
                    if (Arrays.equals(env, at, Math.min(env.length, at + wanted.length), wanted, 0, wanted.length)
                        && (at == 0 || env[at - 1] == 0)) {
                        marked.add(p);
                        break;
                    }
                }
            } catch (IOException e) {
                // gone, or not ours
            }
        }
        for (ProcessHandle p : marked) p.destroy();
        for (ProcessHandle p : marked) {
            try {
                p.onExit().get(5, TimeUnit.SECONDS);
            } catch (TimeoutException e) {
                p.destroyForcibly();
            }
        }
    }

    public static void main(String[] args) throws Exception {
        if (args[0].equals("--probe")) {
            probe(args[1].equals("with"), args[2]);
            return;
        }
        String file = args[0];
        String mark = UUID.randomUUID().toString();
        Samples.Timing[] kb;
        try {
            kb = Samples.alternate(1, 1, new Samples.LogFiles(), (first, calls) -> residentOfNewJvm(mark, true, file),
                (first, calls) -> residentOfNewJvm(mark, false, file));
        } finally {
            stopMarked(mark);
        }
        double above = (kb[0].median() - kb[1].median()) / 1024;
        System.out.printf("VmRSS in MB, median and minimum of %d fresh JVMs each%n", Samples.SAMPLES);
        System.out.printf("%-44s %19s%n", "JVM", "med / min");
        System.out.printf("%-44s %s%n", "loaded libVostrel, called every non-window method", kb[0].text(1024));
        System.out.printf("%-44s %s%n", "did not load it", kb[1].text(1024));
        System.out.printf("above: %.2f MB; goal: under %.0f MB above: %s%n", above, LIMIT_MB, above < LIMIT_MB ? "met" : "NOT MET");
        Samples.ratio("resident memory with libVostrel", kb[0].median() / kb[1].median(), "a JVM that did not load it",
            String.format("< %.0f MB above (%.2f MB)", LIMIT_MB, above), above < LIMIT_MB);
    }
}
