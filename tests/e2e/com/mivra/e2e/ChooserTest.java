/*
 * chooseAppForFile in the VM with the dialog on screen (tagged "display": the
 * e2e-display test runs these under xvfb-run), driven from outside the child
 * JVM the way a user drives it: xdotool's keyboard and pointer through XTEST.
 *
 * The method opens its panel in "/Applications", which does not exist here,
 * so the panel shows the user's applications: the bundles of the fixture's
 * application folders (HOME and a folder in it) and the desktop entries of a
 * fixture XDG_DATA_DIRS, under their display names with their own icons;
 * its Home button leads to the file system. What the dialog shows is read from the pictures the
 * platform writes when VOSTREL_PANEL_SCREENSHOT_DIR is set (open-panel-N.png
 * and .txt, after each paint that follows a change); the pictures of each
 * test stay in screenshots/<test> of the build folder, and the one under each
 * pop-up item is copied to screenshots/chooser-first-title.png and
 * chooser-second-title.png.
 *
 * Two toolkits share the display and there is no window manager: the host's
 * AWT frame is mapped first, the dialog takes the input focus when the
 * platform presents it (GDK sets the X focus itself), and keys sent through
 * XTEST reach whichever window has it; so each test waits for a picture that
 * says the dialog has the focus before it types. Pointer positions come
 * from the pictures too (the widgets' centres in root coordinates).
 *
 * Without a display the call answers null at once, with the cancel path's
 * lines and the panel's reason between them.
 */
package com.mivra.e2e;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.awt.image.BufferedImage;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.function.Predicate;
import java.util.stream.Stream;
import javax.imageio.ImageIO;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestInfo;
import org.junit.jupiter.api.io.TempDir;
import org.opentest4j.AssertionFailedError;

class ChooserTest {
    static final String NOT_LOADED = "NSApplicationLoad() was not successful :(";
    static final String NO_DISPLAY = "NSOpenPanel: no display, the panel cannot be shown";
    static final String FIRST = "Applications for this file";
    static final String SECOND = "All applications";
    static final List<String> CANCELLED = List.of("entered chooseAppForFile", "leaving chooseAppForFile");

    @TempDir
    Path root;
    Path home;
    Path tools;
    Path file;
    Path pictures;
    Path share;
    Path notesViewer;

    @BeforeEach
    void fixture(TestInfo info) throws IOException {
        home = Files.createDirectories(root.resolve("home"));
        Bundles.app(home, "Reader", Bundles.claims("txt", "Viewer"));
        Path painter = Bundles.app(home, "Painter",
                Bundles.claims("png", "Viewer") + "<key>CFBundleIconFile</key><string>painter.png</string>");
        Files.createDirectories(painter.resolve("Contents/Resources"));
        png(painter.resolve("Contents/Resources/painter.png"), 0x0000ff);
        tools = Files.createDirectories(home.resolve("Tools"));
        Path writer = Bundles.app(tools, "Writer", Bundles.claims("txt", "Editor") + Bundles.LOCALIZED);
        Bundles.strings(writer, "en", "CFBundleDisplayName = \"Text Writer\";");
        // The desktop's applications: one opens text, one only PNG images.
        share = Files.createDirectories(root.resolve("share/applications")).getParent();
        Files.createSymbolicLink(share.resolve("mime"), Path.of("/usr/share/mime"));
        Files.createSymbolicLink(share.resolve("icons"), Path.of("/usr/share/icons"));
        Path red = png(root.resolve("notes-viewer.png"), 0xff0000);
        notesViewer = Files.writeString(share.resolve("applications/org.example.Notes.desktop"),
                "[Desktop Entry]\nType=Application\nName=Notes Viewer\nExec=true %f\nIcon=" + red
                        + "\nMimeType=text/plain;\n");
        Files.writeString(share.resolve("applications/images.desktop"),
                "[Desktop Entry]\nType=Application\nName=Image Viewer\nExec=true %f\nMimeType=image/png;\n");
        Files.writeString(home.resolve("readme.txt"), "a document, never an answer");
        file = Files.writeString(root.resolve("notes.txt"), "the file to open");
        pictures = screenshots().resolve(info.getTestMethod().orElseThrow().getName());
        if (Files.exists(pictures)) {
            try (Stream<Path> old = Files.walk(pictures)) {
                for (Path p : old.sorted(Comparator.reverseOrder()).toList()) Files.delete(p);
            }
        }
        Files.createDirectories(pictures);
    }

    /** A 32 by 32 PNG of one colour (0xRRGGBB). */
    static Path png(Path path, int rgb) throws IOException {
        BufferedImage image = new BufferedImage(32, 32, BufferedImage.TYPE_INT_ARGB);
        for (int y = 0; y < 32; y++) {
            for (int x = 0; x < 32; x++) image.setRGB(x, y, 0xff000000 | rgb);
        }
        ImageIO.write(image, "png", path.toFile());
        return path;
    }

