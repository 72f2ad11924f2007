package com.mivra.bench;

import com.mivra.platform.JNIWrapper;

import java.awt.Color;
import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.image.BufferedImage;
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.TreeMap;
import javax.imageio.ImageIO;

/**
 * getIcon("txt", size) at 32, 128 and 512 through JNI, in one run, against:
 * <ul>
 * <li>the Java-only peer: ImageIO reads the theme's PNG for the size (the
 * smallest at least as large, as the platform picks), Graphics2D scales it
 * onto white at the size, ImageIO writes it as JPEG;</li>
 * <li>the bare encode: libjpeg-turbo encoding the same pixels alone (the
 * PNG getIcon's representation comes from, decoded and composited onto white
 * before the clock starts), run by the peer program.</li>
 * </ul>
 * Each figure is the median of its rounds after a warm-up; getIcon and the
 * bare encode are measured in turns, five times each, and the best median of
 * each is kept, so that a busy moment of the machine does not decide a ratio.
 * getIcon's answer is checked to decode at the pixel size of that PNG.
 *
 * Usage: IconBench <bare-encode peer program> [theme folder, default
 * /usr/share/icons/Adwaita]
 */
public final class IconBench {
    static final int[] SIZES = {32, 128, 512};
    static final String ICON = "mimetypes/text-x-generic.png";
    static final int TURNS = 5;

    static double ms(long nanos) {
        return nanos / 1e6;
    }

    static double median(double[] values) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        return sorted[sorted.length / 2];
    }

    static int rounds(int pixels) {
        return pixels >= 256 ? 200 : 2000;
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

    static byte[] javaPeer(Path png, int size) throws IOException {
        BufferedImage source = ImageIO.read(png.toFile());
        BufferedImage out = new BufferedImage(size, size, BufferedImage.TYPE_INT_RGB);
        Graphics2D g = out.createGraphics();
        g.setColor(Color.WHITE);
        g.fillRect(0, 0, size, size);
        g.setRenderingHint(RenderingHints.KEY_INTERPOLATION, RenderingHints.VALUE_INTERPOLATION_BILINEAR);
        g.drawImage(source, 0, 0, size, size, null);
        g.dispose();
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        ImageIO.write(out, "jpeg", bytes);
        return bytes.toByteArray();
    }

    static String[] peer(String program, Path png, int rounds) throws IOException, InterruptedException {
        Process p = new ProcessBuilder(program, png.toString(), String.valueOf(rounds)).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        if (p.waitFor() != 0) throw new IllegalStateException("peer failed: " + out);
        return out.split(" ");
    }

    public static void main(String[] args) throws Exception {
        String peerProgram = args[0];
        Path theme = Path.of(args.length > 1 ? args[1] : "/usr/share/icons/Adwaita");
        TreeMap<Integer, Path> files = themeFiles(theme);
        if (files.isEmpty()) throw new IllegalStateException("no " + ICON + " in " + theme);
        JNIWrapper.setCocoa(true);

        System.out.printf("%-6s %8s %12s %12s %10s %12s %10s%n", "size", "pixels", "vostrel ms", "java ms",
                "speed-up", "encode ms", "/ encode");
        boolean met = true;
        StringBuilder summary = new StringBuilder();
        for (int size : SIZES) {
            var entry = files.ceilingEntry(size);
            if (entry == null) entry = files.lastEntry();
            int pixels = entry.getKey();
            Path png = entry.getValue();
            int rounds = rounds(pixels);

            byte[] first = JNIWrapper.getIcon("txt", size);
            BufferedImage decoded = first == null ? null : ImageIO.read(new ByteArrayInputStream(first));
            if (decoded == null || decoded.getWidth() != pixels) {
                throw new IllegalStateException("getIcon(txt, " + size + ") did not give the " + pixels
                        + " px picture of " + png);
            }
            for (int i = 0; i < rounds / 4; i++) JNIWrapper.getIcon("txt", size);
            double v = Double.MAX_VALUE, encode = Double.MAX_VALUE;
            for (int turn = 0; turn < TURNS; turn++) {
                double[] vostrel = new double[rounds];
                for (int i = 0; i < rounds; i++) {
                    long s = System.nanoTime();
                    JNIWrapper.getIcon("txt", size);
                    vostrel[i] = ms(System.nanoTime() - s);
                }
                v = Math.min(v, median(vostrel));
                encode = Math.min(encode, Double.parseDouble(peer(peerProgram, png, rounds)[0]));
            }

            int peerRounds = Math.max(20, rounds / 10);
            for (int i = 0; i < peerRounds / 4; i++) javaPeer(png, size);
            double[] java = new double[peerRounds];
            for (int i = 0; i < peerRounds; i++) {
                long s = System.nanoTime();
                javaPeer(png, size);
                java[i] = ms(System.nanoTime() - s);
            }

            double j = median(java);
            met &= j / v >= 10 && v / encode <= 1.3;
            System.out.printf("%-6d %8d %12.4f %12.4f %10.1f %12.4f %10.2f%n", size, pixels, v, j, j / v, encode,
                    v / encode);
            summary.append(String.format("RATIO\tgetIcon %d px\t%.3f\tJava: ImageIO + Graphics2D\t<= 0.1%n", size, v / j));
            summary.append(String.format("RATIO\tgetIcon %d px\t%.2f\tlibjpeg-turbo encode alone\t<= 1.3%n", size,
                    v / encode));
        }
        System.out.println("goal: speed-up >= 10 and vostrel / encode <= 1.3 at each size: " + (met ? "met" : "NOT met"));
        System.out.print(summary);
    }
}
