/*
 * libVostrel in the VM: it loads without a word, setCocoa answers and logs
 * nothing, and each entry point links exactly when the library exports it: a
 * method that is not there yet throws UnsatisfiedLinkError, and the VM goes on
 * to make the next call.
 * The calls used to try the links are ones without effects outside the
 * sandbox; bounceDock, chooseAppForFile, the login item methods and
 * executeScriptWithAdminRights are left to their own tests.
 */
package com.mivra.e2e;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

class LibraryTest {
    private static final String JNI_PREFIX = "Java_com_mivra_platform_JNIWrapper_";

    @Test
    void loadsAndSetCocoaLogsNothing() {
        JvmRun.Result r = JvmRun.of("setCocoa true", "setCocoa false", "setCocoa true").run();
        List<Executable> checks = new ArrayList<>();
        for (JvmRun.Call c : r.calls()) {
            checks.add(() -> assertEquals(ProbeText.VOID, c.value(), r.describe()));
            checks.add(() -> assertEquals(List.of(), c.log(), "call " + c.index() + " logged" + r.describe()));
            checks.add(() -> assertTrue(c.stray().isEmpty(), "call " + c.index() + " wrote stray lines" + r.describe()));
        }
        checks.add(() -> assertTrue(r.preamble().isEmpty(), "the VM wrote before the probe started" + r.describe()));
        assertAll(checks);
    }

    @Test
    void eachMethodLinksExactlyWhenTheLibraryExportsIt() throws Exception {
        Set<String> exported = exportedMethods();
        assertTrue(exported.contains("setCocoa"), "exported: " + exported);

        Map<String, String> calls = new LinkedHashMap<>();
        calls.put("isBundle", "isBundle \"/\"");
        calls.put("getPathForApplication", "getPathForApplication Mivra");
        calls.put("getLocalizedAppName", "getLocalizedAppName \"/\"");
        calls.put("getIcon", "getIcon \"/\" 32");
        calls.put("getLocale", "getLocale [en]");
        calls.put("getAppsForFile", "getAppsForFile \"/\"");
        JvmRun run = JvmRun.of();
        for (String line : calls.values()) {
            // After each call, one that certainly links: an UnsatisfiedLinkError must leave the VM usable.
            run.call(line, "setCocoa false");
        }
        JvmRun.Result r = run.run();

        List<Executable> checks = new ArrayList<>();
        int n = 1;
        for (String method : calls.keySet()) {
            JvmRun.Call call = r.call(n);
            JvmRun.Call next = r.call(n + 1);
            checks.add(() -> assertEquals(!exported.contains(method), call.unsatisfied(),
                    method + (exported.contains(method) ? " is exported" : " is not exported") + " but gave "
                            + call.raw() + r.describe()));
            checks.add(() -> assertTrue(next.answered(), "after " + method + ": " + next.raw() + r.describe()));
            n += 2;
        }
        assertAll(checks);
    }

    /** The JNIWrapper methods libVostrel.so exports, from its dynamic symbol table. */
    static Set<String> exportedMethods() throws IOException, InterruptedException {
        Path library = Path.of(System.getProperty(JvmRun.LIBRARY_DIR), "libVostrel.so");
        Process nm = new ProcessBuilder("nm", "-D", "--defined-only", library.toString())
                .redirectErrorStream(true).start();
        String out = new String(nm.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(nm.waitFor(60, TimeUnit.SECONDS) && nm.exitValue() == 0, "nm failed: " + out);
        Set<String> methods = new TreeSet<>();
        for (String line : out.split("\n")) {
            String[] fields = line.strip().split("\\s+");
            String symbol = fields[fields.length - 1];
            if (symbol.startsWith(JNI_PREFIX)) {
                // A long JNI name carries the signature after "__"; the methods have no '_' of their own.
                String name = symbol.substring(JNI_PREFIX.length());
                int signature = name.indexOf("__");
                methods.add(signature < 0 ? name : name.substring(0, signature));
            }
        }
        return methods;
    }
}
