/*
 * getIcon in the VM: the bytes are a baseline JPEG that Java's ImageIO
 * decodes at the size asked for (made from the theme's own size, or scaled
 * from the nearest larger; the largest when none is as large), with
 * transparent pixels on white; "/usr/" (and only exactly that) asks for the
 * folder icon; a type nobody knows still gets the generic document icon; a
 * null type gives null. The fixture themes paint each icon and each size its
 * own colour, so the picture shows which one came back; the machine's own
 * Adwaita theme is tried too, and sixteen threads at once.
 */
package com.mivra.e2e;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.awt.Color;
import java.awt.Graphics2D;
import java.awt.image.BufferedImage;
import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import javax.imageio.ImageIO;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;

class IconTest {
    static final String NOT_LOADED = "NSApplicationLoad() was not successful :(";

    // Each size of text/plain's icon its own colour; the folder and the
    // generic document their own.
    static final Map<Integer, Color> TEXT = Map.of(16, new Color(200, 0, 0), 32, new Color(0, 160, 0),
            48, new Color(0, 0, 200), 512, new Color(200, 200, 0));
    static final Color FOLDER = new Color(230, 120, 0);
    static final Color GENERIC = new Color(120, 0, 160);
    static final Color DOCUMENT = new Color(0, 140, 140);

    @TempDir
    Path root;
    Path share;
    Path apps;

    static void png(Path file, int size, Color colour, boolean transparentBorder) throws IOException {
        BufferedImage image = new BufferedImage(size, size, BufferedImage.TYPE_INT_ARGB);
        Graphics2D g = image.createGraphics();
        g.setColor(colour);
        int inset = transparentBorder ? Math.max(1, size / 4) : 0;
        g.fillRect(inset, inset, size - 2 * inset, size - 2 * inset);
        g.dispose();
        Files.createDirectories(file.getParent());
        ImageIO.write(image, "png", file.toFile());
    }

    @BeforeEach
    void themes() throws IOException {
        share = root.resolve("share");
        Files.createDirectories(share.resolve("mime"));
        Files.writeString(share.resolve("mime/globs2"), "50:text/plain:*.txt\n50:image/png:*.png\n");
        Files.writeString(share.resolve("mime/generic-icons"), "text/plain:text-x-generic\n");
        Path adwaita = share.resolve("icons/Adwaita");
        Files.createDirectories(adwaita);
        StringBuilder index = new StringBuilder("[Icon Theme]\nName=Adwaita\nDirectories=");
        for (int size : new int[] {16, 32, 48, 512}) {
            index.append(size).append('x').append(size).append("/mimetypes,");
            index.append(size).append('x').append(size).append("/places,");
        }
        index.append('\n');
        for (int size : new int[] {16, 32, 48, 512}) {
            String dir = size + "x" + size;
            index.append("[").append(dir).append("/mimetypes]\nSize=").append(size).append("\nType=Fixed\n");
            index.append("[").append(dir).append("/places]\nSize=").append(size).append("\nType=Fixed\n");
            png(adwaita.resolve(dir + "/mimetypes/text-plain.png"), size, TEXT.get(size), size == 48);
            png(adwaita.resolve(dir + "/mimetypes/application-x-generic.png"), size, GENERIC, false);
            png(adwaita.resolve(dir + "/places/folder.png"), size, FOLDER, false);
        }
        Files.writeString(adwaita.resolve("index.theme"), index.toString());

        apps = Files.createDirectories(root.resolve("Applications"));
        Path docs = Bundles.app(apps, "Docs", "<key>CFBundleDocumentTypes</key><array><dict>"
                + "<key>CFBundleTypeExtensions</key><array><string>mivradoc</string></array>"
                + "<key>CFBundleTypeRole</key><string>Editor</string>"
                + "<key>CFBundleTypeIconFile</key><string>doc.png</string></dict></array>");
        png(docs.resolve("Contents/Resources/doc.png"), 64, DOCUMENT, false);
    }

