package com.mivra.bench;

import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.List;

/**
 * System.load of libVostrel.so against System.load of a JNI library that
 * does nothing (trivial-jni: what System.load costs by itself), each in a
 * fresh JVM per sample, the two in turn, SAMPLES of each (Samples' order);
 * each figure is System.nanoTime around the System.load call in that JVM.
 * One JVM of each runs first, not counted, so that both libraries come
 * from the page cache. Goal: libVostrel's load under 3 ms.
 *
 * <p>Usage: LoadBench &lt;libVostrel.so&gt; &lt;trivial JNI library&gt;;
 * LoadBench --probe &lt;library&gt; (prints the nanoseconds of its load)
 */
public final class LoadBench {
    static final double LIMIT_MS = 3;

    private LoadBench() {
    }

    /** The nanoseconds System.load of the library took in a new JVM. */
    static long loadInNewJvm(String library) throws Exception {
        String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        Process p = new ProcessBuilder(List.of(java, "-cp", System.getProperty("java.class.path"),
            LoadBench.class.getName(), "--probe", library)).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        if (p.waitFor() != 0) throw new IllegalStateException("loading " + library + " failed: " + out);
        return Long.parseLong(out);
    }

    public static void main(String[] args) throws Exception {
        if (args[0].equals("--probe")) {
            long start = System.nanoTime();
            System.load(args[1]);
            System.out.println(System.nanoTime() - start);
            return;
        }
        String[] libraries = {args[0], args[1]};
        Samples.Timing[] t = Samples.alternate(1, 1, new Samples.LogFiles(),
            (first, calls) -> loadInNewJvm(libraries[0]), (first, calls) -> loadInNewJvm(libraries[1]));
        double ms = t[0].median() / 1e6;
        System.out.printf("milliseconds, median and minimum of %d fresh JVMs each%n", Samples.SAMPLES);
        System.out.printf("%-28s %19s%n", "System.load", "med / min");
        System.out.printf("%-28s %s%n", "libVostrel.so", t[0].text(1e6));
        System.out.printf("%-28s %s%n", "a JNI library doing nothing", t[1].text(1e6));
        System.out.printf("goal: libVostrel's under %.0f ms: %s%n", LIMIT_MS, ms < LIMIT_MS ? "met" : "NOT MET");
        Samples.ratio("System.load of libVostrel", t[0].median() / t[1].median(), "System.load of a do-nothing JNI library",
            String.format("< %.0f ms (%.2f ms)", LIMIT_MS, ms), ms < LIMIT_MS);
    }
}
