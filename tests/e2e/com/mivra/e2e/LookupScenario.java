/*
 * The application lookups with the few fixture actions a scenario needs
 * inside the child JVM: the probe's target for LookupTest. The lookups go
 * straight to JNIWrapper; the actions change the application folders while
 * the library is loaded, or run lookups from many threads at once.
 */
package com.mivra.e2e;

import com.mivra.platform.JNIWrapper;

import java.io.IOException;
import java.nio.file.Path;
import java.util.Objects;

public final class LookupScenario {
    private LookupScenario() {
    }

    public static void setCocoa(boolean value) {
        JNIWrapper.setCocoa(value);
    }

    public static boolean isBundle(String path) {
        return JNIWrapper.isBundle(path);
    }

    public static String getPathForApplication(String name) {
        return JNIWrapper.getPathForApplication(name);
    }

    public static String getLocalizedAppName(String path) {
        return JNIWrapper.getLocalizedAppName(path);
    }

    /** Makes folder/NAME.app with a minimal Info.plist; answers its path. */
    public static String makeApp(String folder, String name) throws IOException {
        return Bundles.app(Path.of(folder), name, "").toString();
    }

    /**
     * THREADS threads each make ROUNDS rounds of the three lookups on the
     * application NAME in FOLDER and check every answer; "ok", or the first
     * wrong answer.
     */
    public static String concurrently(String folder, String name, int threads, int rounds) throws Exception {
        String app = Path.of(folder, name + ".app").toString();
        return Concurrently.run(threads, thread -> {
            for (int i = 0; i < rounds; i++) {
                if (!JNIWrapper.isBundle(app)) return "isBundle said false in round " + i;
                String path = JNIWrapper.getPathForApplication(name);
                if (!app.equals(path)) return "getPathForApplication gave " + path;
                String shown = JNIWrapper.getLocalizedAppName(app);
                if (!Objects.equals(name, shown)) return "getLocalizedAppName gave " + shown;
            }
            return "ok";
        });
    }
}
