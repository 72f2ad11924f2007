/*
 * The Linux desktop's applications in the VM: desktop entries of a fixture
 * XDG_DATA_DIRS beside a bundle, through the lookups (isBundle,
 * getPathForApplication by ID, Name, translated Name and program,
 * getLocalizedAppName) and getAppsForFile, which lists entries and bundles
 * together in display-name order.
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

class DesktopEntriesTest {
    @TempDir
    Path root;
    Path apps;
    Path share;
    Path zeta;
    Path editor;
    Path images;

    static String entry(String name, String exec, String more) {
        return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + more;
    }

    @BeforeEach
    void folders() throws IOException {
        apps = Files.createDirectories(root.resolve("Applications"));
        Bundles.app(apps, "Banana", Bundles.claims("txt", "Editor"));
        share = Files.createDirectories(root.resolve("share/applications")).getParent();
        Files.createSymbolicLink(share.resolve("mime"), Path.of("/usr/share/mime"));
        zeta = share.resolve("applications/org.example.Zeta.desktop");
        Files.writeString(zeta, entry("Alpha Viewer", "sh -c true %f",
                "Name[de]=Zeta Betrachter\nMimeType=text/plain;\n"));
        editor = Files.createDirectories(share.resolve("applications/sub")).resolve("editor.desktop");
        Files.writeString(editor, entry("Mid Editor", "true %F", "MimeType=text/x-csrc;text/plain;\n"));
        images = share.resolve("applications/images.desktop");
        Files.writeString(images, entry("Images", "true", "MimeType=image/png;\n"));
        Files.writeString(root.resolve("notes.txt"), "text");
    }

    JvmRun run(String... calls) {
        return JvmRun.of(calls).applicationDirs(apps).env("LANGUAGE", "de")
                .env("XDG_DATA_DIRS", share.toString())
                .env("VOSTREL_CORESERVICES_DIR", root.resolve("CoreServices").toString());
    }

    @Test
    void lookupsAndAppsForFile() {
        String[][] rows = {
            {"getPathForApplication org.example.Zeta", zeta.toString()},
            {"getPathForApplication sub-editor", editor.toString()},
            {"getPathForApplication \"Alpha Viewer\"", zeta.toString()},
            {"getPathForApplication \"Zeta Betrachter\"", zeta.toString()},
            {"getPathForApplication sh", zeta.toString()},
            {"getPathForApplication Banana", apps.resolve("Banana.app").toString()},
            {"getPathForApplication org.example.zeta", null},
            {"getLocalizedAppName " + ProbeText.quote(zeta.toString()), "Zeta Betrachter"},
            {"getLocalizedAppName " + ProbeText.quote(editor.toString()), "Mid Editor"},
            {"isBundle " + ProbeText.quote(zeta.toString()), "false"},
        };
        List<String> script = new ArrayList<>(List.of("setCocoa true"));
        for (String[] row : rows) script.add(row[0]);
        script.add("getAppsForFile " + ProbeText.quote(root.resolve("notes.txt").toString()));
        script.add("getAppsForFile " + ProbeText.quote(root.resolve("main.c").toString()));
        JvmRun.Result r = run(script.toArray(String[]::new)).run();
        List<Executable> checks = new ArrayList<>();
        for (int i = 0; i < rows.length; i++) {
            JvmRun.Call c = r.call(i + 2);
            Object want = "false".equals(rows[i][1]) ? Boolean.FALSE : rows[i][1];
            checks.add(() -> assertEquals(want, c.value(), c + r.describe()));
        }
        // By display name: Banana, Mid Editor, Zeta Betrachter.
        checks.add(() -> assertEquals(List.of(apps.resolve("Banana.app").toString(), editor.toString(), zeta.toString()),
                r.call(rows.length + 2).value(), r.describe()));
        // A C file is a text/plain: the entries claim it, the bundle (by extension) does not.
        checks.add(() -> assertEquals(List.of(editor.toString(), zeta.toString()), r.call(rows.length + 3).value(),
                r.describe()));
        assertAll(checks);
    }
}
