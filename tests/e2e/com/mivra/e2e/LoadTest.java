/*
 * The library under load in the VM: sixteen threads make a million calls in
 * all, drawn from every method that needs neither a dialog nor a password
 * (LoadScenario's mix, setCocoa flipped at random among them), on a small
 * fixture: application bundles (localized, claiming a document type, with an
 * emoji name, damaged), a document, an icon theme, a login item store served
 * by the build's System Events. Every answer must be the right one; the
 * platform's object census must come back to where it was after the warm-up
 * round and the malloc heap to within 1 MB; standard error must hold only
 * whole log lines and no JNI warning, and show that calls ran with isCocoa
 * both ways. The child has no display: getIcon and bounceDock work without
 * one, and the readiness check fails, and is tried again, at every call made
 * with isCocoa false. Not covered here: a successful
 * NSApplicationLoad and the urgency hint on a window (AttentionTest, under
 * Xvfb). The numbers are logged on standard error.
 */
package com.mivra.e2e;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.Color;
import java.awt.Graphics2D;
import java.awt.image.BufferedImage;
import java.io.BufferedReader;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Pattern;
import javax.imageio.ImageIO;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class LoadTest {
    static final String EMOJI = "\uD83D\uDE00";  // U+1F600
    static final String NOT_LOADED = "NSApplicationLoad() was not successful :(";
    static final int THREADS = 16;
    static final int CALLS = 1_000_000;
    static final int WARM_UP = 50_000;
    static final long HEAP_SLACK = 1 << 20;

    private static final Pattern NSLOG = Pattern.compile(
            "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\S+\\[\\d+:[0-9a-f]+\\] (.*)");
    private static final Pattern MARKER = Pattern.compile("@@ (call \\d+ \\S+|done \\d+)");

    @TempDir
    Path root;

    static void png(Path file, int size, Color colour) throws IOException {
        BufferedImage image = new BufferedImage(size, size, BufferedImage.TYPE_INT_ARGB);
        Graphics2D g = image.createGraphics();
        g.setColor(colour);
        g.fillRect(0, size / 4, size, size / 2);
        g.dispose();
        Files.createDirectories(file.getParent());
        ImageIO.write(image, "png", file.toFile());
    }

    /** The fixture LoadScenario's mix expects below root. */
    void fixture() throws IOException {
        Path apps = Files.createDirectories(root.resolve("Applications"));
        Path mivra = Bundles.app(apps, "Mivra", Bundles.LOCALIZED);
        Bundles.strings(mivra, "de", "\"CFBundleDisplayName\" = \"Mivra (Deutsch)\";\n");
        Bundles.app(apps, "Editor", Bundles.claims("txt", "Editor"));
        Bundles.app(apps, "Viewer", Bundles.claims("txt", "Viewer"));
        Bundles.app(apps, EMOJI, "");
        Files.createDirectories(apps.resolve("Broken.app/Contents"));
        Files.writeString(apps.resolve("Broken.app/Contents/Info.plist"), "<plist><dict><key>half");
        Files.writeString(Files.createDirectories(root.resolve("Documents")).resolve("notes.txt"), "notes");

        Path share = root.resolve("share");
        Files.createDirectories(share.resolve("mime"));
        Files.writeString(share.resolve("mime/globs2"), "50:text/plain:*.txt\n");
        Path theme = share.resolve("icons/Adwaita");
        StringBuilder index = new StringBuilder("[Icon Theme]\nName=Adwaita\nDirectories=");
        StringBuilder sections = new StringBuilder();
        for (int size : new int[] {16, 32, 48}) {
            for (String context : new String[] {"mimetypes", "places"}) {
                String dir = size + "x" + size + "/" + context;
                index.append(dir).append(',');
                sections.append('[').append(dir).append("]\nSize=").append(size).append("\nType=Fixed\n");
            }
            png(theme.resolve(size + "x" + size + "/mimetypes/text-plain.png"), size, Color.RED);
            png(theme.resolve(size + "x" + size + "/mimetypes/application-x-generic.png"), size, Color.BLUE);
            png(theme.resolve(size + "x" + size + "/places/folder.png"), size, Color.ORANGE);
        }
        Files.writeString(theme.resolve("index.theme"), index.append('\n').append(sections).toString());
        Files.createDirectories(root.resolve("config"));
    }

    /** The folder of libvostrel-census and its jar (the build's tests/support). */
    static Path censusDir() {
        String given = System.getProperty("e2e.census.dir");
        Path dir = given != null ? Path.of(given)
                : Path.of(System.getProperty("e2e.fixture.library", ".")).toAbsolutePath().getParent()
                        .resolveSibling("support");
        assertTrue(Files.exists(dir.resolve("libvostrel-census.so")) && Files.exists(dir.resolve("vostrel-census.jar")),
                "libvostrel-census.so and vostrel-census.jar are not in " + dir + ": build the targets vostrel-census"
                        + " and vostrel-census-java first");
        return dir;
    }

    /** What standard error held: lines by kind, the JNI warnings and the lines that are neither log nor marker. */
    record Log(long lines, long notLoaded, List<String> warnings, List<String> stray, long strayCount) {
    }

    static Log read(Path stderr) throws IOException {
        long lines = 0, notLoaded = 0, strayCount = 0;
        List<String> warnings = new ArrayList<>();
        List<String> stray = new ArrayList<>();
        try (BufferedReader in = Files.newBufferedReader(stderr, StandardCharsets.UTF_8)) {
            for (String line; (line = in.readLine()) != null; ) {
                lines++;
                if (line.contains("WARNING in native method") || line.contains("FATAL ERROR in native method")) {
                    warnings.add(line);
                    continue;
                }
                var log = NSLOG.matcher(line);
                if (log.matches()) {
                    if (log.group(1).equals(NOT_LOADED)) notLoaded++;
                } else if (!MARKER.matcher(line).matches()) {
                    if (strayCount++ < 20) stray.add(line);
                }
            }
        }
        return new Log(lines, notLoaded, warnings, stray, strayCount);
    }

    /** The last bytes of the file, for a failure's message. */
    static String tail(Path file, int bytes) {
        try (SeekableByteChannel channel = Files.newByteChannel(file)) {
            long from = Math.max(0, channel.size() - bytes);
            ByteBuffer buffer = ByteBuffer.allocate((int) (channel.size() - from));
            channel.position(from);
            while (buffer.hasRemaining() && channel.read(buffer) > 0) {
                // until the end
            }
            return new String(buffer.array(), 0, buffer.position(), StandardCharsets.UTF_8);
        } catch (IOException e) {
            return "(cannot read " + file + ": " + e + ")";
        }
    }

    @Test
    void aMillionMixedCallsOnSixteenThreadsLeaveNothingBehind() throws IOException {
        fixture();
        Path census = censusDir();
        Path stderr = root.resolve("stderr.txt");
        JvmRun run = JvmRun.of("load " + ProbeText.quote(root.toString()) + " "
                        + ProbeText.quote(census.resolve("vostrel-census.jar").toString()) + " "
                        + THREADS + " " + WARM_UP + " " + CALLS)
                .target(LoadScenario.class.getName())
                .systemProperty("vostrel.census", census.resolve("libvostrel-census.so").toString())
                .applicationDirs(root.resolve("Applications"))
                .env("LANGUAGE", "de")
                .env("XDG_DATA_DIRS", root.resolve("share").toString())
                .env("XDG_CONFIG_HOME", root.resolve("config").toString())
                // System Events, launched by the first login item event, quits soon after the run.
                .env("VOSTREL_SYSTEM_EVENTS_IDLE_EXIT", "5")
                .stderrTo(stderr)
                .timeout(Duration.ofMinutes(5));
        JvmRun.Result r;
        try {
            r = run.run();
        } catch (AssertionError e) {
            throw new AssertionError(e.getMessage() + "\n--- the end of standard error:\n" + tail(stderr, 8192), e);
        }
        JvmRun.Call load = r.call(1);
        @SuppressWarnings("unchecked")
        List<String> lines = (List<String>) load.value();
        Map<String, String> facts = new LinkedHashMap<>();
        Map<String, Long> perCase = new LinkedHashMap<>();
        List<String> problems = new ArrayList<>();
        for (String line : lines) {
            String[] kv = line.split(" ", 2);
            if (kv[0].equals("case")) {
                String[] countName = kv[1].split(" ", 2);
                perCase.put(countName[1], Long.parseLong(countName[0]));
            } else if (kv[0].equals("problem")) {
                problems.add(kv[1]);
            } else {
                facts.put(kv[0], kv[1]);
            }
        }
        long[] censusCounts = longs(facts.get("census"));
        long[] heap = longs(facts.get("heap"));
        long checked = Long.parseLong(facts.get("readiness-checked"));
        Log log = read(stderr);

        System.err.printf("load: %s calls on %s threads in %s s, after %d warm-up calls%n", facts.get("calls"),
                facts.get("threads"), facts.get("seconds"), WARM_UP);
        System.err.printf("load: census %d -> %d live objects (at most %s during the round); malloc in use %d -> %d"
                        + " bytes (%+d; uordblks %s, hblkhd %s)%n", censusCounts[0], censusCounts[1],
                facts.get("census-peak"), heap[0], heap[1], heap[1] - heap[0], facts.get("uordblks"), facts.get("hblkhd"));
        System.err.printf("load: standard error %d lines; %d readiness-check failures in both rounds, %d"
                + " readiness-checked calls in the loaded round; login item found %s times%n", log.lines(),
                log.notLoaded(), checked, facts.get("login-item-found"));
        System.err.println("load: mix " + perCase);

        assertAll(
            () -> assertEquals("0", facts.get("wrong"), "wrong answers or throwables, the first of them:\n  "
                    + String.join("\n  ", problems)),
            () -> assertTrue(Long.parseLong(facts.get("census-peak")) > 0, "the census sees the calls' objects"),
            () -> assertEquals(censusCounts[0], censusCounts[1], "the platform's live objects after the round"),
            () -> assertTrue(heap[1] - heap[0] <= HEAP_SLACK, "malloc in use grew by " + (heap[1] - heap[0])
                    + " bytes: " + heap[0] + " -> " + heap[1]),
            () -> assertEquals(List.of(), log.warnings(), "-Xcheck:jni on standard error"),
            () -> assertEquals(0, log.strayCount(), "lines on standard error that are not whole log lines: "
                    + log.strayCount() + ", the first:\n  " + String.join("\n  ", log.stray())),
            () -> assertTrue(Long.parseLong(facts.get("login-item-found")) > 0, "System Events served the login item"),
            () -> assertTrue(log.notLoaded() > 0, "some calls ran with isCocoa false"),
            // Had every call run with isCocoa false, the warm-up's lines would come on top of these.
            () -> assertTrue(log.notLoaded() < checked, "some calls ran with isCocoa true: " + log.notLoaded()
                    + " readiness lines, " + checked + " readiness-checked calls in the loaded round alone"));
    }

    static long[] longs(String text) {
        String[] parts = text.split(" ");
        return new long[] {Long.parseLong(parts[0]), Long.parseLong(parts[1])};
    }
}
