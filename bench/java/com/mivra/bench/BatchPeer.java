package com.mivra.bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;

/**
 * A peer program that times its batches itself (gio-apps-for-type,
 * jpeg-encode-peer): told a number of calls on its standard input, it makes
 * them and answers a line whose first field is the nanoseconds they took.
 * Its standard error is this JVM's. Closing its input ends it.
 */
final class BatchPeer implements AutoCloseable {
    private final Process process;
    private final PrintStream in;
    private final BufferedReader out;

    BatchPeer(ProcessBuilder program) throws IOException {
        process = program.redirectError(ProcessBuilder.Redirect.INHERIT).start();
        in = new PrintStream(process.getOutputStream(), true, StandardCharsets.UTF_8);
        out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
    }

    /** The fields of the answer to a batch of `calls` calls; the first is its nanoseconds. */
    String[] batch(int calls) throws IOException {
        in.println(calls);
        String line = out.readLine();
        if (line == null) throw new IllegalStateException(process.info().command().orElse("a peer") + " ended");
        return line.trim().split(" ");
    }

    /** A side for Samples. */
    Samples.Side side() {
        return (first, calls) -> Long.parseLong(batch(calls)[0]);
    }

    @Override
    public void close() {
        in.close();
        try {
            process.waitFor();
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
        }
    }
}
