/*
 * executeScriptWithAdminRights with what its scenario needs inside the child
 * JVM: the probe's target for AdminScriptTest. The calls go straight to
 * JNIWrapper; children() lists this process's child processes, so that a
 * test sees whether a run left one behind (a zombie shows with state Z).
 */
package com.mivra.e2e;

import com.mivra.platform.JNIWrapper;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;

public final class AdminScenario {
    private AdminScenario() {
    }

    public static void setCocoa(boolean value) {
        JNIWrapper.setCocoa(value);
    }

    public static void executeScriptWithAdminRights(String script) {
        JNIWrapper.executeScriptWithAdminRights(script);
    }

    /** "PID STATE NAME" for each child process of this JVM. */
    public static String[] children() throws IOException {
        String self = Long.toString(ProcessHandle.current().pid());
        List<String> children = new ArrayList<>();
        try (Stream<Path> entries = Files.list(Path.of("/proc"))) {
            for (Path p : entries.filter(e -> e.getFileName().toString().matches("\\d+")).toList()) {
                String stat;
                try {
                    stat = Files.readString(p.resolve("stat"), StandardCharsets.ISO_8859_1);
                } catch (IOException gone) {
                    continue;
                }
                // pid (name) state ppid ...; the name may hold spaces and parentheses.
                int open = stat.indexOf('(');
                int close = stat.lastIndexOf(')');
                if (open < 0 || close < open) {
                    continue;
                }
                String[] rest = stat.substring(close + 2).split(" ");
                if (rest.length > 1 && rest[1].equals(self)) {
                    children.add(p.getFileName() + " " + rest[0] + " " + stat.substring(open + 1, close));
                }
            }
        }
        return children.toArray(String[]::new);
    }
}
