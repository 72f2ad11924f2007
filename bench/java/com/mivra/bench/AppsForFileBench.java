package com.mivra.bench;

import com.mivra.platform.JNIWrapper;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;

/**
 * getAppsForFile of a .txt file through JNI over the application folder that
 * VOSTREL_APPLICATION_DIRS names (one of Fixtures' folders), against GIO's
 * g_content_type_guess of the file and g_app_info_get_all_for_type of its
 * type with each result's display name over the same applications as
 * .desktop files (the fixture's xdg folder), run by
 * the peer program gio-apps-for-type. Each side writes the call's two log
 * lines to a file: the library's NSLog to this JVM's standard error, which
 * bench/run.sh sends to a file, the peer to its own.
 *
 * <p>Warm: both sides in one process each for the whole run, warmed alike
 * and sampled in turn (Samples; the peer times its batch itself, with the
 * same kind of clock around it). Cold: the first query of a fresh process,
 * a new JVM against a new peer process in turn, SAMPLES times. Both sides
 * must find the same number of applications. Goals: warm at most a tenth of
 * GIO's time, cold no slower than GIO's cold, for bundles and desktop
 * entries alike.
 *
 * <p>With --entries the library's applications are the same .desktop files
 * (XDG_DATA_HOME, no bundles).
 *
 * <p>Usage: AppsForFileBench &lt;file&gt; &lt;peer program&gt; &lt;peer log file&gt; [--entries];
 * AppsForFileBench --cold &lt;file&gt; (one query in this JVM, prints its
 * nanoseconds and the number of applications).
 */
public final class AppsForFileBench {
    private AppsForFileBench() {
    }

    /**
     * The GIO peer, over the fixture's .desktop files, typing the file with
     * the MIME database of this JVM's XDG_DATA_DIRS, as the library does.
     */
    static BatchPeer gio(String program, String file, Path xdg, Path log) throws IOException {
        ProcessBuilder b = new ProcessBuilder(program, file, log.toString());
        b.environment().put("XDG_DATA_HOME", xdg.toString());
        return new BatchPeer(b);
    }

    static volatile String[] sink;

    public static void main(String[] args) throws Exception {
        if (args[0].equals("--cold")) {
            JNIWrapper.setCocoa(true);
            long start = System.nanoTime();
            String[] apps = JNIWrapper.getAppsForFile(args[1]);
            System.out.println((System.nanoTime() - start) + " " + apps.length);
            return;
        }
        String file = args[0];
        String program = args[1];
        Path peerLog = Path.of(args[2]);
        // --entries: the library's applications are the .desktop files of
        // XDG_DATA_HOME (no bundles); otherwise the bundles of the
        // application folder, with no desktop entries.
        boolean entries = args.length > 3 && args[3].equals("--entries");
        Path applications = Path.of(System.getenv("VOSTREL_APPLICATION_DIRS").split(":")[0]);
        Path xdg = entries ? Path.of(System.getenv("XDG_DATA_HOME")) : applications.resolveSibling("xdg");
        int n;
        try (var files = java.nio.file.Files.list(xdg.resolve("applications"))) {
            n = entries ? (int) files.filter(f -> f.toString().endsWith(".desktop")).count()
                : Fixtures.bundles(applications).size();
        }
        String kind = entries ? " desktop entries" : " bundles";
        Path stderr = Path.of(System.getProperty("bench.stderr"));
        Samples.LogFiles logs = new Samples.LogFiles(stderr, peerLog);
        // Fewer calls a sample as the folder grows: 500 at 10 applications, 1 at 10,000.
        int calls = Math.max(1, 5000 / Math.max(n, 10));

        JNIWrapper.setCocoa(true);
        Samples.Timing[] warm;
        int vostrelFound;
        int gioFound;
        try (BatchPeer peer = gio(program, file, xdg, peerLog)) {
            warm = Samples.alternate(2 * calls, calls, logs,
                Samples.timed(i -> sink = JNIWrapper.getAppsForFile(file)), peer.side());
            vostrelFound = sink.length;
            gioFound = Integer.parseInt(peer.batch(1)[1]);
        }

        // Cold: a new process on each side per sample, in turn.
        String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        ProcessBuilder coldJvm = new ProcessBuilder(java, "-Djava.library.path=" + System.getProperty("java.library.path"),
            "-cp", System.getProperty("java.class.path"), AppsForFileBench.class.getName(), "--cold", file)
            .redirectError(ProcessBuilder.Redirect.appendTo(stderr.toFile()));
        Samples.Timing[] cold = Samples.alternate(0, 1, logs, (first, c) -> {
            Process p = coldJvm.start();
            String[] out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim().split(" ");
            if (p.waitFor() != 0 || Integer.parseInt(out[1]) != vostrelFound) {
                throw new IllegalStateException("the cold JVM failed: " + String.join(" ", out));
            }
            return Long.parseLong(out[0]);
        }, (first, c) -> {
            try (BatchPeer peer = gio(program, file, xdg, peerLog)) {
                return Long.parseLong(peer.batch(1)[0]);
            }
        });
        Samples.Timing vCold = cold[0], gCold = cold[1];

        System.out.printf("%d%s, %d found by vostrel, %d by GIO; milliseconds per call, median and minimum "
            + "of %d samples (warm: of %d calls each)%n", n, kind, vostrelFound, gioFound, Samples.SAMPLES, calls);
        System.out.printf("%-20s %19s %19s %9s%n", "getAppsForFile", "vostrel med / min", "GIO med / min", "ratio");
        double warmRatio = warm[0].median() / warm[1].median(), coldRatio = vCold.median() / gCold.median();
        System.out.printf("%-20s %s %s %9.3f  goal <= 0.1: %s%n", "warm", warm[0].text(1e6), warm[1].text(1e6), warmRatio,
            warmRatio <= 0.1 ? "met" : "NOT MET");
        System.out.printf("%-20s %s %s %9.3f  goal <= 1: %s%n", "cold (new process)", vCold.text(1e6), gCold.text(1e6),
            coldRatio, coldRatio <= 1 ? "met" : "NOT MET");
        if (vostrelFound != gioFound) throw new IllegalStateException("the two sides found different applications");
        Samples.ratio("getAppsForFile warm, " + n + kind, warmRatio, "GIO over .desktop files, 2 lines", "<= 0.1",
            warmRatio <= 0.1);
        Samples.ratio("getAppsForFile cold, " + n + kind, coldRatio, "GIO over .desktop files, new process", "<= 1",
            coldRatio <= 1);
    }
}
