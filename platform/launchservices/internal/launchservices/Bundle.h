// A bundle as the registry hands it out: its directory and its Info.plist as
// read (InfoPlist.h). The localized strings it was asked for are kept with
// it by the bundle cache (BundleCache.h).
#pragma once

#include <launchservices/InfoPlist.h>

#include <files/FileStamp.h>
#include <files/FolderWatch.h>
#include <foundation/StringMap.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::ls {

namespace detail {
class BundleCache;
}  // namespace detail

// A bundle directory and its Info.plist as read. Handed out as
// shared_ptr<const Bundle>: a bundle stays whole for as long as a caller
// holds it, even after the registry has read a newer Info.plist.
class Bundle {
 public:
  Bundle(std::string path, BundleInfo info);
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  const std::string path;  // the bundle directory, no trailing slash
  const BundleInfo info;

  // The directory's own name, "Mivra.app".
  std::string_view fileName() const;

  // The directory's canonical path, every symbolic link on the way resolved
  // (`path` itself when that fails, such as once the bundle is gone). Found
  // at the first call and kept: the registry reads a bundle again when a
  // folder or link on its path changes, or its Info.plist does.
  const std::string& canonicalPath() const;

 private:
  friend class detail::BundleCache;
  using StringsTable = StringMap<std::string>;
  struct StringsFile {
    std::uint64_t cache = 0;  // whose watches the lease is on
    files::Lease lease;
    files::FileStamp stamp;
    bool present = false;
    std::shared_ptr<const StringsTable> table;  // null: missing or damaged
  };
  // The localized name last found, for the languages it was asked in,
  // while the strings files looked at for it stay as they were.
  struct ShownName {
    std::uint64_t cache = 0;  // whose watches the lease is on
    std::vector<std::string> languages;
    files::Lease lease;
    std::string name;  // valid UTF-8; empty: none
  };
  // InfoPlist.strings files read, by .lproj folder name; a language the
  // bundle lacks is kept too, while a watch says it is still missing. The
  // name shown and the canonical path are found under the same mutex.
  mutable std::mutex stringsMutex_;
  mutable StringMap<StringsFile> strings_;
  mutable ShownName shown_;
  mutable std::atomic<bool> canonicalFound_{false};
  mutable std::string canonical_;
};

}  // namespace vostrel::ls
