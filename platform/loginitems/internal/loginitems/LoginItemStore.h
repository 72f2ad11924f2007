// The login item store: the user's list of login items, one file that
// System Events and Launch Services' shared file list both read and write.
//
// The file is $XDG_CONFIG_HOME/vostrel/login-items ($HOME/.config when
// XDG_CONFIG_HOME is unset or empty), UTF-8 text:
//
//   vostrel-login-items 1
//   0 /Applications/Mivra.app
//   1 /Users/me/Documents/notes%0Afor today.txt
//
// the header line, then one line per item in list order: its hidden flag
// (0 or 1), a space and its path with '%', control characters and DEL
// written as %XX. A path is a non-empty UTF-8 string without NUL. Anything
// else (another header, a malformed line or escape, text that is not
// UTF-8, a missing last newline, a file past 16 MiB) makes the file damaged.
//
// Writers change it under an flock on login-items.lock beside it and
// replace it atomically (a temporary file in the same folder, fsync,
// rename, fsync of the folder), so readers never need the lock and
// concurrent writers lose nothing; a temporary file left by a writer that
// died is removed by the next writer. A missing file is an empty list. A
// damaged file is never taken for an empty list: the reader that finds it
// moves it aside (login-items.damaged-<UTC time>), under the lock, writes
// one log line naming both files and answers errAECorruptData, whoever the
// reader is; from then on the list is empty until something is added.
//
// Private to the platform: System Events keeps its login items here, and
// the shared file list of login items reads the same file.
//
// Left out: watching the file for changes, and any item property beyond the
// path and the hidden flag (aliases, bookmarks, custom properties).
#pragma once

#include <platform/AppleEvents.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::loginitems {

struct Item {
  std::string path;  // UTF-8
  bool hidden = false;
  bool operator==(const Item&) const = default;
};

// What a reader found when the file was damaged.
struct Damage {
  std::string reason;  // what is wrong with it
  std::string keptAs;  // where the damaged file now is
};

class Store {
 public:
  // The current user's store, from XDG_CONFIG_HOME or HOME as they are now.
  // A store without a folder (neither is set) answers ioErr.
  static Store forUser();
  // The store in `folder` (the file is folder/login-items).
  explicit Store(std::string folder);

  const std::string& folder() const { return folder_; }
  const std::string& file() const { return file_; }

  // Every item, in order. noErr (a missing file gives no items);
  // errAECorruptData for a damaged file, moved aside as described above
  // and described in *damage (may be NULL), with `items` empty; ioErr when
  // the file cannot be read.
  OSStatus read(std::vector<Item>& items, Damage* damage = nullptr) const;

  // Under the lock: reads the items, lets `change` edit them, and when it
  // answers noErr writes them back (not at all when nothing changed). The
  // result is change's status, or the store's own: errAECorruptData for a
  // damaged file (change is then not called), paramErr when change left an
  // item whose path is empty or not UTF-8 (nothing is written), ioErr (or
  // permErr) when the
  // folder, the lock or the new file cannot be made, memFullErr.
  OSStatus transact(const std::function<OSStatus(std::vector<Item>&)>& change, Damage* damage = nullptr) const;

 private:
  std::string folder_;
  std::string file_;
};

// The file's text for a list of items, and back; parse gives nullopt and
// the reason for damaged text.
std::string format(const std::vector<Item>& items);
std::optional<std::vector<Item>> parse(std::string_view text, std::string* why = nullptr);

}  // namespace vostrel::loginitems
