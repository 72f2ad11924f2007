// The bundle cache (BundleCache.h): the bundle at a path, read from its
// Contents/Info.plist, and the InfoPlist.strings of the languages it was
// asked for, each kept under a lease of the registry's folder watch
// (files/FolderWatch.h) taken before the file is read, so that a change made
// while reading ends it. Where a watch cannot be had, the entry is checked
// at every query against the file's identity (device, inode, size,
// modification and change times) with one stat. A file with a second hard
// link is never trusted to a watch: it can be written through its other
// name, which the folder's watch does not report. Bundles no application
// folder lists are given up, least recently asked first, past a limit;
// their leases go with them, so the watch can give up their watches too.
//
// Left out: changes inotify does not report (see files/FolderWatch.h), and
// strings files other than InfoPlist.strings.
#include <launchservices/BundleCache.h>

#include <launchservices/StringsFile.h>

#include "JoinedPath.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace vostrel::ls {

Bundle::Bundle(std::string path, BundleInfo info) : path(std::move(path)), info(std::move(info)) {}

std::string_view Bundle::fileName() const {
  const std::string_view p = path;
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

const std::string& Bundle::canonicalPath() const {
  // Checked before the lock: once found, asking again costs one load.
  if (!canonicalFound_.load(std::memory_order_acquire)) {
    std::lock_guard lock(stringsMutex_);
    if (!canonicalFound_.load(std::memory_order_relaxed)) {
      char resolved[PATH_MAX];
      canonical_ = ::realpath(path.c_str(), resolved) ? resolved : path;
      canonicalFound_.store(true, std::memory_order_release);
    }
  }
  return canonical_;
}

namespace detail {

namespace {

using files::FileStamp;
using files::FolderWatch;
using files::Lease;

std::atomic<std::uint64_t> cachesMade{0};

// Old localization folder names, still found in bundles beside the codes.
constexpr std::pair<std::string_view, std::string_view> kLegacyLanguageNames[] = {
    {"en", "English"}, {"fr", "French"},  {"de", "German"}, {"ja", "Japanese"},
    {"es", "Spanish"}, {"it", "Italian"}, {"nl", "Dutch"},
};

// The .lproj names to try for one preferred language, best first:
// "pt_BR" gives pt_BR, pt-BR, pt; "zh-Hans-CN" gives zh-Hans-CN, zh_Hans_CN,
// zh-Hans, zh_Hans, zh; a code also gives its old name and an old name its
// code. A POSIX locale's ".UTF-8" or "@euro" is dropped first.
std::vector<std::string> localizationCandidates(std::string_view language) {
  language = language.substr(0, language.find_first_of(".@"));
  std::vector<std::string> out;
  auto add = [&](std::string_view s) {
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.emplace_back(s);
  };
  add(language);
  std::vector<std::string_view> parts;
  for (std::string_view rest = language;;) {
    const auto sep = rest.find_first_of("-_");
    parts.push_back(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  for (std::size_t k = parts.size(); k >= 1; --k) {
    for (char sep : {'-', '_'}) {
      std::string joined(parts[0]);
      for (std::size_t j = 1; j < k; ++j) (joined += sep) += parts[j];
      add(joined);
    }
  }
  for (const auto& [code, name] : kLegacyLanguageNames) {
    if (parts[0] == code) add(name);
    if (parts[0] == name) add(code);
  }
  return out;
}

// The .lproj folders to try for `languages`, best first, each once (a
// folder tried again could only give the answer it gave the first time).
// Kept for the list each thread asked with last: callers ask with the same
// list over and over.
const std::vector<std::string>& lprojCandidates(const std::vector<std::string>& languages) {
  thread_local std::vector<std::string> asked;
  thread_local std::vector<std::string> lprojs;
  if (asked != languages) {
    lprojs.clear();
    for (const auto& language : languages) {
      for (auto& candidate : localizationCandidates(language)) {
        candidate += ".lproj";
        if (std::find(lprojs.begin(), lprojs.end(), candidate) == lprojs.end()) {
          lprojs.push_back(std::move(candidate));
        }
      }
    }
    asked = languages;
  }
  return lprojs;
}

}  // namespace

BundleCache::BundleCache(files::FolderWatch& watches, ReadCounters& counters, std::size_t unlistedLimit)
    : id_(cachesMade.fetch_add(1, std::memory_order_relaxed) + 1),
      watches_(watches),
      counters_(counters),
      unlistedLimit_(std::max<std::size_t>(unlistedLimit, 1)) {}

// --- Bundles by path -------------------------------------------------------

std::shared_ptr<const Bundle> BundleCache::bundleAt(std::string_view path, bool listed,
                                                    bool drainFirst, Lease* leaseOut) {
  bool kept = false, watched = false, present = false;
  if (drainFirst) watches_.drain();
  {
    std::lock_guard lock(mutex_);
    const auto it = bundles_.find(path);
    if (it != bundles_.end()) {
      it->second.lastAsked = ++asked_;
      if (listed && !it->second.listed) {
        it->second.listed = true;
        --unlisted_;
      }
      if (it->second.lease.holds()) {
        if (leaseOut) *leaseOut = it->second.lease;
        return it->second.bundle;
      }
      kept = true;
      watched = it->second.lease.watched();
      present = it->second.present;
    }
  }
  if (leaseOut) *leaseOut = {};
  JoinedPath plist(path, "/Contents/Info.plist");
  if (kept && !watched) {
    // Kept without a watch: one stat tells whether it changed.
    counters_.statChecks.fetch_add(1, std::memory_order_relaxed);
    struct stat st;
    if (::stat(plist.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      if (present) forgetBundle(path);
      return nullptr;
    }
    if (present) {
      std::lock_guard lock(mutex_);
      const auto it = bundles_.find(path);
      if (it != bundles_.end() && !it->second.lease.watched() && it->second.stamp.matches(st)) {
        return it->second.bundle;
      }
    }
  } else if (!kept && !listed) {
    // A path nobody listed is kept only once it holds a bundle, so that
    // asking about documents adds no watches.
    struct stat st;
    if (::stat(plist.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  }
  return loadBundle(path, plist.c_str(), listed, leaseOut);
}

std::shared_ptr<const Bundle> BundleCache::loadBundle(std::string_view path,
                                                      const char* infoPlistPath, bool listed,
                                                      Lease* leaseOut) {
  Lease lease = watches_.lease(infoPlistPath, FolderWatch::Use::Contents);
  counters_.infoPlists.fetch_add(1, std::memory_order_relaxed);
  const struct timespec start = files::coarseNow();
  std::string bytes;
  struct stat st;
  if (!files::readFile(infoPlistPath, bytes, st, kInfoPlistLimit)) {
    if (!listed) {
      forgetBundle(path);
      return nullptr;
    }
    if (leaseOut) *leaseOut = lease;
    std::lock_guard lock(mutex_);
    auto [it, inserted] = bundles_.try_emplace(std::string(path));
    if (!inserted && !it->second.listed) --unlisted_;
    it->second = CachedBundle{std::move(lease), {}, false, nullptr, true, ++asked_};
    return nullptr;
  }
  // A file with another name elsewhere can be written through that name,
  // which this folder's watch does not report.
  if (st.st_nlink > 1) lease = {};
  const FileStamp stamp = FileStamp::of(st, start);
  auto info = parseInfoPlist(bytes);
  std::shared_ptr<const Bundle> bundle =
      info ? std::make_shared<const Bundle>(std::string(path), std::move(*info)) : nullptr;

  if (leaseOut) *leaseOut = lease;
  std::lock_guard lock(mutex_);
  auto [it, inserted] = bundles_.try_emplace(std::string(path));
  CachedBundle& cached = it->second;
  // Read again but unchanged (another thread read it meanwhile, the file was
  // touched, or its watch was dropped): keep the bundle already handed out,
  // so that callers see one object and its strings stay read.
  if (!inserted && cached.bundle && bundle && cached.bundle->info == bundle->info) {
    bundle = cached.bundle;
  }
  if (!inserted && !cached.listed) --unlisted_;
  listed = listed || (!inserted && cached.listed);
  if (!listed) ++unlisted_;
  cached = CachedBundle{std::move(lease), stamp, true, bundle, listed, ++asked_};
  if (unlisted_ > unlistedLimit_) evictLocked();
  return bundle;
}

void BundleCache::forgetBundle(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (const auto it = bundles_.find(path); it != bundles_.end()) {
    if (!it->second.listed) --unlisted_;
    bundles_.erase(it);
  }
}

void BundleCache::evictLocked() {
  using Entry = StringMap<CachedBundle>::iterator;
  std::vector<Entry> unlisted;
  unlisted.reserve(unlisted_);
  for (auto it = bundles_.begin(); it != bundles_.end(); ++it) {
    if (!it->second.listed) unlisted.push_back(it);
  }
  const std::size_t drop = unlisted.size() - unlistedLimit_ / 2;
  std::nth_element(unlisted.begin(), unlisted.begin() + static_cast<std::ptrdiff_t>(drop), unlisted.end(),
                   [](Entry a, Entry b) { return a->second.lastAsked < b->second.lastAsked; });
  for (std::size_t k = 0; k < drop; ++k) bundles_.erase(unlisted[k]);
  unlisted_ -= drop;
}

BundleCache::Kept BundleCache::kept() {
  std::lock_guard lock(mutex_);
  return {bundles_.size(), unlisted_};
}

bool BundleCache::isKeptPackage(std::string_view path, bool drainFirst) {
  {
    std::lock_guard lock(mutex_);
    const auto it = bundles_.find(path);
    if (it == bundles_.end() || !it->second.present || !it->second.lease.watched()) return false;
  }
  if (drainFirst) watches_.drain();
  std::lock_guard lock(mutex_);
  const auto it = bundles_.find(path);
  return it != bundles_.end() && it->second.present && it->second.lease.holds();
}

// --- Localized strings -----------------------------------------------------

std::optional<std::shared_ptr<const BundleCache::StringsTable>> BundleCache::stringsFile(
    const Bundle& bundle, std::string_view lproj, Consulted& consulted) {
  using Answer = std::optional<std::shared_ptr<const StringsTable>>;
  bool check = false, present = false;
  {
    std::lock_guard lock(bundle.stringsMutex_);
    if (const auto it = bundle.strings_.find(lproj); it != bundle.strings_.end()) {
      const Bundle::StringsFile& file = it->second;
      // A lease is on the watch of the cache that took it.
      if (file.cache == id_ && file.lease.holds()) {
        consulted.add(file.lease);
        return file.present ? Answer(file.table) : std::nullopt;
      }
      check = !file.lease.watched();
      present = file.present;
    }
  }
  if (check) {
    // Kept without a watch: one stat tells whether it changed.
    consulted.watched = false;
    counters_.statChecks.fetch_add(1, std::memory_order_relaxed);
    std::string path = bundle.path;
    path.append("/Contents/Resources/").append(lproj).append("/InfoPlist.strings");
    struct stat st;
    const bool there = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!there && !present) return std::nullopt;
    if (there && present) {
      std::lock_guard lock(bundle.stringsMutex_);
      const auto it = bundle.strings_.find(lproj);
      if (it != bundle.strings_.end() && !it->second.lease.watched() && it->second.present &&
          it->second.stamp.matches(st)) {
        return it->second.table;
      }
    }
  }
  return loadStringsFile(bundle, lproj, consulted);
}

std::optional<std::shared_ptr<const BundleCache::StringsTable>> BundleCache::loadStringsFile(
    const Bundle& bundle, std::string_view lproj, Consulted& consulted) {
  std::string path = bundle.path;
  path.append("/Contents/Resources/").append(lproj).append("/InfoPlist.strings");
  Bundle::StringsFile entry;
  entry.cache = id_;
  entry.lease = watches_.lease(path, FolderWatch::Use::Contents);
  const struct timespec start = files::coarseNow();
  std::string bytes;
  struct stat st;
  if (files::readFile(path.c_str(), bytes, st, kStringsFileLimit)) {
    counters_.stringsFiles.fetch_add(1, std::memory_order_relaxed);
    entry.present = true;
    entry.stamp = FileStamp::of(st, start);
    if (st.st_nlink > 1) entry.lease = {};
    if (auto entries = parseStringsFile(bytes)) {
      auto table = std::make_shared<StringsTable>();
      for (auto& [key, value] : *entries) table->insert_or_assign(std::move(key), std::move(value));
      entry.table = std::move(table);
    }
  } else if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // There but unreadable (or too large): as damaged as a bad one.
    entry.present = true;
    entry.stamp = FileStamp::of(st, start);
  }
  consulted.add(entry.lease);
  std::lock_guard lock(bundle.stringsMutex_);
  const auto it = bundle.strings_.insert_or_assign(std::string(lproj), std::move(entry)).first;
  return it->second.present ? std::optional(it->second.table) : std::nullopt;
}

std::optional<std::string> BundleCache::localizedInfoString(
    const Bundle& bundle, std::string_view key, const std::vector<std::string>& languages) {
  Consulted consulted;
  return infoString(bundle, key, languages, consulted);
}

std::optional<std::string> BundleCache::infoString(const Bundle& bundle, std::string_view key,
                                                   const std::vector<std::string>& languages,
                                                   Consulted& consulted) {
  for (const auto& lproj : lprojCandidates(languages)) {
    // The first language with a strings file decides, as the bundle's
    // chosen localization does; a damaged file or a missing key there is
    // not covered by a later language.
    const auto table = stringsFile(bundle, lproj, consulted);
    if (!table) continue;
    if (!*table) return std::nullopt;
    const auto it = (*table)->find(key);
    if (it == (*table)->end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

// The name is asked for on every call that shows the bundle: kept, it costs
// one comparison of the languages and a look at the leases of the files it
// came from.
NSString* BundleCache::localizedName(const Bundle& bundle, const std::vector<std::string>& languages) {
  {
    std::lock_guard lock(bundle.stringsMutex_);
    const Bundle::ShownName& shown = bundle.shown_;
    if (shown.cache == id_ && shown.languages == languages && shown.lease.holds()) {
      return shown.name.empty() ? nil : NSString::withValidUTF8(shown.name);
    }
  }
  Consulted consulted;
  std::string name;
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    auto value = infoString(bundle, key, languages, consulted);
    if (value && !value->empty() && isValidUTF8(*value)) {
      name = std::move(*value);
      break;
    }
  }
  NSString* answer = name.empty() ? nil : NSString::withValidUTF8(name);
  if (consulted.watched && consulted.lease.watched()) {
    std::lock_guard lock(bundle.stringsMutex_);
    bundle.shown_ = {id_, languages, std::move(consulted.lease), std::move(name)};
  }
  return answer;
}

}  // namespace detail

}  // namespace vostrel::ls
