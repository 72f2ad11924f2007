// A bundle's localized InfoPlist.strings: the old-style strings text, read
// by our own parser (libplist does not read this form). The bundle registry
// keeps the tables it read (BundleCache.h).
//
// Left out: strings files written as XML property lists or wrapped in
// braces, UTF-16 without a byte order mark, and the NeXTSTEP character
// table for octal escapes (an octal escape is read as a Unicode code point).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel::ls {

using StringsEntries = std::vector<std::pair<std::string, std::string>>;

// Reads the old-style strings text: `"key" = "value";` pairs, unquoted words
// made of [A-Za-z0-9_$+/:.-] in place of quoted strings, `/* */` and `//`
// comments, and `"key";` meaning the value is the key itself. Quoted strings
// take \" \\ \n \t \r \a \b \f \v, octal \ooo (one to three digits), \Uxxxx
// (exactly four hex digits; a high and a low surrogate in a row make one
// character) and any other escaped character as itself.
//
// The bytes are UTF-8 (a byte order mark is skipped) or UTF-16 of either
// order behind its byte order mark. The entries come back in file order, in
// UTF-8, duplicates kept (a later one overrides an earlier one for lookups).
// Anything malformed (an unterminated string or comment, a missing '=' or
// ';', invalid UTF-8 or UTF-16, an unpaired surrogate) gives nullopt.
std::optional<StringsEntries> parseStringsFile(std::string_view bytes);

namespace detail {

// The size past which a file is not what it claims to be: an
// InfoPlist.strings is a few kilobytes.
inline constexpr std::size_t kStringsFileLimit = 4 * 1024 * 1024;

}  // namespace detail

}  // namespace vostrel::ls