    /** screenshots/ in the folder the tests run in: the build folder, under ctest. */
    static Path screenshots() {
        return Path.of(System.getProperty("user.dir")).toAbsolutePath().resolve("screenshots");
    }

    JvmRun chooser(String... calls) {
        return JvmRun.of(calls).target(ChooserScenario.class.getName()).display()
                .env("HOME", home.toString()).applicationDirs(home, tools).env("LANGUAGE", "en")
                .env("XDG_DATA_DIRS", share.toString()).env("XDG_DATA_HOME", root.resolve("data-home").toString())
                .env("VOSTREL_CORESERVICES_DIR", root.resolve("CoreServices").toString())
                .env("VOSTREL_PANEL_SCREENSHOT_DIR", pictures.toString())
                .timeout(Duration.ofSeconds(120));
    }

    String choose(String path, String title, String prompt) {
        return "chooseWithWindow " + ProbeText.quote(path) + " " + ProbeText.quote(title) + " " + ProbeText.quote(prompt);
    }

    /** The chooser's call (call 2, after setCocoa), once it is exported. */
    static JvmRun.Call chooserCall(JvmRun.Result r) {
        JvmRun.Call call = r.call(2);
        assumeFalse(call.unsatisfied(), "chooseAppForFile is not built yet");
        return call;
    }

    // ---- what the dialog shows ----

    record Point(int x, int y, boolean enabled) {
        String[] click(int times) {
            return new String[] {"mousemove", Integer.toString(x), Integer.toString(y), "click", "--repeat",
                Integer.toString(times), "--delay", "80", "1"};
        }
    }

    record Row(String name, String kind, boolean enabled, boolean choosable, boolean selected, Point at) {
    }

    /** One picture's text (its format is the platform's describe()). */
    record Picture(int number, Path image, String directory, boolean applications, boolean focused, List<Row> rows,
            Map<String, String> icons, int popupSelected, List<String> popupItems, Point open, Point cancel,
            Point home) {
        static Picture read(Path text, int number) throws IOException {
            String directory = null;
            boolean applications = false;
            Map<String, String> icons = new LinkedHashMap<>();
            Point home = null;
            boolean focused = false;
            int selected = -1;
            List<Row> rows = new ArrayList<>();
            List<String> items = new ArrayList<>();
            Point open = null;
            Point cancel = null;
            for (String line : Files.readAllLines(text, StandardCharsets.UTF_8)) {
                String[] w = line.split(" ", 2);
                String rest = w.length > 1 ? w[1] : "";
                switch (w[0]) {
                    case "directory" -> directory = rest;
                    case "focused" -> focused = rest.equals("1");
                    case "applications" -> applications = rest.equals("1");
                    case "home" -> home = point(rest.split(" "));
                    case "row-icon" -> {
                        String[] f = rest.split(" ", 2);
                        icons.put(f[1], f[0]);
                    }
                    case "popup-selected" -> selected = Integer.parseInt(rest);
                    case "popup-item" -> items.add(rest);
                    case "open" -> open = point(rest.split(" "));
                    case "cancel" -> cancel = point(rest.split(" "));
                    case "row" -> {
                        String[] f = rest.split(" ", 7);
                        rows.add(new Row(f[6], f[2], f[3].equals("1"), f[4].equals("1"), f[5].equals("1"),
                                point(new String[] {f[0], f[1], f[3]})));
                    }
                    default -> {
                    }
                }
            }
            Path image = text.resolveSibling(text.getFileName().toString().replace(".txt", ".png"));
            return new Picture(number, image, directory, applications, focused, List.copyOf(rows), Map.copyOf(icons),
                    selected, List.copyOf(items), open, cancel, home);
        }

        static Point point(String[] f) {
            return new Point(Integer.parseInt(f[0]), Integer.parseInt(f[1]), f[2].equals("1"));
        }

        List<String> names() {
            return rows.stream().map(Row::name).toList();
        }

        Row row(String name) {
            return rows.stream().filter(r -> r.name.equals(name)).findFirst()
                    .orElseThrow(() -> new AssertionFailedError(name + " is not listed in picture " + number + ": " + names()));
        }

        String selectedName() {
            return rows.stream().filter(Row::selected).map(Row::name).findFirst().orElse(null);
        }
    }

    /**
     * The user: waits for the dialog's pictures in order and types and clicks
     * through xdotool. It runs beside the child JVM; once the child has
     * ended, a wait gives up instead of waiting for pictures that never come.
     */
    final class User {
        volatile boolean childEnded;
        int next = 1;

