package com.mivra.bench;

import java.io.FileOutputStream;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.Instant;
import java.time.ZoneId;
import java.time.format.DateTimeFormatter;

/**
 * The Java peers' log: the line NSLog writes,
 * {@code YYYY-MM-DD HH:MM:SS.mmm java[pid:tid] text}, one write(2) a line
 * (an unbuffered FileOutputStream) to a file opened for appending. As a
 * Java logger does (logback's cached date format), the date and time text
 * is made once a second and the milliseconds per line; the thread id is
 * Java's.
 *
 * <p>One thread at a time.
 */
final class PeerLog implements AutoCloseable {
    private static final DateTimeFormatter SECOND =
        DateTimeFormatter.ofPattern("yyyy-MM-dd HH:mm:ss").withZone(ZoneId.systemDefault());

    private final FileOutputStream out;
    private final String identity = " java[" + ProcessHandle.current().pid() + ":";
    private final StringBuilder line = new StringBuilder(160);
    private long second = Long.MIN_VALUE;
    private String date = "";

    PeerLog(Path file) throws IOException {
        out = new FileOutputStream(file.toFile(), true);
    }

    void line(String text) {
        long now = System.currentTimeMillis();
        long s = Math.floorDiv(now, 1000);
        if (s != second) {
            date = SECOND.format(Instant.ofEpochSecond(s));
            second = s;
        }
        int ms = Math.floorMod(now, 1000);
        line.setLength(0);
        line.append(date).append('.').append((char) ('0' + ms / 100)).append((char) ('0' + ms / 10 % 10))
            .append((char) ('0' + ms % 10)).append(identity).append(Long.toHexString(Thread.currentThread().getId()))
            .append("] ").append(text);
        if (text.isEmpty() || text.charAt(text.length() - 1) != '\n') line.append('\n');
        try {
            out.write(line.toString().getBytes(StandardCharsets.UTF_8));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    @Override
    public void close() throws IOException {
        out.close();
    }
}
