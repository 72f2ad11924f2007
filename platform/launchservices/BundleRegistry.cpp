// The bundle registry behind Launch Services, NSWorkspace and the file
// manager: which application bundles the application folders hold, the
// bundle at a path, localized Info.plist strings, and whether a directory is
// a package. Instead of a registration database it looks at the folders
// themselves: each folder's list of names is kept under a lease of the
// registry's folder watch (files/FolderWatch.h), or checked at every query
// with one stat against the folder's identity where no watch can be had;
// the bundles found there and their strings are kept by the bundle cache
// (BundleCache.cpp). A query takes the events queued so far first; anything
// else is answered from memory. Folders are listed and bundles read with no
// lock held, then stored under the registry's lock: a bundle slow to read
// holds up only the queries that need it.
//
// Left out: registering bundles found elsewhere (a bundle outside the
// folders is known only by its path), searching the folders recursively,
// and aliases.
#include <launchservices/BundleRegistry.h>

#include "JoinedPath.h"

#include <files/Paths.h>
#include <foundation/HelperPrograms.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace vostrel::ls {

using detail::JoinedPath;
using files::FileStamp;
using files::FolderWatch;
using files::joinPath;
using files::Lease;

namespace {

// "a/b/" and "a/b//" are "a/b"; "/" stays "/".
std::string_view trimTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

bool holdsInfoPlist(std::string_view dir, struct stat& st) {
  JoinedPath plist(dir, "/Contents/Info.plist");
  return ::stat(plist.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool hasPackageExtension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return std::any_of(kPackageExtensions.begin(), kPackageExtensions.end(), [&](std::string_view known) {
    return known.size() == ext.size() &&
           std::equal(known.begin(), known.end(), ext.begin(),
                      [](char a, char b) { return lowerAscii(a) == lowerAscii(b); });
  });
}

// A setting's value, or null when it is unset or empty (the default applies).
const char* setting(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

bool sameSetting(const std::optional<std::string>& cached, const char* now) {
  return now ? cached && *cached == now : !cached;
}

std::optional<std::string> copySetting(const char* v) {
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

const std::string& detail::defaultCoreServicesDir() {
  static const std::string dir =
      helperProgramsDir().empty() ? std::string() : joinPath(helperProgramsDir(), "CoreServices");
  return dir;
}

namespace {

std::vector<std::string> searchedFolders(const char* applicationDirs, const char* home,
                                         const char* coreServicesDir) {
  std::vector<std::string> out;
  auto add = [&](std::string_view p) {
    p = trimTrailingSlashes(p);
    if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) return;
    out.emplace_back(p);
  };
  if (applicationDirs) {
    std::string_view list = applicationDirs;
    while (true) {
      const auto colon = list.find(':');
      add(list.substr(0, colon));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  } else {
    add("/Applications");
    add("/Applications/Utilities");
    add("/System/Applications");
    if (home) add(joinPath(trimTrailingSlashes(home), "Applications"));
  }
  add(coreServicesDir ? std::string_view(coreServicesDir) : detail::defaultCoreServicesDir());
  return out;
}

}  // namespace

namespace {

std::atomic<BundleRegistry*> sharedRegistry{nullptr};

// The registry whose Query this thread has open.
thread_local const BundleRegistry* openQuery = nullptr;

}  // namespace

BundleRegistry::BundleRegistry() : BundleRegistry(Limits{}) {}

BundleRegistry::BundleRegistry(Limits limits)
    : ownWatch_(std::make_unique<files::FolderWatch>(limits.watch)),
      watches_(*ownWatch_),
      bundles_(watches_, counters_, limits.unlistedBundles) {}

BundleRegistry::BundleRegistry(files::FolderWatch& watch) : watches_(watch), bundles_(watches_, counters_) {}

BundleRegistry::~BundleRegistry() = default;

BundleRegistry& BundleRegistry::shared() {
  // Never destroyed: threads of the host may still ask while the process exits.
  static BundleRegistry* const registry = [] {
    auto* r = new BundleRegistry(files::FolderWatch::shared());
    sharedRegistry.store(r, std::memory_order_release);
    return r;
  }();
  return *registry;
}

BundleRegistry::Query::Query(BundleRegistry& registry) : outer_(openQuery) {
  registry.drain();
  openQuery = &registry;
}

BundleRegistry::Query::~Query() { openQuery = outer_; }

bool BundleRegistry::inQuery() const { return openQuery == this; }

void BundleRegistry::drain() {
  if (inQuery()) return;
  watches_.drain();
}

// --- Bundles by path -------------------------------------------------------

namespace {

// The entry of a folder's listing whose file name is `fileName`, or null.
// An entry's path never changes once listed: it is searched unlocked.
template <class Listing>
auto* entryNamed(Listing& folder, std::string_view fileName) {
  const auto it = folder.byName.find(fileName);
  return it == folder.byName.end() ? nullptr : &folder.entries[it->second];
}

}  // namespace

std::shared_ptr<const Bundle> BundleRegistry::bundleAtPath(std::string_view path) {
  path = trimTrailingSlashes(path);
  if (path.empty() || path.find('\0') != std::string_view::npos) return nullptr;
  // An entry of an application folder is the listed bundle, kept with its
  // folder's names rather than among the bounded paths nobody lists.
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos && path.ends_with(".app")) {
    const std::string_view parent = slash == 0 ? std::string_view("/") : path.substr(0, slash);
    const auto folders = currentFolders();
    for (const auto& folder : *folders) {
      if (folder->path != parent) continue;
      if (Listed* entry = entryNamed(*folder, path.substr(slash + 1))) return listedBundle(*entry);
      break;
    }
  }
  return bundles_.bundleAt(path, false, !inQuery(), nullptr);
}

// --- Application folders ---------------------------------------------------

std::shared_ptr<const BundleRegistry::Folders> BundleRegistry::currentFolders() {
  std::shared_ptr<const Folders> folders;
  {
    std::lock_guard lock(mutex_);
    // The settings are read again only when the environment has changed.
    if (!settings_.environment.unchanged() || !folders_) {
      const char* applicationDirs = setting("VOSTREL_APPLICATION_DIRS");
      const char* home = setting("HOME");
      const char* coreServicesDir = setting("VOSTREL_CORESERVICES_DIR");
      if (!folders_ || !sameSetting(settings_.applicationDirs, applicationDirs) ||
          !sameSetting(settings_.home, home) || !sameSetting(settings_.coreServicesDir, coreServicesDir)) {
        settings_.applicationDirs = copySetting(applicationDirs);
        settings_.home = copySetting(home);
        settings_.coreServicesDir = copySetting(coreServicesDir);
        auto next = std::make_shared<Folders>();
        for (auto& path : searchedFolders(applicationDirs, home, coreServicesDir)) {
          // A folder still searched keeps what was read of it.
          std::shared_ptr<Listing> kept;
          if (folders_) {
            const auto old = std::find_if(folders_->begin(), folders_->end(),
                                          [&](const auto& f) { return f && f->path == path; });
            if (old != folders_->end()) kept = *old;
          }
          if (!kept) {
            kept = std::make_shared<Listing>();
            kept->path = std::move(path);
          }
          next->push_back(std::move(kept));
        }
        folders_ = std::move(next);
      }
    }
    folders = folders_;
  }
  drain();
  // The folders listed again go into a new set, made at the first of them.
  std::shared_ptr<Folders> relistedSet;
  for (std::size_t i = 0; i < folders->size(); ++i) {
    auto now = relisted((*folders)[i]);
    if (now == (*folders)[i]) continue;
    if (!relistedSet) relistedSet = std::make_shared<Folders>(*folders);
    (*relistedSet)[i] = std::move(now);
  }
  if (!relistedSet) return folders;
  // Kept for the next query unless the settings changed or another query
  // kept a set of its own meanwhile.
  std::lock_guard lock(mutex_);
  if (folders_ == folders) folders_ = relistedSet;
  return relistedSet;
}

// `folder` while its names are as listed, else a new listing.
std::shared_ptr<BundleRegistry::Listing> BundleRegistry::relisted(const std::shared_ptr<Listing>& folder) {
  if (folder->read && folder->lease.holds()) return folder;
  if (folder->read && !folder->lease.watched()) {
    counters_.statChecks.fetch_add(1, std::memory_order_relaxed);
    struct stat st;
    if (::stat(folder->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      // No folder there: no names, looked for again at the next query.
      if (folder->entries.empty() && !folder->stamp.valid) return folder;
      auto none = std::make_shared<Listing>();
      none->path = folder->path;
      none->read = true;
      return none;
    }
    if (folder->stamp.matches(st)) return folder;
  }
  return list(folder->path);
}

std::shared_ptr<BundleRegistry::Listing> BundleRegistry::list(const std::string& path) {
  auto folder = std::make_shared<Listing>();
  folder->path = path;
  folder->read = true;
  folder->lease = watches_.lease(path, FolderWatch::Use::Listing);
  const struct timespec start = files::coarseNow();
  counters_.folderListings.fetch_add(1, std::memory_order_relaxed);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return folder;
  // The folder's state is taken before its entries are read: a change made
  // while reading leaves the state behind (and ends the lease) and is read
  // at the next query.
  struct stat st;
  const bool stamped = ::fstat(::dirfd(dir), &st) == 0;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() > 4 && name.ends_with(".app")) names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  folder->entries.reserve(names.size());
  for (const auto& name : names) folder->entries.push_back(Listed{joinPath(path, name), {}, nullptr});
  // The names are views of the entries' paths, which stay where they are.
  const std::size_t prefix = path == "/" ? 1 : path.size() + 1;
  folder->byName.reserve(folder->entries.size());
  for (std::size_t i = 0; i < folder->entries.size(); ++i) {
    folder->byName.emplace(std::string_view(folder->entries[i].path).substr(prefix), i);
  }
  if (stamped) folder->stamp = FileStamp::of(st, start);
  return folder;
}

// The bundle of one folder entry: what was found there while its lease
// holds, else asked again through the bundle cache (which checks its
// Info.plist: one written after the folder was listed, changed or damaged
// since is seen without listing the folder again).
std::shared_ptr<const Bundle> BundleRegistry::listedBundle(Listed& entry) {
  {
    std::lock_guard lock(mutex_);
    if (entry.lease.holds()) return entry.bundle;
  }
  return reload(entry);
}

// Asks the bundle cache, which reads without the registry's lock.
std::shared_ptr<const Bundle> BundleRegistry::reload(Listed& entry) {
  Lease lease;
  auto bundle = bundles_.bundleAt(entry.path, true, false, &lease);
  std::lock_guard lock(mutex_);
  entry.lease = std::move(lease);
  entry.bundle = bundle;
  return bundle;
}

std::vector<std::string> BundleRegistry::applicationFolders() {
  return searchedFolders(setting("VOSTREL_APPLICATION_DIRS"), setting("HOME"), setting("VOSTREL_CORESERVICES_DIR"));
}

std::vector<std::shared_ptr<const Bundle>> BundleRegistry::applications() {
  const auto folders = currentFolders();
  std::vector<std::shared_ptr<const Bundle>> out;
  // Entries whose bundle is asked again, by their place in `out`.
  std::vector<std::pair<std::size_t, Listed*>> stale;
  {
    std::lock_guard lock(mutex_);
    std::size_t entries = 0;
    for (const auto& folder : *folders) entries += folder->entries.size();
    out.reserve(entries);
    for (const auto& folder : *folders) {
      for (Listed& entry : folder->entries) {
        if (!entry.lease.holds()) stale.emplace_back(out.size(), &entry);
        out.push_back(entry.bundle);
      }
    }
  }
  for (const auto& [at, entry] : stale) out[at] = reload(*entry);
  std::erase(out, nullptr);
  return out;
}

std::shared_ptr<const Bundle> BundleRegistry::findApplication(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return nullptr;
  }
  std::string fileName(name);
  if (!name.ends_with(".app")) fileName += ".app";
  if (fileName.size() <= 4) return nullptr;

  const auto folders = currentFolders();
  for (const auto& folder : *folders) {
    Listed* entry = entryNamed(*folder, fileName);
    if (!entry) continue;
    if (auto bundle = listedBundle(*entry)) return bundle;
  }
  return nullptr;
}

// --- Localized strings -----------------------------------------------------

std::optional<std::string> BundleRegistry::localizedInfoString(
    const Bundle& bundle, std::string_view key, const std::vector<std::string>& languages) {
  drain();
  return bundles_.localizedInfoString(bundle, key, languages);
}

NSString* BundleRegistry::localizedName(const Bundle& bundle, const std::vector<std::string>& languages) {
  drain();
  return bundles_.localizedName(bundle, languages);
}

BundleRegistry::ReadCounts BundleRegistry::readCounts() const {
  return {counters_.folderListings.load(std::memory_order_relaxed),
          counters_.infoPlists.load(std::memory_order_relaxed),
          counters_.stringsFiles.load(std::memory_order_relaxed),
          counters_.statChecks.load(std::memory_order_relaxed)};
}

BundleRegistry::Kept BundleRegistry::kept() {
  const auto bundles = bundles_.kept();
  const auto watch = watches_.kept();
  return {bundles.bundles, bundles.unlisted, watch.watches, watch.names};
}

// --- Packages --------------------------------------------------------------

bool BundleRegistry::isPackageAtPath(std::string_view path) {
  path = trimTrailingSlashes(path);
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  // A bundle kept under a watch holds a Contents/Info.plist, so it is a
  // directory and a package.
  if (BundleRegistry* shared = sharedRegistry.load(std::memory_order_acquire);
      shared && shared->bundles_.isKeptPackage(path, !shared->inQuery())) {
    return true;
  }
  struct stat st;
  {
    JoinedPath dir(path, {});
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return hasPackageExtension(path) || holdsInfoPlist(path, st);
}

}  // namespace vostrel::ls
