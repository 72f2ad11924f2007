// The InfoPlist.strings parser against the text bundles ship: quoted and
// unquoted entries, comments, every escape, UTF-8 with and without a byte
// order mark and UTF-16 of both orders, and the malformed files it must
// refuse without reading past its input. Inputs are copied into buffers of
// their exact size so that the sanitizer build catches a read past the end.
//
// Tests an internal piece: the strings file parser
// (launchservices/StringsFile.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <launchservices/StringsFile.h>

namespace vostrel::ls {
namespace {

// A std::string keeps a NUL after its last byte, so a parser reading one byte too far in the
// original would go unnoticed; here that byte lies outside the heap block. The block is freed on
// return, before the caller compares the result, so the entries must not point into the input.
std::optional<StringsEntries> parseExact(std::string_view bytes) {
  std::unique_ptr<char[]> copy(new char[bytes.size()]);
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return parseStringsFile(std::string_view(copy.get(), bytes.size()));
}

// UTF-16 bytes of `text`, behind a byte order mark unless told otherwise.
std::string utf16(std::u16string_view text, bool bigEndian, bool bom = true) {
  std::string out;
  // Splits a unit by value, so the result doesn't depend on the machine's byte order: U+00ED
  // becomes 00 ED in big endian and ED 00 in little endian.
  auto put = [&](char16_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  };
  // The mark goes through the same split as the text, giving FE FF or FF FE to match the order
  // that follows.
  if (bom) put(0xFEFF);
  // Units are copied unchecked, so the malformed cases can pass surrogates without their partner.
  for (char16_t u : text) put(u);
  return out;
}

// The UTF-8 form of UTF-16 text (well formed in the tests).
std::string toUtf8(std::u16string_view text) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    char32_t cp = text[k];
    // A high surrogate takes the next unit as its low half without checking it, and ++k steps over
    // that unit. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && k + 1 < text.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++k] - 0xDC00);
    }
    // The length follows from the size of the code point: U+00ED takes two bytes, C3 AD, and
    // U+1F600 takes four, F0 9F 98 80.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

struct GoodCase {
  const char* what;
  std::string bytes;
  StringsEntries expected;
};

TEST(StringsFile, ReadsWellFormedText) {
  // The octal case shows where an escape ends: \60 stops at the x, and \007 stops after three
  // digits, so the 1 behind it is text. \351 is expected as U+00E9, hence as the two bytes C3 A9
  // and not as the single byte E9.
  const GoodCase cases[] = {
      {"quoted pair", R"("CFBundleName" = "Mivra";)", {{"CFBundleName", "Mivra"}}},
      {"no spaces, unquoted words", "\"a\"=\"b\";c=d;", {{"a", "b"}, {"c", "d"}}},
      {"every unquoted character", "Az09_$+/:.-x = a/b:c.d-e+f$g_1;",
       {{"Az09_$+/:.-x", "a/b:c.d-e+f$g_1"}}},
      {"key alone is its own value", "\"NSHumanReadableCopyright\";\nWord;",
       {{"NSHumanReadableCopyright", "NSHumanReadableCopyright"}, {"Word", "Word"}}},
      {"comments everywhere",
       "/* head\n */ \"a\" /* mid */ = // to the end of the line\n \"b\" /**/; // tail",
       {{"a", "b"}}},
      {"comment markers inside a string are text", R"("u" = "http://x/*y*/";)",
       {{"u", "http://x/*y*/"}}},
      {"simple escapes", R"("e" = "\"\\\n\t\r\a\b\f\v";)", {{"e", "\"\\\n\t\r\a\b\f\v"}}},
      {"octal escapes, one to three digits", R"("o" = "\101\60x\0071\351";)",
       {{"o", "A0x\a1\xC3\xA9"}}},
      {"\\U escapes and a surrogate pair", R"("u" = "\U00e9\U20AC\UD83D\UDE00!";)",
       {{"u", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!"}}},
      {"other escaped characters stand for themselves", "\"q\" = \"\\q\\\xC3\xA9\";",
       {{"q", "q\xC3\xA9"}}},
      {"raw UTF-8 kept", "\"\xE5\x90\x8D\" = \"\xE3\x83\x9F \xF0\x9F\x98\x80\";",
       {{"\xE5\x90\x8D", "\xE3\x83\x9F \xF0\x9F\x98\x80"}}},
      {"UTF-8 byte order mark skipped", "\xEF\xBB\xBF\"a\" = \"b\";", {{"a", "b"}}},
      {"empty file", "", {}},
      {"only white space and comments", " \t\r\n\f\v/* x */ // y", {}},
      {"newline inside a value, duplicates kept in order", "\"a\" = \"1\n2\";\n\"a\" = \"3\";",
       {{"a", "1\n2"}, {"a", "3"}}},
      {"UTF-16 LE", utf16(u"\"CFBundleName\" = \"M\u00EDvra \U0001F600\";", false),
       {{"CFBundleName", "M\xC3\xADvra \xF0\x9F\x98\x80"}}},
      {"UTF-16 BE", utf16(u"/* c */ \"k\" = v; \"\u65E5\";", true),
       {{"k", "v"}, {"\xE6\x97\xA5", "\xE6\x97\xA5"}}},
      {"UTF-16 with escapes", utf16(u"\"k\" = \"\\UD83D\\UDE00\\n\";", false),
       {{"k", "\xF0\x9F\x98\x80\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected list is wrapped in an optional because an empty list is an answer too: an empty
    // file must parse to no entries, which differs from being refused.
    EXPECT_EQ(parseExact(c.bytes), std::optional<StringsEntries>(c.expected));
  }
}

TEST(StringsFile, RefusesMalformedText) {
  // One fault refuses the whole file, even after a good entry, as in the unterminated comment. The
  // NUL case gives its length, 11, because a string built from the bare literal would end before
  // the NUL and be well formed. The literal with \xD83D before a letter is split in two, since the
  // a would otherwise be read as another hex digit.
  const std::pair<const char*, std::string> cases[] = {
      {"unterminated value", R"("a" = "b;)"},
      {"unterminated key", R"("a)"},
      {"unterminated comment", R"("a" = "b"; /* x)"},
      {"missing '='", R"("a" "b";)"},
      {"missing ';' at the end", R"("a" = "b")"},
      {"missing ';' between entries", R"("a" = "b" "c" = "d";)"},
      {"missing value", R"("a" = ;)"},
      {"missing key", R"(= "b";)"},
      {"two words", "a b = c;"},
      {"braces", R"({ "a" = "b"; })"},
      {"backslash at the end", "\"a\" = \"b\\"},
      {"\\U with three digits", R"("a" = "\U00e";)"},
      {"\\U with a non-hex digit", R"("a" = "\U00eg";)"},
      {"\\U cut by the end", "\"a\" = \"\\U00"},
      {"high surrogate alone", R"("a" = "\UD83D";)"},
      {"high surrogate, then a letter", R"("a" = "\UD83D\U0041";)"},
      {"high surrogate, then another escape", R"("a" = "\UD83D\n";)"},
      {"low surrogate alone", R"("a" = "\UDE00";)"},
      {"lone continuation byte", "\"a\" = \"\x80\";"},
      {"UTF-8 cut short", "\"a\" = \"\xC3"},
      {"overlong UTF-8", "\"a\" = \"\xC0\xAF\";"},
      {"surrogate encoded in UTF-8", "\"a\" = \"\xED\xA0\x80\";"},
      {"past U+10FFFF", "\"a\" = \"\xF4\x90\x80\x80\";"},
      {"NUL between entries", std::string("\"a\" = \"b\";\0", 11)},
      {"UTF-16 of odd length", utf16(u"\"a\";", false) + "x"},
      {"UTF-16 high surrogate at the end", utf16(u"\"a\";\xD83D", false)},
      {"UTF-16 high surrogate, then a letter", utf16(u"\"\xD83D" u"a\";", true)},
      {"UTF-16 low surrogate alone", utf16(u"\"\xDE00\";", true)},
      {"UTF-16 missing ';'", utf16(u"\"a\" = \"b\"", false)},
      {"UTF-16 without a byte order mark", utf16(u"\"a\" = \"b\";", false, false)},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(parseExact(bytes), std::nullopt);
  }
}

// Every prefix of a file is parsed without reading past it; a prefix that
// ends after an entry gives exactly the entries before the cut.
TEST(StringsFile, EveryPrefixIsSafe) {
  // The entries mix comments, escapes, a surrogate pair and characters of several bytes, so that
  // cuts fall inside each of them.
  const std::u16string entries[] = {
      u"/* Localized */ \"CFBundleName\" = \"M\u00EDvra\";\n",
      u"\"CFBundleDisplayName\" = \"\\UD83D\\UDE00 \U0001F600 \\351\\\"\";\n",
      u"Plain = Word_1.0; // done\n",
  };
  // Must stay in step with the entries above, one for one and in order, since the check below
  // takes the first so many of them.
  const StringsEntries expected = {
      {"CFBundleName", "M\xC3\xADvra"},
      {"CFBundleDisplayName", "\xF0\x9F\x98\x80 \xF0\x9F\x98\x80 \xC3\xA9\""},
      {"Plain", "Word_1.0"},
  };
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "UTF-16 LE" : "UTF-8");
    std::string whole;
    std::vector<std::size_t> boundaries;
    for (const auto& e : entries) {
      if (wide) {
        // Only the first entry gets the byte order mark; a later one would put U+FEFF between
        // entries.
        whole += utf16(e, false, whole.empty());
      } else {
        whole += toUtf8(e);
      }
      // The size after each entry, its newline included, is a cut at which the result is known.
      boundaries.push_back(whole.size());
    }
    // Runs from the empty prefix to the whole text; in UTF-16 the odd lengths also cut a unit in
    // half. Cuts elsewhere than at a boundary are parsed only for their reads, with no claim about
    // the result, because some of them, such as one just before the newline, still end after a
    // full entry.
    for (std::size_t n = 0; n <= whole.size(); ++n) {
      const auto result = parseExact(std::string_view(whole).substr(0, n));
      const auto at = std::find(boundaries.begin(), boundaries.end(), n);
      if (at != boundaries.end()) {
        // The index counts from zero: a cut at the second boundary has index 1 and so expects two
        // entries.
        const auto count = static_cast<std::size_t>(at - boundaries.begin()) + 1;
        EXPECT_EQ(result, std::optional<StringsEntries>(StringsEntries(
                              expected.begin(), expected.begin() + static_cast<long>(count))))
            << "prefix of " << n << " bytes";
      }
    }
  }
}

}  // namespace
}  // namespace vostrel::ls