        Picture await(String what, Predicate<Picture> wanted) throws IOException, InterruptedException {
            for (;;) {
                Path text = pictures.resolve("open-panel-" + next + ".txt");
                if (Files.exists(text)) {
                    Picture p = Picture.read(text, next++);
                    if (wanted.test(p)) return p;
                } else if (childEnded) {
                    throw new AssertionFailedError("the child JVM ended while waiting for " + what
                            + " (pictures so far: " + (next - 1) + ")");
                } else {
                    Thread.sleep(20);
                }
            }
        }

        void xdotool(String... args) throws IOException, InterruptedException {
            List<String> command = new ArrayList<>(List.of("xdotool"));
            command.addAll(List.of(args));
            Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
            String output = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            if (p.waitFor() != 0) fail("xdotool " + String.join(" ", args) + " failed: " + output);
        }

        /** The panel's window, found by its title as a window manager would. */
        void findsThePanel() throws IOException, InterruptedException {
            Process p = new ProcessBuilder("xdotool", "search", "--name", "^Open$").redirectErrorStream(true).start();
            String output = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).strip();
            assertEquals(0, p.waitFor(), "xdotool finds no window named Open: " + output);
            assertEquals(1, output.lines().count(), "windows named Open: " + output);
        }
    }

    interface Steps {
        void run(User user) throws Exception;
    }

    /**
     * Runs the calls while the user takes the steps. A step that fails kills
     * the panel's X client, so that the child does not wait for an answer
     * until its time limit; the step's failure is then the test's.
     */
    JvmRun.Result drive(JvmRun run, Steps steps) throws Exception {
        User user = new User();
        CompletableFuture<Throwable> driving = CompletableFuture.supplyAsync(() -> {
            try {
                steps.run(user);
                return null;
            } catch (Throwable t) {
                try {
                    new ProcessBuilder("xdotool", "search", "--name", "^Open$", "windowkill").start()
                            .waitFor(10, TimeUnit.SECONDS);
                } catch (IOException | InterruptedException ignored) {
                    // the run's time limit ends the child then
                }
                return t;
            }
        });
        JvmRun.Result r = null;
        AssertionFailedError runFailed = null;
        try {
            r = run.run();
        } catch (AssertionFailedError e) {
            runFailed = e;
        }
        user.childEnded = true;
        Throwable stepFailed = driving.get(60, TimeUnit.SECONDS);
        if (r != null) {
            chooserCall(r);
        }
        if (stepFailed != null) {
            if (runFailed != null) {
                stepFailed.addSuppressed(runFailed);
            }
            throw rethrow(stepFailed);
        }
        if (runFailed != null) {
            throw runFailed;
        }
        return r;
    }

    static Exception rethrow(Throwable t) {
        if (t instanceof Error e) {
            throw e;
        }
        return t instanceof Exception e ? e : new RuntimeException(t);
    }

    static void keep(Picture p, String name) throws IOException {
        Path copy = screenshots().resolve(name);
        Files.copy(p.image(), copy, StandardCopyOption.REPLACE_EXISTING);
        System.out.println("open panel picture: " + copy);
    }

    static void assertClean(JvmRun.Result r, JvmRun.Call call) {
        assertTrue(call.stray().isEmpty(), "the call wrote lines that are not log lines" + r.describe());
    }

    /** The chooser answered null with the cancel's lines, and nothing else. */
    static void assertCancelled(JvmRun.Result r) {
        JvmRun.Call call = chooserCall(r);
        assertEquals(null, call.value(), r.describe());
        assertEquals(CANCELLED, call.log(), r.describe());
        assertClean(r, call);
    }

    // ---- the tests ----

    @Tag("display")
    @Test
    void showsTheApplicationsUnderBothTitlesAndAnEntryChosenIsTheAnswer() throws Exception {
        JvmRun.Result r = drive(chooser("setCocoa true", choose(file.toString(), FIRST, SECOND)), user -> {
            Picture first = user.await("the dialog with the input focus", p -> p.focused());
            user.findsThePanel();
            assertTrue(first.applications(), "the applications, as /Applications does not exist");
            assertEquals(List.of(FIRST, SECOND), first.popupItems());
            assertEquals(0, first.popupSelected(), "the first title is selected");
            // Entries and bundles that open the text file, by display name.
            assertEquals(List.of("Notes Viewer", "Reader", "Text Writer"), first.names(),
                    "what can open the file, entries and bundles alike");
            assertAll(first.rows().stream().map(row -> () -> assertTrue(row.choosable(), row.name() + " can be chosen")));
            assertEquals("ff0000ff", first.icons().get("Notes Viewer"), "the entry's own icon: " + first.icons());
            keep(first, "chooser-first-title.png");
            // Tab from the list to the pop-up, Down picks its second item:
            // its filter takes *.app paths, so the bundles.
            user.xdotool("key", "Tab", "Down");
            Picture all = user.await("the second filter", p -> p.popupSelected() == 1 && p.rows().size() == 3
                    && p.names().contains("Painter"));
            assertEquals(List.of("Painter", "Reader", "Text Writer"), all.names(), "every bundle at once");
            assertEquals("0000ffff", all.icons().get("Painter"), "the bundle's own icon: " + all.icons());
            keep(all, "chooser-second-title.png");
            // Up picks the first item again; a double click on the entry answers.
            user.xdotool("key", "Up");
            Picture again = user.await("the first filter again", p -> p.popupSelected() == 0
                    && p.names().contains("Notes Viewer"));
            user.xdotool(again.row("Notes Viewer").at().click(2));
        });
        JvmRun.Call call = chooserCall(r);
        assertEquals(notesViewer.toString(), call.value(), "the entry's file" + r.describe());
        assertEquals(CANCELLED, call.log(), r.describe());
        assertClean(r, call);
    }

    @Tag("display")
    @Test
    void aPlainFolderIsEnteredAndAnApplicationInItIsTheAnswer() throws Exception {
        JvmRun.Result r = drive(chooser("setCocoa false", choose(file.toString(), FIRST, SECOND)), user -> {
            Picture apps = user.await("the dialog with the input focus", p -> p.focused());
            // Home leaves the applications for the file system.
            user.xdotool(apps.home().click(1));
            Picture first = user.await("the home", p -> home.toString().equals(p.directory()));
            assertEquals(List.of("Reader.app", "Tools"), first.names(), "what can open the file, and plain folders");
            assertEquals("Reader.app", first.selectedName());
            user.xdotool("key", "Down");
            Picture onFolder = user.await("the folder selected", p -> "Tools".equals(p.selectedName()));
            assertTrue(onFolder.open().enabled(), "Open enters a plain folder");
            // Open on a plain folder is no answer: it enters the folder.
            user.xdotool(onFolder.open().click(1));
            Picture inside = user.await("the folder's listing", p -> tools.toString().equals(p.directory()));
            assertEquals(List.of("Writer.app"), inside.names());
            user.xdotool(inside.row("Writer.app").at().click(2));
        });
        JvmRun.Call call = chooserCall(r);
        assertEquals(tools.resolve("Writer.app").toString(), call.value(), "the plain path, not a URL" + r.describe());
        assertEquals(CANCELLED, call.log(), "with a display the load succeeds: no readiness line" + r.describe());
        assertClean(r, call);
    }

    @Tag("display")
    @Test
    void cancelAnswersNull() throws Exception {
        JvmRun.Result r = drive(chooser("setCocoa true", choose(file.toString(), FIRST, SECOND)), user -> {
            Picture first = user.await("the dialog with the input focus", p -> p.focused());
            user.xdotool(first.cancel().click(1));
        });
        assertCancelled(r);
    }

    @Tag("display")
    @Test
    void aNullArgumentShowsNoPanel() throws IOException {
        String f = file.toString();
        JvmRun.Result r = chooser("setCocoa true", choose(null, FIRST, SECOND), choose(f, null, SECOND), choose(f, FIRST, null)).run();
        chooserCall(r);
        assertAll(r.calls().subList(2, 5).stream().map(c -> () -> {
            assertEquals(null, c.value(), r.describe());
            assertEquals(List.of("entered chooseAppForFile", "out of memory!"), c.log(), r.describe());
        }));
        try (Stream<Path> shown = Files.list(pictures)) {
            assertEquals(List.of(), shown.toList(), "no panel was shown");
        }
    }

    @Test
    void withoutDisplayTheCallAnswersNullAtOnce() {
        String call = "chooseAppForFile " + ProbeText.quote(file.toString()) + " " + ProbeText.quote(FIRST) + " "
                + ProbeText.quote(SECOND);
        JvmRun.Result r = JvmRun.of("setCocoa true", call, "setCocoa false", call).env("HOME", home.toString()).run();
        chooserCall(r);
        assertAll(
            () -> assertEquals(null, r.call(2).value(), r.describe()),
            () -> assertEquals(List.of("entered chooseAppForFile", NO_DISPLAY, "leaving chooseAppForFile"),
                    r.call(2).log(), r.describe()),
            () -> assertEquals(null, r.call(4).value(), r.describe()),
            () -> assertEquals(List.of(NOT_LOADED, "entered chooseAppForFile", NO_DISPLAY, "leaving chooseAppForFile"),
                    r.call(4).log(), r.describe()));
    }
}
