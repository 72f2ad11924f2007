/*
 * The readiness check: a method that needs the toolkit and runs in a host
 * that has not said it is a Cocoa host calls NSApplicationLoad(), and when
 * that fails (no display) logs "NSApplicationLoad() was not successful :(",
 * once per call; after setCocoa(true) it no longer asks, after
 * setCocoa(false) it asks again; with a display the load succeeds and nothing
 * is logged. The logged text ends with a newline of its own, so the log must
 * not show an empty line after it.
 * Each row is one method with the check; a row skips itself while the library
 * does not export its method, and runs once it does.
 */
package com.mivra.e2e;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

class ReadinessTest {
    static final String NOT_LOADED = "NSApplicationLoad() was not successful :(";

    /** One call per method that checks readiness (add each such method as it lands). */
    static Stream<String> checkedCalls() {
        return Stream.of("isBundle \"/\"", "getPathForApplication Mivra", "getLocalizedAppName \"/\"");
    }

    @ParameterizedTest
    @MethodSource("checkedCalls")
    void withoutDisplayEachCallLogsUntilTheHostSaysCocoa(String call) {
        JvmRun.Result r = JvmRun.of("setCocoa false", call, call, "setCocoa true", call, "setCocoa false", call).run();
        assumeFalse(r.call(2).unsatisfied(), () -> r.call(2).method() + " is not built yet");

        // How often each call logs the line; what else a method logs is its own tests' business.
        List<Long> expected = List.of(0L, 1L, 1L, 0L, 0L, 0L, 1L);
        List<Long> logged = r.calls().subList(1, r.calls().size()).stream()
                .map(c -> c.log().stream().filter(NOT_LOADED::equals).count()).toList();
        List<Executable> checks = new ArrayList<>();
        checks.add(() -> assertEquals(expected, logged, r.describe()));
        for (JvmRun.Call c : r.calls()) {
            checks.add(() -> assertTrue(c.stray().isEmpty(), "call " + c.index() + " wrote stray lines" + r.describe()));
            for (JvmRun.LogLine line : c.logLines()) {
                checks.add(() -> assertEquals(r.pid(), line.pid(), "the log line names another process" + r.describe()));
            }
        }
        assertAll(checks);
    }

    @Tag("display")
    @ParameterizedTest
    @MethodSource("checkedCalls")
    void withDisplayNothingIsLogged(String call) {
        JvmRun.Result r = JvmRun.of("setCocoa false", call, call).display().run();
        assumeFalse(r.call(2).unsatisfied(), () -> r.call(2).method() + " is not built yet");
        assertAll(r.calls().stream().map(c -> () -> assertFalse(c.log().contains(NOT_LOADED),
                "call " + c.index() + r.describe())));
    }
}
