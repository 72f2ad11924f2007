package com.mivra.bench;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * The application folders the benchmarks run on: for each size, a folder
 * of that many application bundles as users have them, and the same
 * applications as .desktop files for GIO.
 *
 * <p>Each bundle has an XML Info.plist (name, identifier, executable,
 * version, document types: one of five mixes of plain text, Markdown, PNG
 * and PDF as viewer or editor), an executable, and InfoPlist.strings in
 * en.lproj (UTF-8) and de.lproj (UTF-16 with a byte order mark for every
 * other bundle, as Xcode writes them, else UTF-8); three in four say
 * LSHasLocalizedDisplayName, the others are shown by their file names. The
 * file names are not in the order of the names shown. The .desktop file
 * of each carries its English and German names, a comment, an icon name,
 * categories and the MIME types of its claims with a type or two more, and
 * update-desktop-database indexes them.
 *
 * <p>Layout: {@code <root>/<size>/Applications/*.app},
 * {@code <root>/<size>/xdg/applications/*.desktop}.
 *
 * <p>Usage: Fixtures &lt;root&gt; &lt;size&gt;...
 *
 * <p>Left out: binary plists, icons of their own.
 */
public final class Fixtures {
    private Fixtures() {
    }

    static final String[] FIRST = {"Text", "Photo", "Mail", "Note", "Code", "Music", "Sketch", "Paper", "Chart",
        "Scan", "Map", "Book", "Film", "Voice", "Data", "Font"};
    static final String[] SECOND = {"Pad", "Studio", "Viewer", "Editor", "Works", "Desk", "Box", "Lab"};
    static final String[] GERMAN = {"Text", "Foto", "Post", "Notiz", "Code", "Musik", "Skizze", "Papier",
        "Diagramm", "Scan", "Karte", "Buch", "Film", "Stimme", "Daten", "Schrift"};
    static final String[] GERMAN_SECOND = {"Block", "Studio", "Betrachter", "Bearbeitung", "Werkstatt", "Pult",
        "Kiste", "Labor"};

    /** One claim mix: its Info.plist document types and its .desktop MIME types. */
    record Claims(String plist, String mimeTypes) {
    }

    static final Claims[] CLAIMS = {
        new Claims(type("Plain Text", "Viewer", "txt", "text"), "text/plain;text/x-log;"),
        new Claims(type("Plain Text", "Editor", "txt", "text") + type("Markdown", "Editor", "md"),
            "text/plain;text/markdown;text/x-readme;"),
        new Claims(type("PNG Image", "Editor", "png"), "image/png;image/jpeg;image/gif;"),
        new Claims("<dict><key>CFBundleTypeName</key><string>Text</string><key>LSItemContentTypes</key>"
            + "<array><string>public.plain-text</string></array><key>CFBundleTypeRole</key><string>Viewer</string>"
            + "</dict>", "text/plain;text/x-log;"),
        new Claims(type("PDF Document", "Viewer", "pdf"), "application/pdf;application/postscript;"),
    };

    static String type(String name, String role, String... extensions) {
        StringBuilder b = new StringBuilder("<dict><key>CFBundleTypeName</key><string>").append(name)
            .append("</string><key>CFBundleTypeExtensions</key><array>");
        for (String e : extensions) b.append("<string>").append(e).append("</string>");
        return b.append("</array><key>CFBundleTypeRole</key><string>").append(role).append("</string></dict>")
            .toString();
    }

    /** The application folder of one size. */
    static Path applications(Path root, int size) {
        return root.resolve(Integer.toString(size)).resolve("Applications");
    }

    /** The names shown for application i: English, German. */
    static String[] shownNames(int i) {
        int a = i % FIRST.length, b = (i / FIRST.length) % SECOND.length;
        String number = String.format(" %05d", i);
        return new String[] {FIRST[a] + " " + SECOND[b] + number, GERMAN[a] + GERMAN_SECOND[b].toLowerCase()
            + " für Mivra" + number};
    }

    static void generate(Path root, int size) throws IOException, InterruptedException {
        Path apps = Files.createDirectories(applications(root, size));
        Path desktop = Files.createDirectories(root.resolve(size + "/xdg/applications"));
        for (int i = 0; i < size; i++) {
            // File names not in the order of the names shown.
            int scrambled = (int) ((i * 7919L) % size);
            String file = FIRST[scrambled % FIRST.length] + SECOND[(scrambled / 3) % SECOND.length]
                + String.format("%05d", scrambled);
            String[] shown = shownNames(i);
            Claims claims = CLAIMS[i % CLAIMS.length];
            boolean localized = i % 4 != 3;
            Path contents = Files.createDirectories(apps.resolve(file + ".app/Contents"));
            Files.writeString(contents.resolve("Info.plist"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                + "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                + "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
                + "\t<key>CFBundleName</key>\n\t<string>" + file + "</string>\n"
                + "\t<key>CFBundleIdentifier</key>\n\t<string>org.example.bench." + file + "</string>\n"
                + "\t<key>CFBundleExecutable</key>\n\t<string>" + file + "</string>\n"
                + "\t<key>CFBundlePackageType</key>\n\t<string>APPL</string>\n"
                + "\t<key>CFBundleSignature</key>\n\t<string>????</string>\n"
                + "\t<key>CFBundleVersion</key>\n\t<string>" + (1 + i % 9) + "." + (i % 13) + "</string>\n"
                + (localized ? "\t<key>LSHasLocalizedDisplayName</key>\n\t<true/>\n" : "")
                + "\t<key>CFBundleDocumentTypes</key>\n\t<array>" + claims.plist() + "</array>\n"
                + "</dict>\n</plist>\n");
            Path executable = Files.createDirectories(contents.resolve("MacOS")).resolve(file);
            Files.writeString(executable, "#!/bin/sh\nexit 0\n");
            executable.toFile().setExecutable(true);
            Path en = Files.createDirectories(contents.resolve("Resources/en.lproj"));
            Files.writeString(en.resolve("InfoPlist.strings"), "/* Localized versions of Info.plist keys */\n\n"
                + "CFBundleName = \"" + file + "\";\nCFBundleDisplayName = \"" + shown[0] + "\";\n"
                + "NSHumanReadableCopyright = \"\\U00A9 2024 Example\";\n");
            Path de = Files.createDirectories(contents.resolve("Resources/de.lproj"));
            String german = "/* Lokalisierte Fassungen der Info.plist-Schlüssel */\n\n\"CFBundleName\" = \"" + file
                + "\";\n\"CFBundleDisplayName\" = \"" + shown[1] + "\";\n";
            Files.write(de.resolve("InfoPlist.strings"), i % 2 == 0 ? utf16(german)
                : german.getBytes(StandardCharsets.UTF_8));
            Files.writeString(desktop.resolve("org.example.bench." + file + ".desktop"), "[Desktop Entry]\n"
                + "Type=Application\nName=" + (localized ? shown[0] : file) + "\n"
                + (localized ? "Name[de]=" + shown[1] + "\n" : "") + "Exec=/bin/true %f\n"
                + "Comment=Works with your files\nComment[de]=Arbeitet mit Ihren Dateien\n"
                + "Icon=org.example.bench." + file + "\nTerminal=false\nCategories=Utility;Office;\n"
                + "MimeType=" + claims.mimeTypes() + "\n", StandardCharsets.UTF_8);
        }
        Process index = new ProcessBuilder("update-desktop-database", desktop.toString()).inheritIO().start();
        if (index.waitFor() != 0) throw new IllegalStateException("update-desktop-database failed");
    }

    /** UTF-16, little-endian, with a byte order mark. */
    static byte[] utf16(String text) {
        ByteBuffer bytes = StandardCharsets.UTF_16LE.encode(text);
        byte[] out = new byte[2 + bytes.remaining()];
        out[0] = (byte) 0xFF;
        out[1] = (byte) 0xFE;
        bytes.get(out, 2, out.length - 2);
        return out;
    }

    /** The application bundles of a folder, in the order of their file names. */
    static List<Path> bundles(Path applications) throws IOException {
        List<Path> out = new ArrayList<>();
        try (var list = Files.list(applications)) {
            list.filter(p -> p.getFileName().toString().endsWith(".app")).sorted().forEach(out::add);
        }
        return out;
    }

    public static void main(String[] args) throws Exception {
        Path root = Path.of(args[0]);
        for (int i = 1; i < args.length; i++) generate(root, Integer.parseInt(args[i]));
    }
}
