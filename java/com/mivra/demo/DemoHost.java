/*
 * The demo host: loads libVostrel as Mivra does and shows each service on the
 * sample environment (demo/sample-env, which demo/run-demo.sh copies to a
 * temporary home), as a readable report: service, call, answer.
 *
 * It reads where things are from the environment the platform reads too:
 * HOME (the sample's Documents folder is $HOME/Documents) and
 * VOSTREL_APPLICATION_DIRS (its first folder holds Mivra.app and TextPad.app).
 * A method the library does not export yet shows "not built yet"; any other
 * throwable shows as "threw ...". The library's own log lines (NSLog) go to
 * standard error, between the report's lines.
 * The "open with" chooser is shown whenever there is a display (DISPLAY),
 * and waits for the user to pick or cancel; --no-chooser leaves it out.
 * Running a script as administrator asks for a password, so it runs only
 * when asked for (--admin). --cocoa tells the library it runs in a Cocoa
 * host (setCocoa(true)) instead of a plain one. The icons it fetches are
 * written as JPEG files into the folder given with --icons DIR, else
 * $XDG_CACHE_HOME/vostrel-demo (~/.cache/vostrel-demo), and the report says
 * where.
 */
package com.mivra.demo;

import com.mivra.platform.JNIWrapper;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Set;
import java.util.concurrent.Callable;

public final class DemoHost {
    private static final Object VOID = new Object();

    private final String home;
    private final List<String[]> rows = new ArrayList<>();
    private int notBuilt;
    private int failed;

    private DemoHost(String home) {
        this.home = home;
    }

