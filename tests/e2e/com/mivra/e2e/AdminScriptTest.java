/*
 * executeScriptWithAdminRights in the VM, run by a throw-away administrator
 * with a scripted askpass (AdminUser): the command's output on the child's
 * standard output byte for byte (every byte value and more than 128 bytes,
 * none at all), the command line reaching the shell as one argument, run as
 * root, the right destroyed at the end of every call (each call asks again),
 * no child process left behind; a cancel and a refusal with their log lines,
 * the execution attempted all the same and refused; root asked nothing; and
 * the password in no log line, no output and no file.
 * The child JVM runs as the user (sudo keeps its credential for the process
 * that spawns it, and root needs no password), so these tests need root and
 * skip themselves otherwise.
 */
package com.mivra.e2e;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

class AdminScriptTest {
    static final String NOT_LOADED = "NSApplicationLoad() was not successful :(";

    static AdminUser admin;

    @BeforeAll
    static void makeAdministrator() throws Exception {
        assumeTrue(AdminUser.runningAsRoot(),
                "the administrator tests make a throw-away user with a sudo rule, which needs root");
        admin = AdminUser.make();
    }

    @AfterAll
    static void removeAdministrator() throws Exception {
        if (admin != null) {
            admin.close();
        }
    }

    static String q(String text) {
        return ProbeText.quote(text);
    }

    /** A run as the administrator, the scripted askpass answering from the queue. */
    JvmRun asAdmin(String answers, String... calls) throws IOException {
        Path queue = admin.write("answers", answers);
        Path asked = admin.write("asked", "");
        JvmRun run = JvmRun.of(calls).target(AdminScenario.class.getName()).runAs(admin.name, admin.name)
                .callsWriteStdout();
        for (String[] variable : admin.askpassEnvironment(queue, asked)) {
            run.env(variable[0], variable[1]);
        }
        return run;
    }

    List<String> asked() throws IOException {
        return Files.readAllLines(admin.home.resolve("asked"));
    }

    /** The password is in no log line, no output and no file of the fixture's. */
    void passwordWentNowhere(JvmRun.Result r) throws IOException {
        assertFalse(r.stderr().contains(admin.password), "the password is on stderr" + r.describe());
        assertFalse(new String(r.stdoutBytes(), StandardCharsets.ISO_8859_1).contains(admin.password),
                "the password is on stdout" + r.describe());
        assertEquals(List.of(), admin.filesHoldingThePassword());
    }

    @Test
    void outputByteForByteAsRootAndNothingLeftBehind() throws IOException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        for (int round = 0; round < 2; round++) {
            for (int b = 0; b < 256; b++) {
                bytes.write(b);
            }
        }
        Path file = admin.write("bytes", "");
        Files.write(file, bytes.toByteArray());
        String shellLine = "for a in \"x y\" 'q;r'; do printf '[%s]' \"$a\"; done; echo; id -u";
        JvmRun.Result r = asAdmin("right\nright\nright\n",
                "setCocoa true",
                "executeScriptWithAdminRights " + q("cat '" + file + "'"),
                "children",
                "executeScriptWithAdminRights true",
                "children",
                "executeScriptWithAdminRights " + q(shellLine),
                "children").run();
        List<Executable> checks = new ArrayList<>();
        checks.add(() -> assertArrayEquals(bytes.toByteArray(), r.call(2).output(),
                "every byte value, more than 128 bytes" + r.describe()));
        checks.add(() -> assertArrayEquals(new byte[0], r.call(4).output(), "no output at all" + r.describe()));
        checks.add(() -> assertEquals("[x y][q;r]\n0\n", new String(r.call(6).output(), StandardCharsets.UTF_8),
                "the shell reads the command line, as root" + r.describe()));
        for (int call : new int[] {2, 4, 6}) {
            checks.add(() -> assertEquals(ProbeText.VOID, r.call(call).value(), r.describe()));
            checks.add(() -> assertEquals(List.of(), r.call(call).log(), "a successful run logs nothing" + r.describe()));
            checks.add(() -> assertEquals(List.of(), r.call(call + 1).value(), "child processes left" + r.describe()));
        }
        // Every call destroyed its right: each one asked again.
        checks.add(() -> assertEquals(3, asked().size(), asked() + r.describe()));
        checks.add(() -> assertTrue(asked().get(0).startsWith("java|"), "the asking application: " + asked()));
        checks.add(() -> passwordWentNowhere(r));
        assertAll(checks);
    }

    @Test
    void cancelAndRefusalAreLoggedAndTheExecutionIsAttemptedAllTheSame() throws IOException {
        Path marker = admin.home.resolve("ran");
        String touch = q("touch '" + marker + "'");
        JvmRun.Result r = asAdmin("cancel\nwrong\nwrong\nwrong\ncancel\n",
                "setCocoa true",
                "executeScriptWithAdminRights " + touch,
                "executeScriptWithAdminRights " + touch,
                "setCocoa false",
                "executeScriptWithAdminRights " + touch,
                "children").run();
        assertAll(
            () -> assertEquals(List.of("Copy Rights Unsuccessful: -60006", "Error: -60005"), r.call(2).log(),
                    "cancelled" + r.describe()),
            () -> assertArrayEquals(new byte[0], r.call(2).output(), r.describe()),
            () -> assertEquals(List.of("Copy Rights Unsuccessful: -60005", "Error: -60005"), r.call(3).log(),
                    "refused: sudo asked three times" + r.describe()),
            () -> assertArrayEquals(new byte[0], r.call(3).output(), r.describe()),
            () -> assertEquals(List.of(NOT_LOADED, "Copy Rights Unsuccessful: -60006", "Error: -60005"),
                    r.call(5).log(), "the readiness line comes first" + r.describe()),
            () -> assertEquals(List.of(), r.call(6).value(), r.describe()),
            () -> assertFalse(Files.exists(marker), "the command ran without the right"),
            () -> assertEquals(5, asked().size(), asked().toString()),
            () -> passwordWentNowhere(r));
    }

    @Test
    void rootIsAskedNothing() throws IOException {
        Path queue = admin.write("answers", "");
        Path asked = admin.write("asked", "");
        JvmRun run = JvmRun.of("setCocoa true", "executeScriptWithAdminRights " + q("id -u"), "children")
                .target(AdminScenario.class.getName()).callsWriteStdout();
        for (String[] variable : admin.askpassEnvironment(queue, asked)) {
            run.env(variable[0], variable[1]);
        }
        JvmRun.Result r = run.run();
        assertAll(
            () -> assertEquals("0\n", new String(r.call(2).output(), StandardCharsets.UTF_8), r.describe()),
            () -> assertEquals(List.of(), r.call(2).log(), r.describe()),
            () -> assertEquals(List.of(), r.call(3).value(), r.describe()),
            () -> assertEquals(List.of(), Files.readAllLines(asked)));
    }
}
