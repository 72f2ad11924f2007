// What the entries of an autostart folder stood for when they were last
// read, kept so that listing the folder again reads only what changed.
//
// Two levels:
//   - the whole last listing, kept under leases of the platform's folder
//     watch (files/FolderWatch.h) on the folder's names and on each entry's
//     file, taken before they were read: while none has ended, a listing
//     costs a look at the watch's queue and a copy of the items;
//   - each entry, kept with the lease on its file while it holds, else with
//     the state of its file (files/FileStamp.h): an entry whose file has
//     the same device, inode, size and times (which an atomic replace and a
//     write in place both change) is taken as it was, any other is read
//     again. A state read too soon after a change to be told from a further
//     one is never taken.
// Where the watch cannot cover the folder (no inotify, a full watch table, a
// network file system), every listing takes the second level.
//
// Safe for many threads; the lock is held only to look up or store, never
// while a file is read.
//
// Left out: a bound on what it holds beyond the folder's own entries (it
// forgets the names a listing no longer finds), and noticing that a program
// another program's entry names was installed on PATH after the entry was
// read (that entry's path is looked up again when its file changes).
#pragma once

#include <loginitems/LoginItemStore.h>

#include <files/FileStamp.h>
#include <files/FolderWatch.h>

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vostrel::loginitems {

// One entry of the folder as the list sees it.
struct ListedEntry {
  Item item;
  long long order = 0;  // ours only
};

class EntryCache {
 public:
  // The folder's entries in list order, as the last listing found them, if
  // nothing they depend on has changed since.
  std::shared_ptr<const std::vector<ListedEntry>> lastListing();
  // The items of that listing, one vector for every caller while the
  // listing holds: the same pointer stands for the same items.
  std::shared_ptr<const std::vector<Item>> lastItems();
  // Leases for a listing about to read the folder (its names) and one entry
  // file; empty where the watch does not reach.
  files::Lease leaseOnNames(const std::string& folder);
  files::Lease leaseOnEntry(const std::string& file);
  // Keeps a listing made under `lease` (the names' lease joined with every
  // entry's); one under an empty or partial lease is not kept.
  void keepListing(std::vector<ListedEntry> listing, files::Lease lease, bool watched);

  // Starts a listing of the folder: the names it looks up or stores are
  // kept, the others forgotten when it ends (a listing that ends early, or
  // runs beside another, only costs the cache some entries).
  void beginListing();
  void endListing();

  // One entry as cached: what it stood for (nullopt for a file that is no
  // login item: damaged, disabled), the state of the file it was read
  // from, and the lease on that file (empty where no watch reaches it).
  struct Entry {
    std::optional<ListedEntry> listed;
    files::FileStamp stamp;
    files::Lease lease;
  };
  std::optional<Entry> find(std::string_view name);
  void put(std::string_view name, Entry entry);

 private:
  struct Cached {
    Entry entry;
    unsigned listing;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::mutex mutex_;
  unsigned listing_ = 0;
  std::unordered_map<std::string, Cached, Hash, std::equal_to<>> entries_;
  std::shared_ptr<const std::vector<ListedEntry>> last_;
  files::Lease lastLease_;
  std::shared_ptr<const std::vector<ListedEntry>> itemsOf_;  // the listing items_ was made from
  std::shared_ptr<const std::vector<Item>> items_;
};

}  // namespace vostrel::loginitems
