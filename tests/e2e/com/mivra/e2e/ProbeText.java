/*
 * The text forms the probe reads and writes, shared by the probe (in the child
 * JVM) and by JvmRun (reading its output), so that both sides agree by
 * construction.
 *
 * A call line is a method name and its arguments separated by spaces:
 *   null            the null reference
 *   "..."           a string, with escapes \\ \" \n \r \t, \\uXXXX (one UTF-16
 *                   unit, so an unpaired surrogate can be written) and
 *                   \\UXXXXXXXX (one code point, e.g. \\U0001F600)
 *   [a "b" null]    a String[] of such elements
 *   word            any other run of characters without spaces, quotes or
 *                   brackets: a bare string (a path, a name), true/false for a
 *                   boolean, a decimal number for an int
 * Lines that are empty or start with '#' are not calls.
 *
 * A value printed for a result is one of: void, null, true, false, a decimal
 * number, a string in the quoted form above, [v, v, ...] for an array of
 * strings, or "bytes N BASE64" for a byte[]. Strings are printed in printable
 * ASCII only: everything else is escaped, so the output is unambiguous and
 * independent of the child's locale (the child runs without LANG, where the
 * JVM's console encoding is ASCII).
 * Not covered: arrays of arrays, other element or parameter types.
 */
package com.mivra.e2e;

import java.util.ArrayList;
import java.util.Base64;
import java.util.List;

public final class ProbeText {
    /** The value of a call to a void method. */
    public static final Object VOID = new Object() {
        @Override
        public String toString() {
            return "void";
        }
    };

    /** A call line or a printed value that does not parse. */
    public static final class SyntaxError extends Exception {
        private static final long serialVersionUID = 1L;

        SyntaxError(String message, String text, int at) {
            super(message + " at column " + (at + 1) + " of: " + text);
        }
    }

    /** One argument as written: null, a quoted or bare string, or a list. */
    public record Arg(Kind kind, String text, List<Arg> elements) {
        public enum Kind { NULL, QUOTED, WORD, ARRAY }
    }

    /** A parsed call line. */
    public record CallLine(String method, List<Arg> args) {
    }

    private ProbeText() {
    }

    // ---- writing ----

