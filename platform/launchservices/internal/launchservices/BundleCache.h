// The bundles the registry has read, by path: each bundle's Info.plist
// (InfoPlist.h) and the InfoPlist.strings it was asked for (StringsFile.h),
// kept under leases of the registry's folder watch (files/FolderWatch.h), or
// checked with one stat per query against their FileStamp where no watch
// can be had. The registry (BundleRegistry.h) asks it for the bundle at a
// path and for a bundle's localized strings; another source of applications
// would keep what it reads beside it. Bundles at paths no application
// folder lists are kept up to a limit, the least recently asked given up
// first: anyone can ask about any number of paths.
//
// Left out: bundles' other resources (only InfoPlist.strings is read), and
// the Launch Services database (nothing is registered: a bundle is known by
// its path).
#pragma once

#include <launchservices/Bundle.h>

#include <files/FileStamp.h>
#include <files/FolderWatch.h>
#include <foundation/StringMap.h>

#include <platform/Foundation.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::ls::detail {

// How many times folders were listed and files read rather than answered
// from what was kept, and how many kept answers were checked with a stat
// call because no watch covers them (BundleRegistry::ReadCounts).
struct ReadCounters {
  std::atomic<std::uint64_t> folderListings{0}, infoPlists{0}, stringsFiles{0}, statChecks{0};
};

// Safe to call from any number of threads.
class BundleCache {
 public:
  // How many bundles at paths no folder lists it keeps: when one more would
  // pass the limit, the least recently asked half is given up.
  static constexpr std::size_t kUnlistedLimit = 1024;

  BundleCache(files::FolderWatch& watches, ReadCounters& counters, std::size_t unlistedLimit = kUnlistedLimit);
  BundleCache(const BundleCache&) = delete;
  BundleCache& operator=(const BundleCache&) = delete;

  // The bundle whose directory is exactly `path` (no trailing slash), or
  // nullptr. `listed`: the path is an entry of an application folder, so
  // that its having no bundle is worth keeping too (a path nobody listed is
  // kept only once it holds a bundle, so that asking about documents adds
  // no watches). `drainFirst`: the watch's events are taken first.
  // `leaseOut`, if given, receives the lease the answer holds under (empty:
  // none).
  std::shared_ptr<const Bundle> bundleAt(std::string_view path, bool listed, bool drainFirst,
                                         files::Lease* leaseOut);

  // Whether `path` is a bundle kept under a watch that still holds (the
  // watch's events taken first when `drainFirst`).
  bool isKeptPackage(std::string_view path, bool drainFirst);

  // How many bundles (or their absence) it keeps, and how many of those at
  // paths no folder lists.
  struct Kept {
    std::size_t bundles = 0, unlisted = 0;
  };
  Kept kept();

  // BundleRegistry::localizedInfoString and localizedName, once the
  // watch's events are taken.
  std::optional<std::string> localizedInfoString(const Bundle& bundle, std::string_view key,
                                                 const std::vector<std::string>& languages);
  NSString* localizedName(const Bundle& bundle, const std::vector<std::string>& languages);

 private:
  struct CachedBundle {
    files::Lease lease;
    files::FileStamp stamp;
    bool present = false;  // Contents/Info.plist is a regular file
    std::shared_ptr<const Bundle> bundle;  // null: missing or damaged
    bool listed = false;   // an application folder lists it
    std::uint64_t lastAsked = 0;
  };
  using StringsTable = Bundle::StringsTable;

  std::shared_ptr<const Bundle> loadBundle(std::string_view path, const char* infoPlistPath,
                                           bool listed, files::Lease* leaseOut);
  void forgetBundle(std::string_view path);
  // Gives up the least recently asked half of the unlisted bundles.
  void evictLocked();
  // What an answer from the strings files depends on: the leases of the
  // files looked at, joined; not watched once one of them was not.
  struct Consulted {
    files::Lease lease;
    bool watched = true;
    void add(const files::Lease& l) {
      if (l.watched()) {
        lease.join(l);
      } else {
        watched = false;
      }
    }
  };
  // The strings file of `lproj` in `bundle`; nullopt when there is none, a
  // null table when it is damaged. What was looked at goes into `consulted`.
  std::optional<std::shared_ptr<const StringsTable>> stringsFile(const Bundle& bundle, std::string_view lproj,
                                                                 Consulted& consulted);
  std::optional<std::shared_ptr<const StringsTable>> loadStringsFile(const Bundle& bundle,
                                                                     std::string_view lproj, Consulted& consulted);
  std::optional<std::string> infoString(const Bundle& bundle, std::string_view key,
                                        const std::vector<std::string>& languages, Consulted& consulted);

  const std::uint64_t id_;
  files::FolderWatch& watches_;
  ReadCounters& counters_;
  const std::size_t unlistedLimit_;

  // Held briefly: while entries are looked up and stored; never while a
  // file is read.
  std::mutex mutex_;
  StringMap<CachedBundle> bundles_;
  std::size_t unlisted_ = 0;
  std::uint64_t asked_ = 0;  // the clock of lastAsked
};

}  // namespace vostrel::ls::detail
