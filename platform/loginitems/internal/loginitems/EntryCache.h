// What the entries of an autostart folder stood for when they were last
// read, kept so that listing the folder again reads only the entries that
// changed: an entry is taken from the cache while its file has the same
// device, inode, size, modification and change times (which an atomic
// replace and a write in place both change), and read again otherwise.
// Safe for many threads; the lock is held only to look up or store one
// entry, never while a file is read.
//
// Left out: a bound on what it holds beyond the folder's own entries (it
// forgets the names a listing no longer finds), and noticing that a program
// another program's entry names was installed on PATH after the entry was
// read (that entry's path is looked up again when its file changes).
#pragma once

#include <loginitems/LoginItemStore.h>

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vostrel::loginitems {

// One entry of the folder as the list sees it.
struct ListedEntry {
  Item item;
  long long order = 0;  // ours only
};

class EntryCache {
 public:
  // Starts a listing of the folder: the names it finds or stores are kept,
  // the others forgotten when it ends (a listing that ends early, or runs
  // beside another, only costs the cache some entries).
  void beginListing();
  void endListing();
  // What folder/name stood for, if its file is still the one cached: false
  // when it must be read; true with `listed` set (nullopt for a file that
  // is no login item: damaged, disabled).
  bool find(std::string_view name, const struct stat& st, std::optional<ListedEntry>& listed);
  void put(std::string_view name, const struct stat& st, const std::optional<ListedEntry>& listed);

 private:
  struct Cached {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified, changed;
    std::optional<ListedEntry> listed;
    unsigned listing;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::mutex mutex_;
  unsigned listing_ = 0;
  std::unordered_map<std::string, Cached, Hash, std::equal_to<>> entries_;
};

}  // namespace vostrel::loginitems
