/*
 * The toolkit comes in with the first call that needs a window, not with
 * the library: after System.load and every method that needs no window,
 * neither the platform's toolkit module nor GTK is mapped into the VM. Without
 * a display that stays so even for the window calls (none can be shown);
 * under Xvfb (tag "display") bounceDock, and the readiness check of a host
 * that is not a Cocoa host (NSApplicationLoad), bring both in. Likewise GIO
 * and the MIME module come in with the first file whose name leaves its
 * type open (two types claim "x.m" alike), not with the library nor with
 * files their names type.
 */
package com.mivra.e2e;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.List;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

class ToolkitTest {
    static final String MODULE = "libvostrel-appkit-gtk.so";
    static final String GTK = "libgtk-3.so";
    static final String MIME = "libvostrel-launchservices-mime.so";
    static final String GIO = "libgio-2.0.so";

    static JvmRun run(String... calls) {
        // System Events, launched by the login item calls, quits soon after.
        return JvmRun.of(calls).target(ToolkitScenario.class.getName())
                .env("VOSTREL_SYSTEM_EVENTS_IDLE_EXIT", "5");
    }

    static List<Object> values(JvmRun.Result r, int... calls) {
        return java.util.Arrays.stream(calls).mapToObj(n -> r.call(n).value()).toList();
    }

    @Test
    void withoutDisplayNothingLoadsTheToolkit() {
        JvmRun.Result r = run(
                "mapped " + MODULE, "mapped " + GTK,      // 1, 2: the library is loaded
                "setCocoa true", "everyNonWindowMethod",  // 3, 4
                "mapped " + MODULE, "mapped " + GTK,      // 5, 6
                "setCocoa false", "everyNonWindowMethod", "bounceDock",  // 7-9: no display to load
                "mapped " + MODULE, "mapped " + GTK).run();              // 10, 11
        assertAll(
            () -> assertEquals(ProbeText.VOID, r.call(4).value(), r.describe()),
            () -> assertEquals(ProbeText.VOID, r.call(8).value(), r.describe()),
            () -> assertEquals(List.of(false, false, false, false, false, false), values(r, 1, 2, 5, 6, 10, 11),
                    r.describe()));
    }

    @Test
    void gioComesWithTheFirstNameThatLeavesTheTypeOpen() {
        JvmRun.Result r = run(
                "mapped " + MIME, "mapped " + GIO,        // 1, 2: the library is loaded
                "setCocoa true", "isBundle /",            // 3, 4: no file typed
                "mapped " + MIME, "mapped " + GIO,        // 5, 6
                "everyNonWindowMethod",                   // 7: getAppsForFile, getIcon of names that decide
                "mapped " + MIME, "mapped " + GIO,        // 8, 9
                "iconOfExtension m",                      // 10: Objective-C or MATLAB
                "mapped " + MIME, "mapped " + GIO).run(); // 11, 12
        assertEquals(List.of(false, false, false, false, false, false, true, true),
                values(r, 1, 2, 5, 6, 8, 9, 11, 12), r.describe());
    }

    @Tag("display")
    @Test
    void withDisplayTheFirstWindowCallLoadsIt() {
        JvmRun.Result attention = run(
                "setCocoa true", "everyNonWindowMethod",  // 1, 2
                "mapped " + MODULE, "mapped " + GTK,      // 3, 4
                "bounceDock",                             // 5
                "mapped " + MODULE, "mapped " + GTK).display().run();  // 6, 7
        JvmRun.Result readiness = run(
                "setCocoa false", "mapped " + GTK,        // 1, 2
                "isBundle /", "mapped " + GTK).display().run();  // 3, 4: NSApplicationLoad
        assertAll(
            () -> assertEquals(List.of(false, false, true, true), values(attention, 3, 4, 6, 7),
                    attention.describe()),
            () -> assertEquals(List.of(), attention.call(5).log(), attention.describe()),
            () -> assertEquals(List.of(false, true), values(readiness, 2, 4), readiness.describe()),
            () -> assertEquals(List.of(), readiness.call(3).log(), "the load succeeds" + readiness.describe()));
    }
}
