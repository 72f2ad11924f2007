/*
 * getLocale in the VM under the language settings a user has: LANGUAGE
 * lists, LANG alone, C and nothing set; regional and script fallbacks, old
 * localization names, no match (the first entry offered, so the order of
 * the array shows), one entry, characters beyond ASCII kept exactly; and the
 * inputs with nothing usable, which must only return.
 */
package com.mivra.e2e;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

class LocaleTest {
    static final String NOT_LOADED = "NSApplicationLoad() was not successful :(";

    /** One run's language settings (null: unset) and its rows: offered list, expected answer. */
    record Setting(String language, String lang, List<String[]> rows) {
    }

    static String[] row(String expected, String... offered) {
        String[] r = new String[offered.length + 1];
        r[0] = expected;
        System.arraycopy(offered, 0, r, 1, offered.length);
        return r;
    }

    static String list(String[] row) {
        List<String> items = new ArrayList<>();
        for (int i = 1; i < row.length; i++) items.add(ProbeText.quote(row[i]));
        return "[" + String.join(" ", items) + "]";
    }

    @Test
    void theUsersLanguagesPickTheLocalization() {
        List<Setting> settings = List.of(
            new Setting("fr:de", null, List.of(
                row("fr", "en", "de", "fr"),
                row("de", "en", "de"),           // the second language when the first is not offered
                row("en", "en", "ja"))),         // nothing matches: the first entry
            new Setting("de_CH", null, List.of(
                row("de", "en", "de", "fr"),     // regional fallback
                row("de_CH", "de", "de_CH"),     // the exact region before the language
                row("German", "English", "German"))),
            new Setting("pt_BR:en", null, List.of(
                row("pt", "en", "pt"),
                row("pt_BR", "pt_PT", "pt_BR", "en"))),
            new Setting("zh_TW", null, List.of(
                row("zh-Hant", "en", "zh-Hans", "zh-Hant"),   // script fallback
                row("zh_Hant", "zh_Hans", "zh_Hant"))),
            new Setting(null, "de_DE.UTF-8", List.of(
                row("de", "en", "de"),
                row("fr", "fr", "en"))),         // LANG=de: neither matches, the first
            new Setting(null, "C", List.of(
                row("en", "de", "en"),
                row("English", "German", "English"),
                row("de", "de", "fr"))),
            new Setting(null, null, List.of(
                row("en", "de", "en"),
                row("fr", "fr", "de"))),
            new Setting("ja", "de_DE.UTF-8", List.of(
                row("fr", "fr", "de"),           // LANGUAGE wins over LANG; no match: the first
                row("de", "de", "fr"),           // ...so the array's order decides
                row("only", "only"),             // one entry, no language tag at all
                row("\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac", "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac", "en"),
                row("\uD83D\uDE00", "\uD83D\uDE00"))));

        List<Executable> checks = new ArrayList<>();
        for (Setting s : settings) {
            List<String> script = new ArrayList<>(List.of("setCocoa true"));
            for (String[] r : s.rows()) script.add("getLocale " + list(r));
            JvmRun run = JvmRun.of(script.toArray(String[]::new));
            run.env("LANGUAGE", s.language()).env("LANG", s.lang());
            JvmRun.Result result = run.run();
            assumeFalse(result.call(2).unsatisfied(), "getLocale is not built yet");
            for (int i = 0; i < s.rows().size(); i++) {
                String[] r = s.rows().get(i);
                JvmRun.Call c = result.call(i + 2);
                String where = "LANGUAGE=" + s.language() + " LANG=" + s.lang() + " " + list(r);
                checks.add(() -> assertEquals(r[0], c.value(), where + result.describe()));
                checks.add(() -> assertEquals(List.of(), c.log(), where + ": getLocale logs nothing"));
            }
        }
        assertAll(checks);
    }

    @Test
    void nothingUsableOnlyReturns() {
        // What comes back is left open; the VM must go on, and the next call work.
        Map<String, String> calls = new LinkedHashMap<>();
        calls.put("getLocale []", "an empty array");
        calls.put("getLocale null", "a null array");
        calls.put("getLocale [null]", "a null element");
        calls.put("getLocale [\"\\uD83D\"]", "an element with no standard form");
        List<String> script = new ArrayList<>(List.of("setCocoa false"));
        for (String call : calls.keySet()) script.addAll(List.of(call, "getLocale [de en]"));
        JvmRun.Result r = JvmRun.of(script.toArray(String[]::new)).env("LANGUAGE", "de").run();
        assumeFalse(r.call(2).unsatisfied(), "getLocale is not built yet");
        List<Executable> checks = new ArrayList<>();
        int n = 2;
        for (String what : calls.values()) {
            JvmRun.Call c = r.call(n), next = r.call(n + 1);
            checks.add(() -> assertTrue(c.answered(), what + ": " + c.raw() + r.describe()));
            checks.add(() -> assertTrue(c.value() == null || c.value() instanceof String, what + ": " + c.raw()));
            checks.add(() -> assertEquals("de", next.value(), "after " + what));
            checks.add(() -> assertEquals(List.of(NOT_LOADED), next.log(), "after " + what + ": the readiness line only"));
            n += 2;
        }
        assertAll(checks);
        assertTrue(r.calls().stream().allMatch(c -> c.stray().isEmpty()),
                r.calls().stream().flatMap(c -> c.stray().stream()).collect(Collectors.joining("\n")));
    }
}