    public static void main(String[] args) {
        Set<String> flags = new java.util.HashSet<>();
        Path icons = null;
        for (int i = 0; i < args.length; i++) {
            if (Set.of("--no-chooser", "--admin", "--cocoa").contains(args[i])) {
                flags.add(args[i]);
            } else if (args[i].equals("--icons") && i + 1 < args.length && !args[i + 1].isEmpty()) {
                icons = Path.of(args[++i]);
            } else {
                System.err.println("usage: DemoHost [--cocoa] [--no-chooser] [--admin] [--icons DIR]");
                System.exit(2);
            }
        }
        if (icons == null) {
            icons = defaultIconFolder();
        }
        Path iconFolder = icons.toAbsolutePath();
        String home = System.getenv().getOrDefault("HOME", "");
        String dirs = System.getenv("VOSTREL_APPLICATION_DIRS");
        Path apps = dirs != null && !dirs.isEmpty() ? Path.of(dirs.split(":")[0]) : Path.of(home, "Applications");
        Path docs = Path.of(home, "Documents");
        String mivra = apps.resolve("Mivra.app").toString();
        String textPad = apps.resolve("TextPad.app").toString();
        String sample = docs.resolve("sample.txt").toString();

        System.out.println("Vostrel demo host");
        System.out.println("  HOME:          " + home);
        System.out.println("  applications:  " + (dirs != null ? dirs : "(platform default)"));
        System.out.println("  languages:     " + languages());
        System.out.println("  display:       " + System.getenv().getOrDefault("DISPLAY", "(none)"));
        System.out.println("  icons go to:   " + iconFolder);
        if (!Files.isDirectory(apps.resolve("Mivra.app"))) {
            System.out.println("  note: " + apps + " holds no Mivra.app; run this through demo/run-demo.sh");
        }
        try {
            System.out.println("  library:       " + JNIWrapper.libraryLocation());
        } catch (Throwable t) {
            System.out.println("\nthe library did not load: " + t);
            System.exit(1);
        }
        System.out.println();

        DemoHost d = new DemoHost(home);
        boolean cocoa = flags.contains("--cocoa");
        d.show("host kind", "setCocoa(" + cocoa + ")", () -> {
            JNIWrapper.setCocoa(cocoa);
            return VOID;
        });
        for (String p : List.of(mivra, docs.toString(), sample)) {
            d.show("bundles", "isBundle(" + d.quote(p) + ")", () -> JNIWrapper.isBundle(p));
        }
        for (String name : List.of("Mivra", "TextPad", "NoSuchApp")) {
            d.show("application lookup", "getPathForApplication(" + d.quote(name) + ")",
                    () -> JNIWrapper.getPathForApplication(name));
        }
        for (String p : List.of(mivra, textPad)) {
            d.show("display names", "getLocalizedAppName(" + d.quote(p) + ")", () -> JNIWrapper.getLocalizedAppName(p));
        }
        for (String[] offered : List.of(new String[] {"en", "de"}, new String[] {"fr", "de"})) {
            d.show("languages", "getLocale(" + Arrays.toString(offered) + ")", () -> JNIWrapper.getLocale(offered));
        }
        for (String type : List.of("txt", "/usr/")) {
            d.show("icons", "getIcon(" + d.quote(type) + ", 48)", () -> {
                byte[] jpeg = JNIWrapper.getIcon(type, 48);
                if (jpeg == null || jpeg.length == 0) return jpeg;
                // Written where the user can open it after the demo.
                Path out = iconFolder.resolve("icon-" + (type.equals("/usr/") ? "folder" : type) + "-48.jpg");
                try {
                    Files.createDirectories(iconFolder);
                    Files.write(out, jpeg);
                } catch (java.io.IOException e) {
                    return "could not write " + out + ": " + e.getMessage();
                }
                return d.describe(jpeg) + ", written to " + d.quote(out.toString());
            });
        }
        d.show("document handlers", "getAppsForFile(" + d.quote(sample) + ")", () -> JNIWrapper.getAppsForFile(sample));
        // This machine's own applications (its desktop entries) for a file
        // of the system and for a PNG written beside the demo's home, each
        // with the name it is shown by.
        Path png = Path.of(System.getenv().getOrDefault("HOME", "."), "picture.png");
        try {
            Files.write(png, java.util.Base64.getDecoder().decode(
                "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="));
        } catch (java.io.IOException e) {
            System.out.println("could not write " + png + ": " + e.getMessage());
        }
        for (String file : new String[] {"/etc/hosts", png.toString()}) {
            d.show("this machine's applications", "getAppsForFile(" + d.quote(file) + ") with their names", () -> {
                String[] found = JNIWrapper.getAppsForFile(file);
                if (found == null) return null;
                java.util.List<String> named = new java.util.ArrayList<>();
                for (String app : found) named.add(JNIWrapper.getLocalizedAppName(app) + " (" + app + ")");
                return named.toArray(new String[0]);
            });
        }
        d.show("attention", "bounceDock()", () -> {
            JNIWrapper.bounceDock();
            return VOID;
        });
        d.show("login items", "checkMivraLoginItem()", JNIWrapper::checkMivraLoginItem);
        d.show("login items", "addMivraLoginItem()", () -> {
            JNIWrapper.addMivraLoginItem();
            return VOID;
        });
        d.show("login items", "checkMivraLoginItem()", JNIWrapper::checkMivraLoginItem);
        d.show("login items", "removeMivraLoginItem()", () -> {
            JNIWrapper.removeMivraLoginItem();
            return VOID;
        });
        d.show("login items", "checkMivraLoginItem()", JNIWrapper::checkMivraLoginItem);
        String chooseCall = "chooseAppForFile(" + d.quote(sample) + ", \"Can open it\", \"All applications\")";
        // The chooser waits for a person: shown whenever there is a display.
        String display = System.getenv("DISPLAY");
        if (flags.contains("--no-chooser")) {
            d.row("open with", chooseCall, "skipped (--no-chooser)");
        } else if (display == null || display.isEmpty()) {
            d.row("open with", chooseCall, "skipped (no display: DISPLAY is not set)");
        } else {
            System.out.println("open with: pick an application in the chooser on " + display
                    + " (or cancel) to go on");
            d.show("open with", chooseCall,
                    () -> JNIWrapper.chooseAppForFile(sample, "Can open it", "All applications"));
        }
        String adminCall = "executeScriptWithAdminRights(\"true\")";
        if (flags.contains("--admin")) {
            d.show("administrator", adminCall, () -> {
                JNIWrapper.executeScriptWithAdminRights("true");
                return VOID;
            });
        } else {
            d.row("administrator", adminCall, "skipped (asks for a password: --admin)");
        }

        System.out.println();
        System.out.println(d.rows.size() + " calls, " + d.notBuilt + " not built yet, " + d.failed + " threw");
    }

