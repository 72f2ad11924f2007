/*
 * Finds and loads libVostrel for JNIWrapper.
 *
 * The places, in order; the first file that exists is loaded:
 *   1. the absolute path in the system property "vostrel.library";
 *   2. beside the jar this class came from (libVostrel.jnilib, then
 *      libVostrel.so), for a jar copied next to the library;
 *   3. the library folder of the installed tree the jar belongs to
 *      (share/java/vostrel.jar finds lib/libVostrel.jnilib by the relative
 *      path between the two that the build knew), so an install under any
 *      prefix, or a package unpacked anywhere, needs no setting;
 *   4. by name through java.library.path, which on Debian holds /usr/lib/jni.
 * The library finds libvostrel-platform beside itself (RUNPATH $ORIGIN).
 */
package com.mivra.platform;

import java.io.File;
import java.net.URISyntaxException;
import java.security.CodeSource;

final class LibraryLoader {
    private static final String[] FILE_NAMES = {"libVostrel.jnilib", "libVostrel.so"};

    private static volatile String location;

    private LibraryLoader() {
    }

    /** Where load() found the library, or null before it did. */
    static String location() {
        return location;
    }

    /** Loads the library; throws UnsatisfiedLinkError when no place has it. */
    static void load() {
        String path = System.getProperty(JNIWrapper.LIBRARY_PROPERTY);
        if (path != null && !path.isEmpty()) {
            System.load(path);
            location = path;
            return;
        }
        File jarFolder = jarFolder();
        if (jarFolder != null) {
            for (File folder : new File[] {jarFolder, new File(jarFolder, InstalledLayout.LIBRARY_FROM_JAR)}) {
                for (String name : FILE_NAMES) {
                    File candidate = new File(folder, name).toPath().toAbsolutePath().normalize().toFile();
                    if (candidate.isFile()) {
                        System.load(candidate.getPath());
                        location = candidate.getPath();
                        return;
                    }
                }
            }
        }
        System.loadLibrary("Vostrel");
        location = "libVostrel.so through java.library.path (" + System.getProperty("java.library.path") + ")";
    }

    /** The folder of the jar (or class folder) this class was loaded from, or null. */
    private static File jarFolder() {
        CodeSource source = LibraryLoader.class.getProtectionDomain().getCodeSource();
        if (source == null || source.getLocation() == null) {
            return null;
        }
        try {
            File location = new File(source.getLocation().toURI());
            return location.isFile() ? location.getParentFile() : null;
        } catch (URISyntaxException | IllegalArgumentException e) {
            return null;
        }
    }
}