    JvmRun run(String... calls) {
        return JvmRun.of(calls).applicationDirs(apps).env("XDG_DATA_DIRS", share.toString())
                .env("VOSTREL_CORESERVICES_DIR", root.resolve("CoreServices").toString());
    }

    record Picture(int width, int height, int rgb, int corner, boolean baseline) {
    }

    /** The call's bytes decoded by ImageIO: size, centre and corner colours, and whether it is a baseline JPEG. */
    static Picture picture(JvmRun.Call c) throws IOException {
        byte[] bytes = (byte[]) c.value();
        assertNotNull(bytes, c.toString());
        assertTrue(bytes.length > 4 && (bytes[0] & 0xff) == 0xff && (bytes[1] & 0xff) == 0xd8
                && (bytes[bytes.length - 2] & 0xff) == 0xff && (bytes[bytes.length - 1] & 0xff) == 0xd9,
                "JPEG from its first byte to its last: " + c);
        BufferedImage image = ImageIO.read(new ByteArrayInputStream(bytes));
        assertNotNull(image, "ImageIO reads it: " + c);
        return new Picture(image.getWidth(), image.getHeight(), image.getRGB(image.getWidth() / 2,
                image.getHeight() / 2) & 0xffffff, image.getRGB(0, 0) & 0xffffff, frameMarker(bytes) == 0xc0);
    }