    private static String languages() {
        List<String> set = new ArrayList<>();
        for (String v : List.of("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")) {
            String value = System.getenv(v);
            if (value != null && !value.isEmpty()) {
                set.add(v + "=" + value);
            }
        }
        return set.isEmpty() ? "(none set: English)" : String.join(" ", set);
    }

    private void show(String service, String call, Callable<Object> action) {
        String answer;
        try {
            answer = describe(action.call());
        } catch (UnsatisfiedLinkError e) {
            answer = "not built yet";
            notBuilt++;
        } catch (Throwable t) {
            answer = "threw " + t;
            failed++;
        }
        row(service, call, answer);
    }

    /** Prints a row at once, so that the library's log lines on stderr stay next to their call. */
    private void row(String service, String call, String answer) {
        rows.add(new String[] {service, call, answer});
        System.out.printf("%-20s %-66s %s%n", service, call, answer);
        System.out.flush();
    }

    private String describe(Object value) {
        if (value == VOID) {
            return "done";
        } else if (value == null) {
            return "null";
        } else if (value instanceof String s) {
            return quote(s);
        } else if (value instanceof String[] a) {
            List<String> items = new ArrayList<>();
            for (String s : a) {
                items.add(quote(s));
            }
            return "[" + String.join(", ", items) + "]";
        } else if (value instanceof byte[] b) {
            return image(b);
        }
        return value.toString();
    }

    /** What kind of image the bytes are, and for PNG its size. */
    private static String image(byte[] b) {
        if (b.length >= 24 && b[0] == (byte) 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') {
            int width = ((b[16] & 0xFF) << 24) | ((b[17] & 0xFF) << 16) | ((b[18] & 0xFF) << 8) | (b[19] & 0xFF);
            int height = ((b[20] & 0xFF) << 24) | ((b[21] & 0xFF) << 16) | ((b[22] & 0xFF) << 8) | (b[23] & 0xFF);
            return "PNG " + width + "x" + height + ", " + b.length + " bytes";
        }
        if (b.length >= 4 && ((b[0] == 'M' && b[1] == 'M') || (b[0] == 'I' && b[1] == 'I'))) {
            return "TIFF, " + b.length + " bytes";
        }
        if (b.length >= 3 && b[0] == (byte) 0xFF && b[1] == (byte) 0xD8) {
            return "JPEG, " + b.length + " bytes";
        }
        return b.length + " bytes";
    }

    /** A string in double quotes, HOME shown as ~, control characters escaped. */
    private String quote(String s) {
        if (s == null) {
            return "null";
        }
        String shown = !home.isEmpty() && s.startsWith(home + "/") ? "~" + s.substring(home.length()) : s;
        StringBuilder b = new StringBuilder("\"");
        for (char c : shown.toCharArray()) {
            if (c == '"' || c == '\\') {
                b.append('\\').append(c);
            } else if (c < 0x20 || c == 0x7F) {
                b.append(String.format("\\u%04X", (int) c));
            } else {
                b.append(c);
            }
        }
        return b.append('"').toString();
    }

    /** $XDG_CACHE_HOME/vostrel-demo, or ~/.cache/vostrel-demo. */
    private static Path defaultIconFolder() {
        String cache = System.getenv("XDG_CACHE_HOME");
        if (cache != null && cache.startsWith("/")) {
            return Path.of(cache, "vostrel-demo");
        }
        return Path.of(System.getProperty("user.home"), ".cache", "vostrel-demo");
    }
}
