/*
 * Application bundles for the tests' application folders: an Info.plist
 * with the keys a test needs, and localized InfoPlist.strings.
 */
package com.mivra.e2e;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

final class Bundles {
    private Bundles() {
    }

    static String infoPlist(String name, String extraKeys) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                + "<key>CFBundleName</key><string>" + name + "</string>"
                + "<key>CFBundlePackageType</key><string>APPL</string>"
                + extraKeys + "</dict></plist>\n";
    }

    /** folder/NAME.app with an Info.plist holding CFBundleName and the extra keys. */
    static Path app(Path folder, String name, String extraKeys) throws IOException {
        Path bundle = folder.resolve(name + ".app");
        Files.createDirectories(bundle.resolve("Contents"));
        Files.writeString(bundle.resolve("Contents/Info.plist"), infoPlist(name, extraKeys), StandardCharsets.UTF_8);
        return bundle;
    }

    static final String LOCALIZED = "<key>LSHasLocalizedDisplayName</key><true/>";

    /** A document type claiming the extension in the role. */
    static String claims(String extension, String role) {
        return "<key>CFBundleDocumentTypes</key><array><dict><key>CFBundleTypeExtensions</key><array><string>"
                + extension + "</string></array><key>CFBundleTypeRole</key><string>" + role
                + "</string></dict></array>";
    }

    /** Contents/Resources/LPROJ.lproj/InfoPlist.strings, in UTF-16 with a byte order mark. */
    static void strings(Path bundle, String lproj, String text) throws IOException {
        Path dir = bundle.resolve("Contents/Resources/" + lproj + ".lproj");
        Files.createDirectories(dir);
        Files.write(dir.resolve("InfoPlist.strings"), text.getBytes(StandardCharsets.UTF_16));
    }
}
