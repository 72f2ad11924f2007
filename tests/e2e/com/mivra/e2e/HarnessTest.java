/*
 * The harness itself, on a fixture library that misbehaves on purpose
 * (fixture/Misbehaving): what a script says arrives in the VM exactly and
 * comes back printed exactly; log lines are sorted into the calls that wrote
 * them; the VM's notes that are not ours pass; and a JNI warning, a crash, a
 * hang, stray output on stdout or a script the probe cannot run each fail the
 * run. If these break, every other end-to-end test could pass for nothing.
 */
package com.mivra.e2e;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.mivra.e2e.fixture.Misbehaving;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.opentest4j.AssertionFailedError;

class HarnessTest {
    static JvmRun fixture(String... calls) {
        return JvmRun.of(calls).target(Misbehaving.class.getName())
                .systemProperty("e2e.fixture.library", System.getProperty("e2e.fixture.library"));
    }

    /** As Misbehaving.units, here: touching that class would load the fixture library into this VM. */
    static String units(String s) {
        return s == null ? null : String.join(" ", s.chars().mapToObj(c -> String.format("%04X", c)).toList());
    }

    @Test
    void argumentsArriveAndAnswersComeBackExactly() {
        // argument as written in a script -> the UTF-16 units the method receives (null: the null reference)
        String[][] table = {
            {"null", null},
            {"\"\"", ""},
            {"\"null\"", "006E 0075 006C 006C"},
            {"/a.app", "002F 0061 002E 0061 0070 0070"},
            {"\"a b\\\"\\\\\"", "0061 0020 0062 0022 005C"},
            {"\"\\n\\r\\t\"", "000A 000D 0009"},
            {"\"\\u00E9\\u4E2D\"", "00E9 4E2D"},
            {"\"\\U0001F600\"", "D83D DE00"},
            {"\"\\uD800x\"", "D800 0078"},
            {"\"\\u0000\"", "0000"},
        };
        JvmRun run = fixture();
        for (String[] row : table) {
            run.call("units " + row[0], "echo " + row[0]);
        }
        run.call("echoArray [a \"b c\" null \"\\U0001F600\"]", "echoArray []", "echoArray null");
        JvmRun.Result r = run.run();

        List<Executable> checks = new ArrayList<>();
        for (int i = 0; i < table.length; i++) {
            String[] row = table[i];
            JvmRun.Call units = r.call(2 * i + 1);
            JvmRun.Call echo = r.call(2 * i + 2);
            checks.add(() -> assertEquals(row[1], units.value(), row[0] + r.describe()));
            checks.add(() -> assertEquals(row[1], units((String) echo.value()), row[0] + r.describe()));
        }
        int n = 2 * table.length;
        checks.add(() -> assertEquals(Arrays.asList("a", "b c", null, "\uD83D\uDE00"), r.call(n + 1).value()));
        checks.add(() -> assertEquals(List.of(), r.call(n + 2).value()));
        checks.add(() -> assertEquals(null, r.call(n + 3).value()));
        assertAll(checks);
    }

    @Test
    void logLinesBelongToTheCallThatWroteThem() {
        JvmRun.Result r = fixture("log one null", "log \"two\\n\" three", "echo quiet", "log \"four\\nfive\" null").run();
        assertAll(
            () -> assertEquals(List.of(), r.load().log(), r.describe()),
            () -> assertEquals(List.of("one"), r.call(1).log(), r.describe()),
            // A text that ends with a newline gets no second one: no empty stray line follows.
            () -> assertEquals(List.of("two", "three"), r.call(2).log(), r.describe()),
            () -> assertTrue(r.call(2).stray().isEmpty(), r.describe()),
            () -> assertEquals(List.of(), r.call(3).log(), r.describe()),
            () -> assertEquals(List.of("four"), r.call(4).log(), r.describe()),
            () -> assertEquals(List.of("five"), r.call(4).stray(), r.describe()),
            () -> assertEquals(r.pid(), r.call(1).logLines().get(0).pid(), r.describe()));
    }

    @Test
    void notesTheVmMakesForReasonsNotOursPass() {
        JvmRun.Result r = fixture("ignoreSigpipe", "waitForOwnOutput \"Consider using jsig library.\"",
                "manyLocalRefs 100", "echo after").run();
        assertAll(
            () -> assertTrue(r.stdout().contains("Warning: SIGPIPE handler modified!"), r.describe()),
            () -> assertTrue(r.stdout().contains("WARNING: JNI local refs: "), r.describe()),
            () -> assertEquals(Collections.nCopies(100, "element"), r.call(3).value(), r.describe()),
            () -> assertEquals("after", r.call(4).value(), r.describe()));
    }

    // A JNI warning of the JDK's own native code (AWT's, seen under Xvfb) is
    // not the library's; one of any other native method is.
    @Test
    void onlyJniWarningsOfNativeMethodsNotTheJdksCount() {
        String from = "WARNING in native method: JNI call made without checking exceptions when required to";
        List<String> kept = new ArrayList<>();
        JvmRun.keepUnlessTheJdks(new ArrayList<>(List.of(from,
                "\tat sun.awt.X11.XlibWrapper.XSync(java.desktop@17.0.15/Native Method)",
                "\tat sun.awt.X11.XToolkit.XSync(java.desktop@17.0.15/XToolkit.java:1317)")), kept);
        assertEquals(List.of(), kept);
        List<String> ours = List.of(from, "\tat com.mivra.platform.JNIWrapper.getIcon(Native Method)",
                "\tat sun.awt.X11.XToolkit.run(java.desktop@17.0.15/XToolkit.java:647)");
        JvmRun.keepUnlessTheJdks(new ArrayList<>(ours), kept);
        assertEquals(ours, kept);
    }

    static Stream<Arguments> faults() {
        return Stream.of(
            Arguments.of("callWithExceptionPending", "JNI call made with exception pending"),
            Arguments.of("crash 0", "the VM crashed; "),
            Arguments.of("stdout \"hello\"", "unexpected lines on stdout"),
            Arguments.of("hang", "did not finish within"),
            Arguments.of("echo \"unclosed", "the probe could not make call 1"),
            Arguments.of("noSuchMethod", "the probe could not make call 1"));
    }

    @ParameterizedTest
    @MethodSource("faults")
    void faultsFailTheRun(String call, String reported) {
        JvmRun run = fixture(call, "echo next").timeout(Duration.ofSeconds(5));
        AssertionFailedError e = assertThrows(AssertionFailedError.class, run::run);
        assertTrue(e.getMessage().contains(reported), e.getMessage());
    }
}
