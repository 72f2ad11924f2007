/*
 * getAppsForFile in the VM: the applications that can open a file as viewer
 * or editor, as plain paths sorted by display name (case-sensitive, not
 * localized), with its frame, its log lines and its failures.
 */
package com.mivra.e2e;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Set;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class AppsForFileTest {
    static final String NOT_LOADED = "NSApplicationLoad() was not successful :(";

    @TempDir
    Path root;
    Path apps;
    Path copies;

    @BeforeEach
    void folders() throws IOException {
        apps = Files.createDirectories(root.resolve("Applications"));
        copies = Files.createDirectories(root.resolve("Copies"));
        // File names in one order, display names in another.
        Path aardvark = Bundles.app(apps, "Aardvark", Bundles.LOCALIZED + Bundles.claims("txt", "Editor"));
        Bundles.strings(aardvark, "en", "CFBundleDisplayName = \"Zebra Editor\";");
        Bundles.app(apps, "Mango", Bundles.claims("txt", "Viewer"));
        Bundles.app(copies, "Mango", Bundles.claims("txt", "Viewer"));
        Bundles.app(apps, "apple", Bundles.claims("txt", "Viewer"));
        Bundles.app(apps, "Banana", Bundles.claims("TXT", "Editor"));
        Bundles.app(apps, "ShellOnly", Bundles.claims("txt", "Shell"));
        Bundles.app(apps, "Images", Bundles.claims("png", "Viewer"));
        Files.writeString(root.resolve("notes.txt"), "text");
        // This machine's MIME database, none of its desktop entries.
        Files.createDirectories(root.resolve("share"));
        Files.createSymbolicLink(root.resolve("share/mime"), Path.of("/usr/share/mime"));
    }

    JvmRun run(String... calls) {
        return JvmRun.of(calls).applicationDirs(apps, copies).env("LANGUAGE", "en")
                .env("XDG_DATA_DIRS", root.resolve("share").toString())
                .env("VOSTREL_CORESERVICES_DIR", root.resolve("CoreServices").toString());
    }

    @Test
    void sortedByDisplayNameAsPlainPaths() {
        JvmRun.Result r = run("setCocoa true", "getAppsForFile " + ProbeText.quote(root.resolve("notes.txt").toString())).run();
        @SuppressWarnings("unchecked")
        List<String> paths = (List<String>) r.call(2).value();
        // Upper case sorts before lower case; the two Mangos may come either way.
        assertEquals(5, paths.size(), r.describe());
        assertEquals(apps.resolve("Banana.app").toString(), paths.get(0), r.describe());
        assertEquals(Set.of(apps.resolve("Mango.app").toString(), copies.resolve("Mango.app").toString()),
                Set.copyOf(paths.subList(1, 3)), r.describe());
        assertEquals(apps.resolve("Aardvark.app").toString(), paths.get(3), "placed by its display name" + r.describe());
        assertEquals(apps.resolve("apple.app").toString(), paths.get(4), r.describe());
        assertEquals(List.of("entered getAppsForFile", "leaving getAppsForFile"), r.call(2).log(), r.describe());
    }

    @Test
    void framesAndFailures() {
        String q = ProbeText.quote(root.resolve("unclaimed.xyz").toString());
        JvmRun.Result r = run("setCocoa false", "getAppsForFile " + q, "getAppsForFile null",
                "getAppsForFile \"/tmp/\\uD83D.txt\"", "getAppsForFile \"\"").run();
        assertAll(
            () -> assertEquals(List.of(), r.call(2).value(), "nobody claims it: an empty array" + r.describe()),
            () -> assertEquals(List.of(NOT_LOADED, "entered getAppsForFile", "leaving getAppsForFile"), r.call(2).log()),
            () -> assertEquals(null, r.call(3).value(), r.describe()),
            () -> assertEquals(List.of(NOT_LOADED, "entered getAppsForFile", "out of memory!"), r.call(3).log()),
            () -> assertEquals(null, r.call(4).value(), "an unpaired surrogate has no string" + r.describe()),
            () -> assertEquals(List.of(NOT_LOADED, "entered getAppsForFile", "url is NULL!!"), r.call(4).log()),
            () -> assertEquals(null, r.call(5).value(), "the empty path has no URL" + r.describe()),
            () -> assertEquals(List.of(NOT_LOADED, "entered getAppsForFile", "url is NULL!!"), r.call(5).log()));
    }

    @Test
    void manyApplicationsComeBackWhole() throws IOException {
        // More strings than the VM's local reference capacity: its notes are no failure.
        for (int i = 0; i < 60; i++) Bundles.app(copies, String.format("Reader%02d", i), Bundles.claims("txt", "Viewer"));
        JvmRun.Result r = run("setCocoa true", "getAppsForFile " + ProbeText.quote(root.resolve("notes.txt").toString())).run();
        @SuppressWarnings("unchecked")
        List<String> paths = (List<String>) r.call(2).value();
        assertEquals(65, paths.size(), r.describe());
        assertTrue(paths.contains(copies.resolve("Reader59.app").toString()), r.describe());
    }
}
