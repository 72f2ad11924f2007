// The file that held the login items before the autostart folder did,
// $XDG_CONFIG_HOME/vostrel/login-items, UTF-8 text:
//
//   vostrel-login-items 1
//   0 /Applications/Mivra.app
//   1 /Users/me/Documents/notes%0Afor today.txt
//
// the header line, then one line per item in list order: its hidden flag
// (0 or 1), a space and its path with '%', control characters and DEL
// written as %XX. Anything else (another header, a malformed line or
// escape, text that is not UTF-8, a missing last newline, a file past
// 16 MiB) makes the file damaged. The store reads it once, to move its
// items into the folder (LoginItemStore.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel::loginitems {

struct OldItem {
  std::string path;
  bool hidden = false;
  bool operator==(const OldItem&) const = default;
};

// The file's text for a list of items, and back; parse gives nullopt and
// the reason for damaged text.
std::string formatOldList(const std::vector<OldItem>& items);
std::optional<std::vector<OldItem>> parseOldList(std::string_view text, std::string* why = nullptr);

}  // namespace vostrel::loginitems
