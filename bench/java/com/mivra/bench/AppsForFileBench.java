package com.mivra.bench;

import com.mivra.platform.JNIWrapper;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/**
 * getAppsForFile over 1,000 generated application bundles claiming a mix of
 * types, cold (the first query of the process) and warm, against GIO's
 * g_app_info_get_all_for_type with each result's display name over 1,000
 * equivalent .desktop files, run by the peer program in the same run.
 *
 * Usage: AppsForFileBench <scratch folder> <peer program>
 */
public final class AppsForFileBench {
    static final int APPS = 1000;

    // claim kind by i % 5: its Info.plist document type and its MIME types
    static final String[][] KINDS = {
        {ext("txt", "Viewer"), "text/plain;"},
        {ext("txt", "Editor"), "text/plain;text/markdown;"},
        {ext("png", "Editor"), "image/png;"},
        {"<dict><key>LSItemContentTypes</key><array><string>public.plain-text</string></array>"
                + "<key>CFBundleTypeRole</key><string>Viewer</string></dict>", "text/plain;"},
        {ext("pdf", "Viewer"), "application/pdf;"},
    };

    static String ext(String extension, String role) {
        return "<dict><key>CFBundleTypeExtensions</key><array><string>" + extension + "</string></array>"
                + "<key>CFBundleTypeRole</key><string>" + role + "</string></dict>";
    }

    static void generate(Path root) throws IOException {
        Path apps = Files.createDirectories(root.resolve("Applications"));
        Path desktop = Files.createDirectories(root.resolve("xdg/applications"));
        for (int i = 0; i < APPS; i++) {
            String name = String.format("App%04d", (i * 7919) % APPS);  // file names not in display order
            String shown = String.format("Application %04d", i);
            String[] kind = KINDS[i % KINDS.length];
            Path contents = Files.createDirectories(apps.resolve(name + ".app/Contents"));
            Files.writeString(contents.resolve("Info.plist"),
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                    + "<key>CFBundleName</key><string>" + name + "</string>"
                    + "<key>CFBundlePackageType</key><string>APPL</string>"
                    + "<key>LSHasLocalizedDisplayName</key><true/>"
                    + "<key>CFBundleDocumentTypes</key><array>" + kind[0] + "</array></dict></plist>\n");
            Path en = Files.createDirectories(contents.resolve("Resources/en.lproj"));
            Files.writeString(en.resolve("InfoPlist.strings"), "CFBundleDisplayName = \"" + shown + "\";\n",
                    StandardCharsets.UTF_8);
            Files.writeString(desktop.resolve(name + ".desktop"),
                    "[Desktop Entry]\nType=Application\nName=" + shown + "\nExec=/bin/true %f\nMimeType=" + kind[1] + "\n");
        }
    }

    static double ms(long nanos) {
        return nanos / 1e6;
    }

    public static void main(String[] args) throws Exception {
        Path root = Path.of(args[0]);
        generate(root);
        Process index = new ProcessBuilder("update-desktop-database", root.resolve("xdg/applications").toString())
                .inheritIO().start();
        if (index.waitFor() != 0) throw new IllegalStateException("update-desktop-database failed");

        String file = root.resolve("notes.txt").toString();
        Files.writeString(Path.of(file), "text");
        JNIWrapper.setCocoa(true);
        long t0 = System.nanoTime();
        String[] first = JNIWrapper.getAppsForFile(file);
        double cold = ms(System.nanoTime() - t0);
        int rounds = 30;
        double[] warm = new double[rounds];
        for (int i = 0; i < rounds; i++) {
            long s = System.nanoTime();
            String[] again = JNIWrapper.getAppsForFile(file);
            warm[i] = ms(System.nanoTime() - s);
            if (again.length != first.length) throw new IllegalStateException("the answer changed");
        }
        Arrays.sort(warm);

        ProcessBuilder peer = new ProcessBuilder(args[1], "text/plain", String.valueOf(rounds));
        peer.environment().put("XDG_DATA_HOME", root.resolve("xdg").toString());
        peer.environment().put("XDG_DATA_DIRS", root.resolve("none").toString());
        peer.redirectErrorStream(true);
        Process p = peer.start();
        String[] out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim().split(" ");
        if (p.waitFor() != 0 || out.length != 3) throw new IllegalStateException("peer failed: " + String.join(" ", out));
        double peerCold = Double.parseDouble(out[0]), peerWarm = Double.parseDouble(out[1]);

        System.out.printf("%-28s %12s %12s %10s%n", "getAppsForFile (1000 apps)", "vostrel ms", "GIO ms", "speed-up");
        System.out.printf("%-28s %12.2f %12.2f %10.1f%n", "cold (first query)", cold, peerCold, peerCold / cold);
        System.out.printf("%-28s %12.2f %12.2f %10.1f%n", "warm (median of " + rounds + ")", warm[rounds / 2], peerWarm,
                peerWarm / warm[rounds / 2]);
        System.out.printf("applications found: vostrel %d, GIO %s (goal: warm speed-up >= 10)%n", first.length, out[2]);
        System.out.printf("RATIO\tgetAppsForFile warm, 1000 apps\t%.3f\tGIO over .desktop files\t<= 0.1%n",
                warm[rounds / 2] / peerWarm);
        System.out.printf("RATIO\tgetAppsForFile cold, 1000 apps\t%.3f\tGIO over .desktop files\t-%n", cold / peerCold);
    }
}
