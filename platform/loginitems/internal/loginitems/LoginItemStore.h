// The login item store: the user's login items are the desktop's autostart
// folder, $XDG_CONFIG_HOME/autostart ($HOME/.config when XDG_CONFIG_HOME is
// unset or not absolute), whose entries every desktop session starts at
// login. System Events and Launch Services' shared file list both read and
// write it here.
//
// A login item is an enabled entry of the folder: a file "*.desktop" (not a
// hidden file) that reads as a desktop entry (DesktopEntry.h) of
// Type=Application, with neither Hidden=true nor
// X-GNOME-Autostart-enabled=false. The list holds
//   - first the entries this store wrote, in the order of their
//     X-Vostrel-Order key (the order they were added in, or placed at):
//     their path is X-Vostrel-Path, their hidden flag X-Vostrel-Hidden;
//   - then the others' entries, by file name: their path is the program of
//     their Exec found on PATH (StartCommand.h), else the entry's own path;
//     their hidden flag is false.
// An entry that does not read (damaged, too large, not a regular file) is no
// login item and is left as it is.
//
// An item this store writes is an entry named vostrel-<name>-<hash of the
// path>.desktop that starts it (StartCommand.h says how: a bundle's
// executable, a desktop entry's Exec, else xdg-open of the file), with Name,
// X-Vostrel-Path, X-Vostrel-Hidden and X-Vostrel-Order; the hidden flag
// never goes into Hidden=, which means "deleted" in an autostart folder.
// Removing an item deletes its entry; when an entry of the same name stands
// in a system autostart folder ($XDG_CONFIG_DIRS, /etc/xdg when unset, each
// with autostart/) that the user's entry shadows, the entry is kept with
// Hidden=true instead, so that the system one does not come back. A path is
// listed once: a change that lists a path twice keeps the first.
//
// Writers change the folder under an flock on
// $XDG_CONFIG_HOME/vostrel/login-items.lock and write each entry atomically
// (a temporary ".vostrel-*.tmp.*" file in the folder, which no session
// reads, fsync, rename, fsync of the folder), so readers need no lock and
// concurrent writers lose nothing; a temporary file left by a writer that
// died is removed by the next writer. Another program's entry is never
// rewritten, only deleted (or given Hidden=true) when its item is removed.
//
// The list of the older store file (OldListFile.h) is moved into the folder
// once, by the first reader or writer that finds it, under the lock: its
// items are added in order after the folder's own, and the file is renamed
// login-items.moved-to-autostart. A damaged old file is moved aside
// (login-items.damaged-<UTC time>) with one log line naming both files, and
// that reader or writer answers errAECorruptData once (a writer's change is
// not made).
//
// A store keeps what the folder's entries stood for between reads
// (EntryCache.h), shared by its copies, so that a read opens only the
// entries that changed since the last one.
//
// Private to the platform: System Events keeps its login items here, and
// the shared file list of login items reads the same folder.
//
// Left out: watching the folder, OnlyShowIn/NotShowIn and TryExec of the
// others' entries (an item of the list whichever desktop runs), and any
// item property beyond the path and the hidden flag.
#pragma once

#include <platform/AppleEvents.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vostrel::loginitems {

class EntryCache;

struct Item {
  Item(std::string path = {}, bool hidden = false) : path(std::move(path)), hidden(hidden) {}

  std::string path;  // UTF-8
  bool hidden = false;
  // The entry's file name in the folder; empty for an item that is not
  // written yet.
  std::string entry;
  // Written by this store (it carries X-Vostrel-Path), not by another
  // program.
  bool ours = true;
  // The same login item: the same path with the same flag, wherever its
  // entry is.
  bool operator==(const Item& other) const { return path == other.path && hidden == other.hidden; }
};

// What a reader found when the old store file was damaged.
struct Damage {
  std::string reason;  // what is wrong with it
  std::string keptAs;  // where the damaged file now is
};

class Store {
 public:
  // The current user's store, from XDG_CONFIG_HOME or HOME and
  // XDG_CONFIG_DIRS as they are now. A store without a folder (neither is
  // set) answers ioErr.
  static Store forUser();
  // The store of the configuration folder `configHome` (the folder is
  // configHome/autostart), with the system autostart folders
  // `systemFolders` (each an autostart folder itself).
  explicit Store(std::string configHome, std::vector<std::string> systemFolders = {});

  // The autostart folder.
  const std::string& folder() const { return folder_; }
  // The older store file, read once.
  const std::string& oldFile() const { return oldFile_; }

  // Every item, in list order. noErr (a missing folder gives no items);
  // errAECorruptData once for a damaged old file, as described above, and
  // described in *damage (may be NULL), with `items` empty; ioErr when the
  // folder cannot be read.
  OSStatus read(std::vector<Item>& items, Damage* damage = nullptr) const;
  // The same, shared: while the folder's entries stay as they were, every
  // read gets the same vector, so that a reader may tell by the pointer that
  // what it made from the items still holds. NULL with any status but noErr.
  OSStatus readShared(std::shared_ptr<const std::vector<Item>>& items, Damage* damage = nullptr) const;

  // Under the lock: reads the items, lets `change` edit them (remove,
  // insert, reorder, set the hidden flag of ours), and when it answers noErr
  // writes what changed. The result is change's status, or the store's
  // own: paramErr when change left an item whose path is not absolute, not
  // UTF-8 or holds a control character, or changed another program's item other
  // than by removing it (nothing is written); ioErr (or permErr) when the
  // folder, the lock or an entry cannot be made; memFullErr.
  OSStatus transact(const std::function<OSStatus(std::vector<Item>&)>& change, Damage* damage = nullptr) const;

 private:
  std::string folder_;
  std::string lockFolder_;
  std::string oldFile_;
  std::vector<std::string> systemFolders_;
  std::shared_ptr<EntryCache> cache_;
};

}  // namespace vostrel::loginitems
