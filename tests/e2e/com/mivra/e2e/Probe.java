/*
 * The probe: a small program that makes the calls of a script on the native
 * methods of one class (JNIWrapper by default) and prints what each gave.
 * JvmRun runs it in a child JVM; it can also be run by hand:
 *
 *   java -Xcheck:jni -Djava.library.path=DIR -cp vostrel-e2e.jar \
 *        com.mivra.e2e.Probe 'setCocoa true' 'isBundle "/tmp/x.app"'
 *
 * The calls come from the command line (one argument per call) or, without
 * arguments, from standard input, one per line, in the forms ProbeText reads.
 * Prefer standard input for non-ASCII text: the JVM decodes its command line
 * with the locale's encoding, standard input is read as UTF-8 (and escapes
 * are safest of all).
 *
 * Output, in printable ASCII:
 *   stdout  one record per call, "@@ N METHOD = VALUE" for an answer,
 *           "@@ N METHOD ! CLASS MESSAGE" for a throwable (the message quoted
 *           or null), "@@ N METHOD ? MESSAGE" for a line that is not a valid
 *           call; then "@@ end N" when every call has been made.
 *   stderr  "@@ call N METHOD" before a call and "@@ done N" after it, so that
 *           the library's NSLog lines (also on stderr) can be told apart by
 *           call. Call 0 is loading the class, i.e. the library.
 * Each line goes out in one write on the unbuffered descriptor, so lines from
 * the library and from the VM on the same descriptor never land inside it.
 * The class is given by the system property "probe.class". Methods are found
 * by name and number of parameters among the class's static methods; boolean,
 * int, long, String and String[] parameters are supported.
 */
package com.mivra.e2e;

import java.io.BufferedReader;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

public final class Probe {
    public static final String DEFAULT_CLASS = "com.mivra.platform.JNIWrapper";

    private static final FileOutputStream OUT = new FileOutputStream(FileDescriptor.out);
    private static final FileOutputStream ERR = new FileOutputStream(FileDescriptor.err);

    /** A script line that cannot be turned into a call. */
    private static final class ScriptError extends Exception {
        private static final long serialVersionUID = 1L;

        ScriptError(String message) {
            super(message);
        }
    }

    private Probe() {
    }

    public static void main(String[] args) throws IOException {
        List<String> lines = new ArrayList<>(List.of(args));
        if (args.length == 0) {
            BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
            for (String line; (line = in.readLine()) != null; ) {
                lines.add(line);
            }
        }
        String className = System.getProperty("probe.class", DEFAULT_CLASS);

        marker("@@ call 0 load");
        Class<?> target = null;
        try {
            target = Class.forName(className, true, Probe.class.getClassLoader());
            record(0, "load", "= void");
        } catch (Throwable t) {
            record(0, "load", thrown(t));
        }
        marker("@@ done 0");

        int n = 0;
        for (String line : lines) {
            ProbeText.CallLine call;
            try {
                call = ProbeText.parseCall(line);
            } catch (ProbeText.SyntaxError e) {
                record(++n, "-", "? " + ProbeText.quote(e.getMessage()));
                continue;
            }
            if (call == null) {
                continue;
            }
            if (!call.method().matches("[A-Za-z_$][A-Za-z0-9_$]*")) {
                record(++n, "-", "? " + ProbeText.quote("not a method name: " + call.method()));
                continue;
            }
            n++;
            marker("@@ call " + n + " " + call.method());
            String outcome;
            try {
                Class<?> cls = target != null ? target : Class.forName(className, true, Probe.class.getClassLoader());
                Method m = find(cls, call);
                Object[] values = convert(m, call);
                try {
                    Object result = m.invoke(null, values);
                    outcome = "= " + ProbeText.format(m.getReturnType() == void.class ? ProbeText.VOID : result);
                } catch (InvocationTargetException e) {
                    outcome = thrown(e.getCause());
                }
            } catch (ScriptError e) {
                outcome = "? " + ProbeText.quote(e.getMessage());
            } catch (Throwable t) {
                // Class loading failed again (the library did not load): report it as the call's outcome.
                outcome = thrown(t);
            }
            marker("@@ done " + n);
            record(n, call.method(), outcome);
        }
        write(OUT, "@@ end " + n);
    }

    private static Method find(Class<?> cls, ProbeText.CallLine call) throws ScriptError {
        Method found = null;
        for (Method m : cls.getDeclaredMethods()) {
            if (m.getName().equals(call.method()) && Modifier.isStatic(m.getModifiers())
                    && m.getParameterCount() == call.args().size()) {
                if (found != null) {
                    throw new ScriptError("more than one " + call.method() + " with " + call.args().size() + " parameters");
                }
                found = m;
            }
        }
        if (found == null) {
            throw new ScriptError(cls.getName() + " has no static " + call.method() + " with "
                    + call.args().size() + " parameters");
        }
        found.setAccessible(true);
        return found;
    }

    private static Object[] convert(Method m, ProbeText.CallLine call) throws ScriptError {
        Class<?>[] types = m.getParameterTypes();
        Object[] values = new Object[types.length];
        for (int i = 0; i < types.length; i++) {
            values[i] = convert(types[i], call.args().get(i), i + 1);
        }
        return values;
    }

    private static Object convert(Class<?> type, ProbeText.Arg arg, int position) throws ScriptError {
        String where = "argument " + position;
        if (type == String.class) {
            return string(arg, where);
        } else if (type == String[].class) {
            if (arg.kind() == ProbeText.Arg.Kind.NULL) {
                return null;
            }
            if (arg.kind() != ProbeText.Arg.Kind.ARRAY) {
                throw new ScriptError(where + ": a [list] or null was expected");
            }
            String[] a = new String[arg.elements().size()];
            for (int i = 0; i < a.length; i++) {
                a[i] = string(arg.elements().get(i), where + " element " + i);
            }
            return a;
        } else if (type == boolean.class) {
            if (arg.kind() == ProbeText.Arg.Kind.WORD && (arg.text().equals("true") || arg.text().equals("false"))) {
                return Boolean.valueOf(arg.text());
            }
            throw new ScriptError(where + ": true or false was expected");
        } else if (type == int.class || type == long.class) {
            try {
                if (arg.kind() == ProbeText.Arg.Kind.WORD) {
                    return type == int.class ? (Object) Integer.valueOf(arg.text()) : (Object) Long.valueOf(arg.text());
                }
            } catch (NumberFormatException e) {
                // reported below
            }
            throw new ScriptError(where + ": a number was expected");
        }
        throw new ScriptError(where + ": parameters of type " + type.getName() + " are not supported");
    }

    private static String string(ProbeText.Arg arg, String where) throws ScriptError {
        return switch (arg.kind()) {
            case NULL -> null;
            case QUOTED, WORD -> arg.text();
            case ARRAY -> throw new ScriptError(where + ": a string was expected, not a list");
        };
    }

    private static String thrown(Throwable t) {
        return "! " + t.getClass().getName() + " " + ProbeText.quote(t.getMessage());
    }

    private static void record(int n, String method, String outcome) {
        write(OUT, "@@ " + n + " " + method + " " + outcome);
    }

    private static void marker(String text) {
        write(ERR, text);
    }

    private static void write(FileOutputStream stream, String line) {
        try {
            stream.write((line + "\n").getBytes(StandardCharsets.US_ASCII));
        } catch (IOException e) {
            throw new IllegalStateException("cannot write probe output", e);
        }
    }
}
