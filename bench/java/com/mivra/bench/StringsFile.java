package com.mivra.bench;

import java.nio.charset.StandardCharsets;
import java.util.HashMap;
import java.util.Map;

/**
 * The Java peer's reader of a bundle's InfoPlist.strings: old-style
 * {@code "key" = "value";} pairs with comments, unquoted words and
 * backslash escapes (\n, \t, \", \\, \Uxxxx, octal), in UTF-8 or in UTF-16
 * behind a byte order mark. Answers null for a text it cannot read whole.
 *
 * <p>Left out: the braced dictionary form and XML strings files.
 */
final class StringsFile {
    private final String s;
    private int at;

    private StringsFile(String text) {
        s = text;
    }

    static Map<String, String> parse(byte[] bytes) {
        String text;
        if (bytes.length >= 2 && (bytes[0] & 0xFF) == 0xFF && (bytes[1] & 0xFF) == 0xFE) {
            text = new String(bytes, 2, bytes.length - 2, StandardCharsets.UTF_16LE);
        } else if (bytes.length >= 2 && (bytes[0] & 0xFF) == 0xFE && (bytes[1] & 0xFF) == 0xFF) {
            text = new String(bytes, 2, bytes.length - 2, StandardCharsets.UTF_16BE);
        } else {
            int skip = bytes.length >= 3 && (bytes[0] & 0xFF) == 0xEF && (bytes[1] & 0xFF) == 0xBB
                && (bytes[2] & 0xFF) == 0xBF ? 3 : 0;
            text = new String(bytes, skip, bytes.length - skip, StandardCharsets.UTF_8);
        }
        return new StringsFile(text).entries();
    }

    private Map<String, String> entries() {
        Map<String, String> out = new HashMap<>();
        while (true) {
            skipSpace();
            if (at >= s.length()) return out;
            String key = word();
            skipSpace();
            String value = key;
            if (at < s.length() && s.charAt(at) == '=') {
                at++;
                skipSpace();
                value = word();
                skipSpace();
            }
            if (key == null || value == null || at >= s.length() || s.charAt(at) != ';') return null;
            at++;
            out.put(key, value);
        }
    }

    private void skipSpace() {
        while (at < s.length()) {
            char c = s.charAt(at);
            if (Character.isWhitespace(c)) {
                at++;
            } else if (s.startsWith("/*", at)) {
                int end = s.indexOf("*/", at + 2);
                at = end < 0 ? s.length() : end + 2;
            } else if (s.startsWith("//", at)) {
                int end = s.indexOf('\n', at);
                at = end < 0 ? s.length() : end + 1;
            } else {
                return;
            }
        }
    }

    private String word() {
        if (at >= s.length()) return null;
        if (s.charAt(at) != '"') {
            int start = at;
            while (at < s.length() && (Character.isLetterOrDigit(s.charAt(at)) || "_$+/:.-".indexOf(s.charAt(at)) >= 0))
                at++;
            return at > start ? s.substring(start, at) : null;
        }
        StringBuilder b = new StringBuilder();
        for (at++; at < s.length(); ) {
            char c = s.charAt(at++);
            if (c == '"') return b.toString();
            if (c != '\\') {
                b.append(c);
                continue;
            }
            if (at >= s.length()) return null;
            char e = s.charAt(at++);
            switch (e) {
                case 'n' -> b.append('\n');
                case 't' -> b.append('\t');
                case 'r' -> b.append('\r');
                case 'U', 'u' -> {
                    int end = at;
                    while (end < s.length() && end < at + 4 && Character.digit(s.charAt(end), 16) >= 0) end++;
                    if (end == at) return null;
                    b.append((char) Integer.parseInt(s.substring(at, end), 16));
                    at = end;
                }
                default -> {
                    if (e >= '0' && e <= '7') {
                        int end = at - 1;
                        while (end < s.length() && end < at + 2 && s.charAt(end) >= '0' && s.charAt(end) <= '7') end++;
                        b.appendCodePoint(Integer.parseInt(s.substring(at - 1, end), 8));
                        at = end;
                    } else {
                        b.append(e);
                    }
                }
            }
        }
        return null;
    }
}
