/*
 * The toolkit inside the child JVM: the probe's target for ToolkitTest. It
 * makes every JNIWrapper call that needs no window and says whether a shared
 * object is mapped into the process (from /proc/self/maps), so the test can
 * see when the platform's toolkit module and GTK come in.
 * executeScriptWithAdminRights is left out: it needs a password, asked by a
 * dialog of its own process.
 */
package com.mivra.e2e;

import com.mivra.platform.JNIWrapper;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

public final class ToolkitScenario {
    private ToolkitScenario() {
    }

    public static void setCocoa(boolean value) {
        JNIWrapper.setCocoa(value);
    }

    public static void bounceDock() {
        JNIWrapper.bounceDock();
    }

    public static boolean isBundle(String path) {
        return JNIWrapper.isBundle(path);
    }

    /** The icon of files of one extension. */
    public static void iconOfExtension(String extension) {
        JNIWrapper.getIcon(extension, 32);
    }

    /** Every method without a window, each once, on this machine's own files. */
    public static void everyNonWindowMethod() {
        JNIWrapper.isBundle("/");
        JNIWrapper.getPathForApplication("Mivra");
        JNIWrapper.getLocalizedAppName("/");
        JNIWrapper.getIcon("txt", 32);
        JNIWrapper.getIcon("/", 32);
        JNIWrapper.getLocale(new String[] {"en", "de"});
        JNIWrapper.getAppsForFile("/");
        JNIWrapper.addMivraLoginItem();
        JNIWrapper.checkMivraLoginItem();
        JNIWrapper.removeMivraLoginItem();
    }

    /** Whether a shared object whose file name starts with the prefix is mapped. */
    public static boolean mapped(String prefix) throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/maps"))) {
            int slash = line.lastIndexOf('/');
            if (slash >= 0 && line.startsWith(prefix, slash + 1)) {
                return true;
            }
        }
        return false;
    }
}