    /** The start-of-frame marker: 0xc0 baseline, 0xc2 progressive. */
    static int frameMarker(byte[] jpeg) {
        for (int at = 2; at + 4 <= jpeg.length; ) {
            if ((jpeg[at] & 0xff) != 0xff) return -1;
            int marker = jpeg[at + 1] & 0xff;
            if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) return marker;
            at += 2 + ((jpeg[at + 2] & 0xff) << 8 | (jpeg[at + 3] & 0xff));
        }
        return -1;
    }

    static boolean near(int rgb, Color want) {
        Color got = new Color(rgb);
        return Math.abs(got.getRed() - want.getRed()) <= 12 && Math.abs(got.getGreen() - want.getGreen()) <= 12
                && Math.abs(got.getBlue() - want.getBlue()) <= 12;
    }

    static String rgb(int rgb) {
        return String.format("#%06x", rgb);
    }

    @Test
    void theRepresentationChosenForEachSize() throws IOException {
        // size asked, pixel size expected, the size it is made from: its own where the theme has it, else
        // scaled from the nearest larger, else the largest; a size of zero or less asks nothing of it
        int[][] rows = {{16, 16, 16}, {17, 17, 32}, {32, 32, 32}, {40, 40, 48}, {48, 48, 48}, {49, 49, 512},
            {64, 64, 512}, {128, 128, 512}, {256, 256, 512}, {512, 512, 512}, {513, 512, 512},
            {100000, 512, 512}, {1, 1, 16}, {0, 16, 16}, {-1, 16, 16}, {-512, 16, 16},
            {Integer.MIN_VALUE, 16, 16}};
        List<String> script = new ArrayList<>(List.of("setCocoa true"));
        for (int[] row : rows) script.add("getIcon txt " + row[0]);
        JvmRun.Result r = run(script.toArray(String[]::new)).run();
        assumeFalse(r.call(2).unsatisfied(), "getIcon is not built yet");
        List<Executable> checks = new ArrayList<>();
        for (int i = 0; i < rows.length; i++) {
            JvmRun.Call c = r.call(i + 2);
            int asked = rows[i][0], pixels = rows[i][1], source = rows[i][2];
            Picture p = picture(c);
            checks.add(() -> assertEquals(pixels, p.width(), "size " + asked + r.describe()));
            checks.add(() -> assertEquals(pixels, p.height(), "size " + asked));
            checks.add(() -> assertTrue(near(p.rgb(), TEXT.get(source)), "size " + asked + ": made of the "
                    + source + " px picture, centre " + rgb(p.rgb())));
            checks.add(() -> assertTrue(p.baseline(), "size " + asked + ": a baseline JPEG"));
            checks.add(() -> assertEquals(List.of(), c.log(), "getIcon logs nothing"));
        }
        // The 48 px icon has a transparent border: it is white in the JPEG.
        Picture p48 = picture(r.call(2 + 4));  // {48, 48, 48}
        checks.add(() -> assertTrue(near(p48.corner(), Color.WHITE), "transparent on white: " + rgb(p48.corner())));
        assertAll(checks);
    }

    @Test
    void onlyExactlyTheUsrPathIsTheFolder() throws IOException {
        String[] nearMisses = {"/usr", "/USR/", "/usr/bin", "usr/", " /usr/", "/usr//", "/usr/ "};
        List<String> script = new ArrayList<>(List.of("setCocoa true", "getIcon \"/usr/\" 32"));
        for (String miss : nearMisses) script.add("getIcon " + ProbeText.quote(miss) + " 32");
        script.add("getIcon xyz-nobody-knows 32");
        script.add("getIcon \"\" 32");
        JvmRun.Result r = run(script.toArray(String[]::new)).run();
        assumeFalse(r.call(2).unsatisfied(), "getIcon is not built yet");
        List<Executable> checks = new ArrayList<>();
        Picture folder = picture(r.call(2));
        checks.add(() -> assertTrue(near(folder.rgb(), FOLDER), "\"/usr/\" is the folder: " + rgb(folder.rgb())));
        for (int i = 3; i < r.calls().size(); i++) {
            JvmRun.Call c = r.call(i);
            Picture p = picture(c);
            checks.add(() -> assertTrue(near(p.rgb(), GENERIC), c.script() + " is a type: the generic document, got "
                    + rgb(p.rgb())));
            checks.add(() -> assertEquals(32, p.width(), c.script()));
        }
        assertAll(checks);
    }

    @Test
    void nullTypesFramesAndBundleDocumentIcons() throws IOException {
        JvmRun.Result r = run("setCocoa false", "getIcon null 32", "getIcon mivradoc 16", "getIcon MIVRADOC 500",
                "setCocoa true", "getIcon null 32", "getIcon \"\\uD83D\" 32").run();
        assumeFalse(r.call(2).unsatisfied(), "getIcon is not built yet");
        Picture doc = picture(r.call(3));
        Picture docLarge = picture(r.call(4));
        assertAll(
            () -> assertNull(r.call(2).value(), "a null type: null" + r.describe()),
            () -> assertEquals(List.of(NOT_LOADED), r.call(2).log(), "the readiness check ran first"),
            () -> assertTrue(near(doc.rgb(), DOCUMENT), "the claiming bundle's icon: " + rgb(doc.rgb())),
            () -> assertEquals(16, doc.width(), "scaled down from its one size"),
            () -> assertEquals(64, docLarge.width(), "its one size, larger asked"),
            () -> assertEquals(List.of(NOT_LOADED), r.call(3).log()),
            () -> assertNull(r.call(6).value()),
            () -> assertEquals(List.of(), r.call(6).log()),
            () -> assertNull(r.call(7).value(), "a string with no standard form gives no type" + r.describe()));
    }

    @Test
    void thisMachinesAdwaitaTheme() throws IOException {
        assumeTrue(Files.exists(Path.of("/usr/share/icons/Adwaita/512x512/places/folder.png")),
                "adwaita-icon-theme is not installed");
        // Adwaita has 16, 22, 24, 32, 48 and 512 px: 20, 64 and 256 are scaled down to.
        JvmRun.Result r = JvmRun.of("setCocoa true", "getIcon txt 32", "getIcon \"/usr/\" 512", "getIcon pdf 20",
                "getIcon nothing-knows-this 48", "getIcon txt 64", "getIcon txt 256", "getIcon pdf 64",
                "getIcon png 256", "getIcon \"/usr/\" 64").run();
        assumeFalse(r.call(2).unsatisfied(), "getIcon is not built yet");
        int[] sizes = {32, 512, 20, 48, 64, 256, 64, 256, 64};
        List<Executable> checks = new ArrayList<>();
        for (int i = 0; i < sizes.length; i++) {
            JvmRun.Call c = r.call(i + 2);
            int size = sizes[i];
            Picture p = picture(c);
            byte[] bytes = (byte[]) c.value();
            checks.add(() -> assertEquals(size, p.width(), c.script() + r.describe()));
            checks.add(() -> assertEquals(size, p.height(), c.script()));
            checks.add(() -> assertTrue(notBlank(bytes), c.script() + " is not blank"));
        }
        assertAll(checks);
    }

    /**
     * Some pixel differs clearly from white (Adwaita's palest icon, the
     * generic page, has an outline of about 220 out of 255; JPEG's noise on
     * white stays above 245).
     */
    static boolean notBlank(byte[] jpeg) throws IOException {
        BufferedImage image = ImageIO.read(new ByteArrayInputStream(jpeg));
        for (int y = 0; y < image.getHeight(); y++) {
            for (int x = 0; x < image.getWidth(); x++) {
                Color c = new Color(image.getRGB(x, y));
                if (c.getRed() + c.getGreen() + c.getBlue() < 3 * 235) return true;
            }
        }
        return false;
    }

    /** A scalable theme chosen in settings.ini: its SVG drawn by the SVG module at the size asked for. */
    @Test
    void aScalableThemeChosenInSettings() throws IOException {
        Path vector = share.resolve("icons/Vector");
        Files.createDirectories(vector.resolve("scalable/mimetypes"));
        Files.writeString(vector.resolve("index.theme"), "[Icon Theme]\nName=Vector\nInherits=Adwaita\n"
                + "Directories=scalable/mimetypes\n[scalable/mimetypes]\nSize=64\nMinSize=8\nMaxSize=512\n"
                + "Type=Scalable\n");
        Files.writeString(vector.resolve("scalable/mimetypes/text-plain.svg"),
                "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 10 10'><rect width='10' height='10' "
                        + "fill='#0050c8'/></svg>");
        Path config = root.resolve("config");
        Files.createDirectories(config.resolve("gtk-3.0"));
        Files.writeString(config.resolve("gtk-3.0/settings.ini"), "[Settings]\ngtk-icon-theme-name=Vector\n");
        JvmRun.Result r = run("setCocoa true", "getIcon txt 64", "getIcon txt 256", "getIcon txt 37", "getIcon \"/usr/\" 64")
                .env("XDG_CONFIG_HOME", config.toString()).run();
        assumeFalse(r.call(2).unsatisfied(), "getIcon is not built yet");
        Color blue = new Color(0, 80, 200);
        int[] sizes = {64, 256, 37};
        List<Executable> checks = new ArrayList<>();
        for (int i = 0; i < sizes.length; i++) {
            JvmRun.Call c = r.call(i + 2);
            int size = sizes[i];
            Picture p = picture(c);
            checks.add(() -> assertEquals(size, p.width(), c.script() + r.describe()));
            checks.add(() -> assertEquals(size, p.height(), c.script()));
            checks.add(() -> assertTrue(near(p.rgb(), blue), c.script() + ": the SVG, " + rgb(p.rgb())));
            checks.add(() -> assertEquals(List.of(), c.log(), "getIcon logs nothing"));
        }
        Picture folder = picture(r.call(5));
        checks.add(() -> assertTrue(near(folder.rgb(), FOLDER), "Vector has no folder: Adwaita's, its parent"));
        checks.add(() -> assertEquals(64, folder.width(), "scaled down from 512"));
        assertAll(checks);
    }

    @Test
    void sixteenThreadsAtOnce() {
        JvmRun.Result r = run("setCocoa true", "getIcon txt 16", "concurrently txt 16 200")
                .target(IconScenario.class.getName()).run();
        assumeFalse(r.call(2).unsatisfied(), "getIcon is not built yet");
        assertEquals("ok", r.call(3).value(), r.describe());
    }
}
