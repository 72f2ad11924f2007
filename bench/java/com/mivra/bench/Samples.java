package com.mivra.bench;

import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.Arrays;

/**
 * Timing a measured call and its peer the same way in the same run. Each
 * side is warmed with the same number of calls; then SAMPLES samples of
 * each are taken in turn, the order reversed every other sample (A B B A,
 * so that a drift of the machine falls on both), each sample one clock
 * around a batch of calls; the figures are the median and the minimum of
 * the samples' times per call. Before each sample, untimed, the log files
 * are emptied, so that both sides write their lines to files of the same
 * size.
 *
 * <p>Each benchmark prints its own table and, per ratio, a line
 * {@code RATIO<tab>what<tab>ratio<tab>peer<tab>limit<tab>met} that
 * bench/run.sh gathers into its last table.
 */
final class Samples {
    static final int SAMPLES = 9;

    private Samples() {
    }

    /** One sample of a side: how many nanoseconds `calls` calls took, from call number `first` on. */
    interface Side {
        long sample(int first, int calls) throws Exception;
    }

    /** Call number i of a side that runs in this JVM. */
    interface Call {
        void call(int i) throws Exception;
    }

    /** A side of this JVM, timed with System.nanoTime around its batch. */
    static Side timed(Call call) {
        return (first, calls) -> {
            long start = System.nanoTime();
            for (int i = first; i < first + calls; i++) call.call(i);
            return System.nanoTime() - start;
        };
    }

    /** The median and the minimum of a side's samples, in nanoseconds per call. */
    record Timing(double median, double min) {
        /** "median / min" in the unit (1e3: microseconds, 1e6: milliseconds). */
        String text(double unit) {
            return String.format("%9.3f %9.3f", median / unit, min / unit);
        }
    }

    /** Warms every side with `warm` calls (none: 0), then takes the samples; one Timing per side. */
    static Timing[] alternate(int warm, int calls, LogFiles logs, Side... sides) throws Exception {
        for (Side side : sides) {
            logs.empty();
            if (warm > 0) side.sample(0, warm);
        }
        double[][] perCall = new double[sides.length][SAMPLES];
        for (int n = 0; n < SAMPLES; n++) {
            for (int k = 0; k < sides.length; k++) {
                int side = n % 2 == 0 ? k : sides.length - 1 - k;
                logs.empty();
                perCall[side][n] = sides[side].sample(warm + n * calls, calls) / (double) calls;
            }
        }
        Timing[] out = new Timing[sides.length];
        for (int k = 0; k < sides.length; k++) out[k] = of(perCall[k]);
        return out;
    }

    static Timing of(double[] values) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        return new Timing(sorted[sorted.length / 2], sorted[0]);
    }

    /** One line for bench/run.sh's last table; met is null where there is no goal. */
    static void ratio(String what, double ratio, String peer, String limit, Boolean met) {
        System.out.printf("RATIO\t%s\t%.3f\t%s\t%s\t%s%n", what, ratio, peer, limit,
            met == null ? "-" : met ? "met" : "NOT MET");
    }

    /** The log files both sides write to, emptied before each sample (none when null or empty). */
    static final class LogFiles {
        private final Path[] files;

        LogFiles(Path... files) {
            this.files = files;
        }

        /** From the system properties that name them (bench.stderr: this JVM's standard error). */
        static LogFiles fromProperties(String... properties) {
            return new LogFiles(Arrays.stream(properties).map(System::getProperty)
                .filter(p -> p != null && !p.isEmpty()).map(Path::of).toArray(Path[]::new));
        }

        void empty() throws IOException {
            for (Path file : files) {
                try (FileChannel c = FileChannel.open(file, StandardOpenOption.WRITE, StandardOpenOption.CREATE)) {
                    c.truncate(0);
                }
            }
        }
    }
}
