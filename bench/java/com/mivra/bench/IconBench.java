package com.mivra.bench;

import com.mivra.platform.JNIWrapper;

import java.awt.Color;
import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.image.BufferedImage;
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.Map;
import java.util.TreeMap;
import javax.imageio.ImageIO;

/**
 * getIcon("txt", size) at 32, 64, 128, 256 and 512 through JNI over the
 * application folder that VOSTREL_APPLICATION_DIRS names (one of Fixtures'
 * folders, or an empty one), against, in the same run:
 * <ul>
 * <li>the Java-only peer: the same look-up (a document icon of an
 * application that claims the extension, from PeerRegistry's index, else
 * the theme's PNG for the size: the smallest at least as large, the
 * platform's source too), the PNG decoded once with ImageIO and kept, as
 * the platform keeps its pixels; each call draws it onto white with
 * Graphics2D scaled to the size of getIcon's picture and writes it as JPEG
 * with ImageIO;</li>
 * <li>the bare encode: libjpeg-turbo encoding the same pixels (scaled to
 * that size before its clock starts) alone, run by the peer program
 * jpeg-encode-peer, which times its batches itself with the same kind of
 * clock.</li>
 * </ul>
 * Both peers make a picture of the pixel size of getIcon's, shown beside
 * the size asked for; the Java peer's is checked to decode at it. The three
 * are warmed alike and sampled in turn (Samples). The answer does not
 * change between calls, so the goals are: at most a tenth of Java's time,
 * and at most the bare encode's.
 *
 * <p>Usage: IconBench &lt;bare-encode peer program&gt; [theme folder,
 * default /usr/share/icons/Adwaita]
 */
public final class IconBench {
    static final int[] SIZES = {32, 64, 128, 256, 512};
    static final String ICON = "mimetypes/text-x-generic.png";
    static volatile byte[] sink;

    private IconBench() {
    }

    /** The theme's PNG files of the icon by pixel size. */
    static TreeMap<Integer, Path> themeFiles(Path theme) throws IOException {
        TreeMap<Integer, Path> files = new TreeMap<>();
        try (var dirs = Files.list(theme)) {
            for (Path dir : dirs.toList()) {
                String name = dir.getFileName().toString();
                if (!name.matches("\\d+x\\d+")) continue;
                Path file = dir.resolve(ICON);
                if (Files.isRegularFile(file)) files.put(Integer.parseInt(name.substring(0, name.indexOf('x'))), file);
            }
        }
        return files;
    }

    /** The Java-only peer, keeping each PNG it decoded. */
    static final class JavaIcons {
        final PeerRegistry registry;
        final TreeMap<Integer, Path> theme;
        final Map<Path, BufferedImage> decoded = new HashMap<>();

        JavaIcons(PeerRegistry registry, TreeMap<Integer, Path> theme) {
            this.registry = registry;
            this.theme = theme;
        }

        Path source(String extension, int size) {
            String document = registry.documentIcon(extension);
            if (document != null) return Path.of(document);
            var entry = theme.ceilingEntry(size);
            return (entry != null ? entry : theme.lastEntry()).getValue();
        }

        byte[] icon(String extension, int size, int pixels) throws IOException {
            BufferedImage image = decoded.computeIfAbsent(source(extension, size), png -> {
                try {
                    return ImageIO.read(png.toFile());
                } catch (IOException e) {
                    throw new UncheckedIOException(e);
                }
            });
            BufferedImage out = new BufferedImage(pixels, pixels, BufferedImage.TYPE_INT_RGB);
            Graphics2D g = out.createGraphics();
            g.setColor(Color.WHITE);
            g.fillRect(0, 0, pixels, pixels);
            g.setRenderingHint(RenderingHints.KEY_INTERPOLATION, RenderingHints.VALUE_INTERPOLATION_BILINEAR);
            g.drawImage(image, 0, 0, pixels, pixels, null);
            g.dispose();
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            ImageIO.write(out, "jpeg", bytes);
            return bytes.toByteArray();
        }
    }

    static int width(byte[] jpeg) throws IOException {
        BufferedImage image = jpeg == null ? null : ImageIO.read(new ByteArrayInputStream(jpeg));
        return image == null ? -1 : image.getWidth();
    }

    public static void main(String[] args) throws Exception {
        String encoder = args[0];
        TreeMap<Integer, Path> theme = themeFiles(Path.of(args.length > 1 ? args[1] : "/usr/share/icons/Adwaita"));
        if (theme.isEmpty()) throw new IllegalStateException("no " + ICON + " in the theme");
        String dirs = System.getenv("VOSTREL_APPLICATION_DIRS");
        Path folder = Path.of(dirs.split(":")[0]);
        int n = Files.isDirectory(folder) ? Fixtures.bundles(folder).size() : 0;
        JavaIcons java = new JavaIcons(new PeerRegistry(dirs), theme);
        Samples.LogFiles logs = Samples.LogFiles.fromProperties("bench.stderr");
        JNIWrapper.setCocoa(true);

        System.out.printf("%d applications; milliseconds per call, median and minimum of %d samples%n", n,
            Samples.SAMPLES);
        System.out.printf("%-5s %6s %19s %19s %19s %8s %9s%n", "size", "pixels", "vostrel med / min", "java med / min",
            "encode med / min", "/ java", "/ encode");
        for (int size : SIZES) {
            Path png = java.source("txt", size);
            int pixels = width(JNIWrapper.getIcon("txt", size));
            if (pixels <= 0) throw new IllegalStateException("getIcon(txt, " + size + ") gave no picture");
            if (width(java.icon("txt", size, pixels)) != pixels) throw new IllegalStateException("the Java peer's size");
            int calls = pixels >= 256 ? 10 : 400;
            Samples.Timing[] t;
            try (BatchPeer bare = new BatchPeer(new ProcessBuilder(encoder, png.toString(), Integer.toString(pixels)))) {
                t = Samples.alternate(calls, calls, logs,
                    Samples.timed(i -> sink = JNIWrapper.getIcon("txt", size)),
                    Samples.timed(i -> sink = java.icon("txt", size, pixels)), bare.side());
            }
            double toJava = t[0].median() / t[1].median(), toEncode = t[0].median() / t[2].median();
            System.out.printf("%-5d %6d %s %s %s %8.3f %9.2f%n", size, pixels, t[0].text(1e6), t[1].text(1e6),
                t[2].text(1e6), toJava, toEncode);
            String what = "getIcon " + size + " px, " + n + " apps";
            Samples.ratio(what, toJava, "Java: kept decode, Graphics2D + ImageIO", "<= 0.1", toJava <= 0.1);
            Samples.ratio(what, toEncode, "libjpeg-turbo encode alone", "<= 1", toEncode <= 1.0);
        }
        System.out.println("goal: at most a tenth of Java's time and at most the bare encode's");
    }
}
