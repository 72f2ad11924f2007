/*
 * The three application lookups (isBundle, getPathForApplication,
 * getLocalizedAppName) in the VM, on application folders the test builds:
 * their frames and log lines with isCocoa false and true, how names and
 * paths are matched, localized names, characters beyond the Basic
 * Multilingual Plane both ways, bad input, and many threads at once.
 */
package com.mivra.e2e;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;

class LookupTest {
    static final String NOT_LOADED = "NSApplicationLoad() was not successful :(";
    static final String EMOJI = "\uD83D\uDE00";  // U+1F600

    @TempDir
    Path root;
    Path apps;
    Path more;

    static Path app(Path folder, String name, boolean localized) throws IOException {
        return Bundles.app(folder, name, localized ? Bundles.LOCALIZED : "");
    }

    static String q(Object text) {
        return text == null ? "null" : ProbeText.quote(text.toString());
    }

    @BeforeEach
    void folders() throws IOException {
        apps = Files.createDirectories(root.resolve("Applications"));
        more = Files.createDirectories(root.resolve("More Apps"));
        Files.createDirectories(root.resolve("CoreServices"));
        Path mivra = app(apps, "Mivra", true);
        Bundles.strings(mivra, "de", "\"CFBundleDisplayName\" = \"Mivra (Deutsch)\";\n");
        Bundles.strings(mivra, "fr", "/* French */ CFBundleDisplayName = \"Mivra en fran\u00e7ais\";\n");
        app(more, "Mivra", false);
        app(more, "Other", false);
        app(apps, "mivra-lower", false);
        app(apps, EMOJI, false);
        Files.createDirectories(apps.resolve("Broken.app/Contents"));
        Files.writeString(apps.resolve("Broken.app/Contents/Info.plist"), "<plist><dict><key>half");
        Files.writeString(apps.resolve("File.app"), "a file where a bundle was expected");
    }

    JvmRun run(String... calls) {
        return JvmRun.of(calls).target(LookupScenario.class.getName()).applicationDirs(apps, more)
                .env("VOSTREL_CORESERVICES_DIR", root.resolve("CoreServices").toString());
    }

    /**
     * Runs the rows' calls (call, expected) after setCocoa true and checks
     * each answer: "true" and "false" stand for the booleans, anything else
     * for itself (null for null).
     */
    void assertAnswers(String[][] rows) {
        List<String> script = new ArrayList<>(List.of("setCocoa true"));
        for (String[] row : rows) script.add(row[0]);
        JvmRun.Result r = run(script.toArray(String[]::new)).run();
        List<Executable> checks = new ArrayList<>();
        for (int i = 0; i < rows.length; i++) {
            JvmRun.Call c = r.call(i + 2);
            Object want = "true".equals(rows[i][1]) ? Boolean.TRUE : "false".equals(rows[i][1]) ? Boolean.FALSE : rows[i][1];
            checks.add(() -> assertEquals(want, c.value(), c + r.describe()));
        }
        assertAll(checks);
    }

    @Test
    void framesWithAndWithoutCocoa() {
        String mivra = apps.resolve("Mivra.app").toString();
        // call, expected value, its lines after the readiness line
        Object[][] rows = {
            {"isBundle " + q(mivra), true, List.of()},
            {"isBundle " + q(root), false, List.of()},
            {"isBundle null", true, List.of()},  // 255: a failed borrowing reads as true
            {"getPathForApplication Mivra", mivra, List.of("entered getPathForApplication", "leaving getPathForApplication")},
            {"getPathForApplication Nobody", null, List.of("entered getPathForApplication", "leaving getPathForApplication")},
            {"getPathForApplication null", null, List.of("entered getPathForApplication", "out of memory!")},
            {"getLocalizedAppName " + q(mivra), "Mivra", List.of("entered getLocalizedAppName", "leaving getLocalizedAppName")},
            {"getLocalizedAppName null", null, List.of("entered getLocalizedAppName", "out of memory!")},
        };
        List<String> script = new ArrayList<>();
        for (boolean cocoa : new boolean[] {false, true}) {
            script.add("setCocoa " + cocoa);
            for (Object[] row : rows) script.add((String) row[0]);
        }
        JvmRun.Result r = run(script.toArray(String[]::new)).env("LANGUAGE", "en").run();
        List<Executable> checks = new ArrayList<>();
        int call = 1;
        for (boolean cocoa : new boolean[] {false, true}) {
            call++;  // setCocoa
            for (Object[] row : rows) {
                JvmRun.Call c = r.call(call++);
                List<Object> lines = new ArrayList<>();
                if (!cocoa) lines.add(NOT_LOADED);
                lines.addAll((List<?>) row[2]);
                checks.add(() -> assertEquals(row[1], c.value(), c + r.describe()));
                checks.add(() -> assertEquals(lines, new ArrayList<Object>(c.log()), c + r.describe()));
            }
        }
        assertAll(checks);
    }

