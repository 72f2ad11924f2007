/*
 * bounceDock in the VM. Without a display: it returns, and the readiness
 * check logs its line while the host is not a Cocoa host. Under Xvfb (tag
 * "display") with an AWT frame shown by the child JVM: the frame's WM_HINTS
 * carries the urgency flag after bounceDock, the flag clears when the frame
 * is activated, and a request made while the frame is active shows nothing.
 */
package com.mivra.e2e;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.time.Duration;
import java.util.List;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

class AttentionTest {
    static final String NOT_LOADED = "NSApplicationLoad() was not successful :(";

    @Test
    void withoutDisplayItReturnsAndShowsNothing() {
        JvmRun.Result r = JvmRun.of("setCocoa false", "bounceDock", "bounceDock", "setCocoa true", "bounceDock").run();
        assumeFalse(r.call(2).unsatisfied(), "bounceDock is not built yet");
        assertAll(
            () -> assertEquals(ProbeText.VOID, r.call(2).value(), r.describe()),
            () -> assertEquals(List.of(NOT_LOADED), r.call(2).log()),
            () -> assertEquals(List.of(NOT_LOADED), r.call(3).log(), "tried again at each call"),
            () -> assertEquals(ProbeText.VOID, r.call(5).value()),
            () -> assertEquals(List.of(), r.call(5).log(), "a Cocoa host: no readiness line, no other line"),
            () -> assertTrue(r.calls().stream().allMatch(c -> c.stray().isEmpty()), r.describe()));
    }

    @Tag("display")
    @Test
    void theFrameAsksForAttentionUntilActivated() {
        JvmRun.Result r = JvmRun.of(
                "setCocoa false",
                "bounceDock",                         // 2: no window yet: nothing to mark
                "showFrame \"Mivra attention\"",       // 3
                "focusRoot",                          // 4
                "urgent",                             // 5
                "bounceDock",                         // 6
                "urgent",                             // 7
                "urgentAfterActivating",              // 8
                "bounceDock",                         // 9: active now
                "urgent",                             // 10
                "focusRoot",                          // 11
                "bounceDock",                         // 12
                "urgent",                             // 13
                "disposeFrame")
            .target(AttentionScenario.class.getName()).display().timeout(Duration.ofSeconds(120))
            .run();
        assumeFalse(r.call(2).unsatisfied(), "bounceDock is not built yet");
        assertAll(
            () -> assertEquals(ProbeText.VOID, r.call(2).value(), r.describe()),
            () -> assertEquals(List.of(), r.call(2).log(), "the display loads: no readiness line"),
            () -> assertEquals(false, r.call(5).value(), "not urgent before" + r.describe()),
            () -> assertEquals(true, r.call(7).value(), "urgent after bounceDock" + r.describe()),
            () -> assertEquals(false, r.call(8).value(), "cleared by activation" + r.describe()),
            () -> assertEquals(false, r.call(10).value(), "an active application is not marked" + r.describe()),
            () -> assertEquals(true, r.call(13).value(), "inactive again: marked again" + r.describe()),
            () -> assertTrue(r.calls().stream().allMatch(c -> c.log().isEmpty()), "nothing logged" + r.describe()));
    }
}
