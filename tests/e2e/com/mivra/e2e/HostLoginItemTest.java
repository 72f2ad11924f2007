/*
 * The host application's login item in the VM: add, check and remove
 * through the shared file list and System Events over the real login item
 * store (the autostart folder), the entry that starts Mivra at login (run
 * as a session does, by GIO's launcher, and checked by
 * desktop-file-validate), the two matching rules, the frames' lines, and
 * the failures.
 */
package com.mivra.e2e;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class HostLoginItemTest {
    static final String NOT_LOADED = "NSApplicationLoad() was not successful :(";

    @TempDir
    Path root;
    Path apps;
    Path config;
    Path mivra;

    @BeforeEach
    void folders() throws IOException {
        apps = Files.createDirectories(root.resolve("Applications"));
        config = Files.createDirectories(root.resolve("config"));
        mivra = Bundles.app(apps, "Mivra", "");
    }

    JvmRun run(String... calls) {
        // System Events, launched by the first event, quits soon after.
        return JvmRun.of(calls).applicationDirs(apps).env("XDG_CONFIG_HOME", config.toString())
                .env("VOSTREL_SYSTEM_EVENTS_IDLE_EXIT", "5");
    }

    /** The login items of the store's old file, which the store moves into the autostart folder. */
    void store(String... paths) throws IOException {
        StringBuilder text = new StringBuilder("vostrel-login-items 1\n");
        for (String p : paths) text.append("0 ").append(p).append('\n');
        Files.createDirectories(config.resolve("vostrel"));
        Files.writeString(config.resolve("vostrel/login-items"), text, StandardCharsets.UTF_8);
    }

    /** The entries the store wrote, in their order. */
    List<Path> entries() throws IOException {
        Path autostart = config.resolve("autostart");
        if (!Files.isDirectory(autostart)) return List.of();
        try (var files = Files.list(autostart)) {
            return files.filter(f -> f.getFileName().toString().startsWith("vostrel-"))
                    .sorted(Comparator.comparingLong(f -> Long.parseLong(key(f, "X-Vostrel-Order"))))
                    .toList();
        }
    }

    static String key(Path entry, String key) {
        try {
            for (String line : Files.readAllLines(entry, StandardCharsets.UTF_8))
                if (line.startsWith(key + "=")) return line.substring(key.length() + 1);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return null;
    }

    /** The paths of the store's login items, in order. */
    List<String> storedPaths() throws IOException {
        List<String> paths = new ArrayList<>();
        for (Path e : entries()) paths.add(key(e, "X-Vostrel-Path"));
        return paths;
    }

    static String runTool(Path folder, String... command) throws IOException, InterruptedException {
        Process p = new ProcessBuilder(command).directory(folder.toFile()).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        return p.waitFor() + " " + out;
    }

    @Test
    void theAddedEntryStartsMivraAtLoginThroughASymlink() throws Exception {
        // Mivra.app in the application folder is a symbolic link to the bundle,
        // whose executable writes a marker when it starts.
        Path real = Files.createDirectories(root.resolve("Real Ünits"));
        Files.move(mivra, real.resolve("Mivra.app"));
        Path bundle = real.resolve("Mivra.app");
        Files.writeString(bundle.resolve("Contents/Info.plist"),
                Bundles.infoPlist("Mivra", "<key>CFBundleExecutable</key><string>Mivra Host</string>"));
        Path marker = root.resolve("started");
        Path executable = Files.createDirectories(bundle.resolve("Contents/MacOS")).resolve("Mivra Host");
        Files.writeString(executable, "#!/bin/sh\necho \"$0\" > '" + marker + "'\n");
        executable.toFile().setExecutable(true);
        Files.createSymbolicLink(mivra, bundle);

        JvmRun.Result added = run("setCocoa true", "addMivraLoginItem", "checkMivraLoginItem").run();
        assertEquals(true, added.call(3).value(), added.describe());
        List<Path> entries = entries();
        assertEquals(1, entries.size(), entries.toString());
        // The workspace answers with the bundle the link leads to.
        assertEquals(List.of(bundle.toString()), storedPaths(), "the path as the workspace gives it");
        assertEquals("0 ", runTool(root, "desktop-file-validate", entries.get(0).toString()));
        assertEquals("0 ", runTool(root, "gio", "launch", entries.get(0).toString()));
        for (int i = 0; i < 100 && !Files.exists(marker); i++) Thread.sleep(50);
        assertEquals(executable + "\n", Files.readString(marker), "the bundle's executable started");

        JvmRun.Result removed = run("setCocoa true", "removeMivraLoginItem", "checkMivraLoginItem").run();
        assertEquals(false, removed.call(3).value(), removed.describe());
        assertEquals(List.of(), entries(), "the entry is gone");
    }

    @Test
    void addCheckRemoveCheck() {
        JvmRun.Result r = run("setCocoa false", "checkMivraLoginItem", "addMivraLoginItem", "checkMivraLoginItem",
                "removeMivraLoginItem", "checkMivraLoginItem").run();
        assertAll(
            () -> assertEquals(false, r.call(2).value(), "an empty list" + r.describe()),
            () -> assertEquals(List.of(NOT_LOADED, "entered checkLoginItem", "leaving checkLoginItem"), r.call(2).log()),
            () -> assertEquals(List.of("addedd 'Mivra' to login items"), r.call(3).log(), "no readiness check in add"),
            () -> assertEquals(true, r.call(4).value(), r.describe()),
            () -> assertEquals(List.of("entered removeLoginItem", NOT_LOADED, "removing Mivra from Login Items",
                    "leaving removeLoginItem"), r.call(5).log(), "the entry line comes before the readiness line"),
            () -> assertEquals(false, r.call(6).value(), r.describe()));
    }

    @Test
    void systemEventsEndsWithTheRun() {
        // Launched detached by the first event and told never to quit by itself: the harness stops it.
        JvmRun.Result r = run("setCocoa false", "checkMivraLoginItem").env("VOSTREL_SYSTEM_EVENTS_IDLE_EXIT", "0").run();
        assertEquals(false, r.call(2).value(), "System Events answered" + r.describe());
        assertEquals(List.of(), JvmRun.processesStartedIn(r.sandbox()), "still running after the run");
    }

    @Test
    void removeComparesResolvedPathsAndSkipsWhatNoLongerResolves() throws IOException {
        String gone = root.resolve("Gone/Mivra.app").toString();
        store(mivra.toString(), gone, mivra + "/");
        run("setCocoa true", "checkMivraLoginItem").run();  // System Events moves the old file's items in
        assertEquals(List.of(mivra.toString(), gone, mivra + "/"), storedPaths());
        JvmRun.Result r = run("setCocoa true", "removeMivraLoginItem", "checkMivraLoginItem").run();
        assertEquals(List.of("entered removeLoginItem", "removing Mivra from Login Items",
                "removing Mivra from Login Items", "leaving removeLoginItem"), r.call(2).log(), r.describe());
        assertEquals(List.of(gone), storedPaths(), "the item that no longer resolves stays");
        assertEquals(false, r.call(3).value(), r.describe());
    }

    @Test
    void withoutMivraWithoutSystemEventsAndWithoutAStore() throws IOException {
        Files.delete(mivra.resolve("Contents/Info.plist"));
        Files.delete(mivra.resolve("Contents"));
        Files.delete(mivra);
        JvmRun.Result none = run("setCocoa true", "addMivraLoginItem", "removeMivraLoginItem", "checkMivraLoginItem").run();
        Bundles.app(apps, "Mivra", "");
        JvmRun.Result noSystemEvents = run("setCocoa true", "checkMivraLoginItem")
                .env("VOSTREL_CORESERVICES_DIR", Files.createDirectories(root.resolve("empty")).toString()).run();
        Path file = Files.writeString(root.resolve("not-a-folder"), "x");
        JvmRun.Result noStore = run("setCocoa true", "addMivraLoginItem").env("XDG_CONFIG_HOME", file.toString()).run();
        assertAll(
            () -> assertEquals(List.of(), none.call(2).log(), "nothing added" + none.describe()),
            () -> assertEquals(List.of("entered removeLoginItem", "leaving removeLoginItem"), none.call(3).log()),
            () -> assertEquals(false, none.call(4).value()),
            () -> assertEquals(List.of("entered checkLoginItem", "leaving checkLoginItem"), none.call(4).log()),
            () -> assertTrue(!Files.exists(config.resolve("autostart")), "no store was written"),
            () -> assertEquals(false, noSystemEvents.call(2).value(), noSystemEvents.describe()),
            () -> assertEquals(List.of("entered checkLoginItem", "leaving checkLoginItem"), noSystemEvents.call(2).log()),
            () -> assertEquals(List.of(), noStore.call(2).log(), "the store cannot be opened: nothing logged" + noStore.describe()));
    }

    @Test
    void twoWritersAtOnceLoseNothing() throws Exception {
        // Two hosts, each its own Mivra, one store: each adds and removes its
        // item again and again, and adds it once more at the end.
        Path otherApps = Files.createDirectories(root.resolve("Other"));
        Path other = Bundles.app(otherApps, "Mivra", "");
        List<String> script = new ArrayList<>(List.of("setCocoa true"));
        for (int i = 0; i < 15; i++) script.addAll(List.of("addMivraLoginItem", "removeMivraLoginItem"));
        script.add("addMivraLoginItem");
        String[] calls = script.toArray(String[]::new);
        CompletableFuture<JvmRun.Result> first = CompletableFuture.supplyAsync(() -> run(calls).run());
        CompletableFuture<JvmRun.Result> second = CompletableFuture.supplyAsync(
                () -> run(calls).applicationDirs(otherApps).run());
        first.get();
        second.get();
        List<String> paths = storedPaths();
        assertEquals(2, paths.size(), paths.toString());
        assertTrue(paths.contains(mivra.toString()), paths.toString());
        assertTrue(paths.contains(other.toString()), paths.toString());
    }
}