    @Test
    void namesPathsAndLocalizedNames() {
        Path mivra = apps.resolve("Mivra.app");
        String[][] rows = {
            // call, expected
            {"getPathForApplication Mivra", mivra.toString()},          // the first folder wins
            {"getPathForApplication Mivra.app", mivra.toString()},
            {"getPathForApplication mivra", null},                     // names are case-sensitive
            {"getPathForApplication MIVRA.app", null},
            {"getPathForApplication Other", more.resolve("Other.app").toString()},
            {"getPathForApplication Broken", null},                    // a damaged Info.plist is no application
            {"getPathForApplication File", null},
            {"getPathForApplication " + q(EMOJI), apps.resolve(EMOJI + ".app").toString()},
            {"getLocalizedAppName " + q(apps.resolve(EMOJI + ".app")), EMOJI},
            {"isBundle " + q(apps.resolve(EMOJI + ".app")), "true"},
            {"getLocalizedAppName " + q(more.resolve("Mivra.app")), "Mivra"},  // not localized
            {"getLocalizedAppName " + q(apps.resolve("File.app")), "File.app"},
            {"getLocalizedAppName " + q(apps.resolve("Broken.app")), "Broken"},
            {"getLocalizedAppName " + q(root.resolve("nothing here")), "nothing here"},
        };
        assertAnswers(rows);
    }

    @Test
    void aLocalizedNamePerLanguage() {
        String mivra = q(apps.resolve("Mivra.app"));
        String[][] rows = {
            {"de", "Mivra (Deutsch)"}, {"de_AT", "Mivra (Deutsch)"}, {"fr:de", "Mivra en fran\u00e7ais"},
            {"ja:de", "Mivra (Deutsch)"}, {"en", "Mivra"}, {"ja", "Mivra"},
        };
        List<Executable> checks = new ArrayList<>();
        for (String[] row : rows) {
            JvmRun.Result r = run("setCocoa true", "getLocalizedAppName " + mivra).env("LANGUAGE", row[0]).run();
            checks.add(() -> assertEquals(row[1], r.call(2).value(), "LANGUAGE=" + row[0] + r.describe()));
        }
        assertAll(checks);
    }

    @Test
    void aBundleAddedWhileRunningIsFound() {
        JvmRun.Result r = run("setCocoa true", "getPathForApplication Late", "makeApp " + q(more) + " Late",
                "getPathForApplication Late", "isBundle " + q(more.resolve("Late.app"))).run();
        assertEquals(null, r.call(2).value(), r.describe());
        assertEquals(more.resolve("Late.app").toString(), r.call(4).value(), r.describe());
        assertEquals(true, r.call(5).value(), r.describe());
    }

    @Test
    void badInputGetsADefinedAnswer() {
        String big = "/" + "x".repeat(64 * 1024);
        String[][] rows = {
            // call, expected: the platform's answer, or null where the text has no standard form
            {"isBundle \"\"", "false"},
            {"getPathForApplication \"\"", null},
            {"getLocalizedAppName \"\"", null},
            {"isBundle " + q(big), "false"},
            {"getPathForApplication " + q(big.substring(1)), null},
            {"getLocalizedAppName " + q(big), big.substring(1)},
            {"getLocalizedAppName " + q(root + "/with space/and\nnewline " + EMOJI + ".app"), "and\nnewline " + EMOJI + ".app"},
            {"isBundle " + q(apps.resolve("File.app")), "false"},
            {"isBundle " + q(apps.resolve("Broken.app")), "true"},   // a package by its extension
            {"isBundle \"Mivra\\u0000.app\"", "false"},              // U+0000: no standard form
            {"getPathForApplication \"Mivra\\u0000\"", null},
            {"getPathForApplication \"Mivra\\uD83D\"", null},        // an unpaired surrogate
            {"getLocalizedAppName \"/tmp/\\uDE00\"", null},
        };
        assertAnswers(rows);
    }

    @Test
    void eightThreadsAtOnce() {
        JvmRun.Result r = run("setCocoa true", "concurrently " + q(more) + " Other 8 500").run();
        assertEquals("ok", r.call(2).value(), r.describe());
    }
}