    /** The quoted, ASCII-only form of a string (null gives "null"). */
    public static String quote(String s) {
        if (s == null) {
            return "null";
        }
        StringBuilder b = new StringBuilder(s.length() + 2).append('"');
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (Character.isHighSurrogate(c) && i + 1 < s.length() && Character.isLowSurrogate(s.charAt(i + 1))) {
                b.append(String.format("\\U%08X", Character.toCodePoint(c, s.charAt(i + 1))));
                i++;
            } else if (c == '\\' || c == '"') {
                b.append('\\').append(c);
            } else if (c == '\n') {
                b.append("\\n");
            } else if (c == '\r') {
                b.append("\\r");
            } else if (c == '\t') {
                b.append("\\t");
            } else if (c >= 0x20 && c < 0x7F) {
                b.append(c);
            } else {
                b.append(String.format("\\u%04X", (int) c));
            }
        }
        return b.append('"').toString();
    }

    /** The printed form of a result value, by its runtime type. */
    public static String format(Object value) {
        if (value == VOID) {
            return "void";
        } else if (value == null) {
            return "null";
        } else if (value instanceof String s) {
            return quote(s);
        } else if (value instanceof Boolean || value instanceof Integer || value instanceof Long) {
            return value.toString();
        } else if (value instanceof String[] a) {
            StringBuilder b = new StringBuilder("[");
            for (int i = 0; i < a.length; i++) {
                b.append(i == 0 ? "" : ", ").append(quote(a[i]));
            }
            return b.append(']').toString();
        } else if (value instanceof byte[] bytes) {
            return "bytes " + bytes.length + " " + Base64.getEncoder().encodeToString(bytes);
        }
        throw new IllegalArgumentException("no printed form for " + value.getClass().getName());
    }

    // ---- reading ----

    /** Parses a call line; null for a line that holds no call (empty or a comment). */
    public static CallLine parseCall(String line) throws SyntaxError {
        String trimmed = line.strip();
        if (trimmed.isEmpty() || trimmed.startsWith("#")) {
            return null;
        }
        Reader r = new Reader(trimmed);
        String method = r.word();
        if (method.isEmpty()) {
            throw r.error("a method name was expected");
        }
        List<Arg> args = new ArrayList<>();
        while (r.skipSpaces()) {
            args.add(r.arg(false));
        }
        return new CallLine(method, args);
    }

    /**
     * Parses a printed value: VOID, null, Boolean, Long, String, List of
     * String (for arrays) or byte[].
     */
    public static Object parseValue(String text) throws SyntaxError {
        String t = text.strip();
        if (t.equals("void")) {
            return VOID;
        } else if (t.equals("null")) {
            return null;
        } else if (t.equals("true") || t.equals("false")) {
            return Boolean.valueOf(t);
        } else if (t.matches("-?[0-9]+")) {
            return Long.valueOf(t);
        } else if (t.startsWith("bytes ")) {
            String[] parts = t.split(" ", -1);
            if (parts.length != 3) {
                throw new SyntaxError("bytes N BASE64 was expected", t, 0);
            }
            byte[] bytes = Base64.getDecoder().decode(parts[2]);
            if (bytes.length != Integer.parseInt(parts[1])) {
                throw new SyntaxError("byte count does not match the data", t, 6);
            }
            return bytes;
        }
        Reader r = new Reader(t);
        Object value;
        if (r.peek() == '[') {
            List<String> list = new ArrayList<>();
            r.pos++;
            r.skipSpaces();
            while (r.peek() != ']') {
                list.add(r.peek() == 'n' ? r.nullLiteral() : r.quoted());
                r.skipSpaces();
                if (r.peek() == ',') {
                    r.pos++;
                    r.skipSpaces();
                } else if (r.peek() != ']') {
                    throw r.error("',' or ']' was expected");
                }
            }
            r.pos++;
            value = list;
        } else {
            value = r.quoted();
        }
        if (r.skipSpaces()) {
            throw r.error("text after the value");
        }
        return value;
    }

    /** Parses one quoted string with its escapes. */
    public static String unquote(String text) throws SyntaxError {
        Reader r = new Reader(text.strip());
        String s = r.quoted();
        if (r.skipSpaces()) {
            throw r.error("text after the string");
        }
        return s;
    }

    private static final class Reader {
        final String text;
        int pos;

        Reader(String text) {
            this.text = text;
        }

        SyntaxError error(String message) {
            return new SyntaxError(message, text, pos);
        }

        int peek() {
            return pos < text.length() ? text.charAt(pos) : -1;
        }

        /** Skips spaces; true when something follows. */
        boolean skipSpaces() {
            while (pos < text.length() && Character.isWhitespace(text.charAt(pos))) {
                pos++;
            }
            return pos < text.length();
        }

        String word() {
            int start = pos;
            while (pos < text.length()) {
                char c = text.charAt(pos);
                if (Character.isWhitespace(c) || c == '"' || c == '[' || c == ']') {
                    break;
                }
                pos++;
            }
            return text.substring(start, pos);
        }

        String nullLiteral() throws SyntaxError {
            if (!text.startsWith("null", pos)) {
                throw error("a string or null was expected");
            }
            pos += 4;
            return null;
        }

        Arg arg(boolean inArray) throws SyntaxError {
            int c = peek();
            if (c == '"') {
                return new Arg(Arg.Kind.QUOTED, quoted(), null);
            } else if (c == '[') {
                if (inArray) {
                    throw error("arrays of arrays are not supported");
                }
                pos++;
                List<Arg> elements = new ArrayList<>();
                while (true) {
                    if (!skipSpaces()) {
                        throw error("']' was expected");
                    }
                    if (peek() == ']') {
                        pos++;
                        return new Arg(Arg.Kind.ARRAY, null, elements);
                    }
                    elements.add(arg(true));
                }
            } else if (c == ']') {
                throw error("']' without '['");
            }
            String w = word();
            return w.equals("null") ? new Arg(Arg.Kind.NULL, null, null) : new Arg(Arg.Kind.WORD, w, null);
        }

        String quoted() throws SyntaxError {
            if (peek() != '"') {
                throw error("'\"' was expected");
            }
            pos++;
            StringBuilder b = new StringBuilder();
            while (true) {
                if (pos >= text.length()) {
                    throw error("the string is not closed");
                }
                char c = text.charAt(pos++);
                if (c == '"') {
                    return b.toString();
                }
                if (c != '\\') {
                    b.append(c);
                    continue;
                }
                if (pos >= text.length()) {
                    throw error("the escape is not complete");
                }
                char e = text.charAt(pos++);
                switch (e) {
                    case '\\', '"' -> b.append(e);
                    case 'n' -> b.append('\n');
                    case 'r' -> b.append('\r');
                    case 't' -> b.append('\t');
                    case 'u' -> b.append((char) hex(4));
                    case 'U' -> {
                        int cp = hex(8);
                        if (!Character.isValidCodePoint(cp)) {
                            throw error("not a code point");
                        }
                        b.appendCodePoint(cp);
                    }
                    default -> throw error("unknown escape \\" + e);
                }
            }
        }

        int hex(int digits) throws SyntaxError {
            if (pos + digits > text.length()) {
                throw error(digits + " hex digits were expected");
            }
            String h = text.substring(pos, pos + digits);
            if (!h.matches("[0-9A-Fa-f]+")) {
                throw error(digits + " hex digits were expected");
            }
            pos += digits;
            return (int) Long.parseLong(h, 16);
        }
    }
}
