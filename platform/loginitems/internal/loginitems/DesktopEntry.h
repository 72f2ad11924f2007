// Desktop entries as an autostart folder holds them: the [Desktop Entry]
// group read into keys and values, the escapes of a value, and the quoting
// of an Exec line, both ways. The core has no GLib, so this is a small
// reader and writer of our own; the tests hold it against GIO and
// desktop-file-validate.
//
// Reading follows what the sessions' launchers accept: comments and blank
// lines anywhere, the [Desktop Entry] group first, "Key=Value" lines with
// blanks around '=' allowed, a later key of the same name winning, escapes
// \s \n \t \r \\ undone (another escape is kept as written). Text that is not
// UTF-8, a line that is none of these, or no [Desktop Entry] group first makes
// the entry damaged.
//
// Left out: groups other than [Desktop Entry] (read past, not kept), lists
// (";" separated values) as lists, and localized values beyond keeping them
// under their full key ("Name[de]").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel::loginitems {

class DesktopEntry {
 public:
  // The value under `key` exactly as named (unescaped), or NULL.
  const std::string* find(std::string_view key) const;
  // A boolean key: its value is "true" or "false"; anything else, or no
  // key, is `otherwise`.
  bool flag(std::string_view key, bool otherwise) const;

  std::vector<std::pair<std::string, std::string>> keys;  // in file order
};

// The entry's [Desktop Entry] group, or nullopt and the reason for a damaged
// entry.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string* why = nullptr);

// A string value as a key file writes it: \s for a leading space, \n \t \r,
// and \\ for a backslash.
std::string escapeValue(std::string_view value);

// One argument of an Exec line: always in double quotes, with '"', '`', '$'
// and '\' preceded by a backslash, and '%' written "%%" (the form
// freedesktop.org's desktop entry rules give; the whole line is then written with
// escapeValue, which doubles each backslash).
std::string quoteExecArgument(std::string_view argument);

// The arguments of an Exec line as a launcher runs it with no files: words
// split on unquoted blanks, double quotes and their escapes undone, "%%"
// made '%', and the field codes (%f %F %u %U %i %c %k and the deprecated
// ones) dropped. nullopt for an unterminated quote or a dangling '%'.
std::optional<std::vector<std::string>> splitExec(std::string_view exec);

// `text` (a parsed entry) with `key=value` set in its [Desktop Entry]
// group: the key's lines replaced by one, or one added after the group's
// last line. Everything else stays byte for byte.
std::string withKey(std::string_view text, std::string_view key, std::string_view value);

}  // namespace vostrel::loginitems
