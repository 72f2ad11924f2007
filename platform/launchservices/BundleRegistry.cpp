// The bundle registry behind Launch Services, NSWorkspace and the file
// manager: which application bundles the application folders hold, the
// bundle at a path, localized Info.plist strings, and whether a directory is
// a package. Instead of a registration database it looks at the folders
// themselves and keeps what it read, checked against each file's or folder's
// identity (device, inode, size, modification and change times) at every
// query, so a query after a change sees it and an unchanged folder or
// Info.plist is never read again. A cache hit for a path costs one stat.
//
// Left out: registering bundles found elsewhere (a bundle outside the
// folders is known only by its path), searching the folders recursively,
// aliases, and noticing a change before the next query (no inotify).
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "BundleRegistry.h"

namespace vostrel::ls {

namespace detail {

namespace {

long long nanoseconds(const struct timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether a file changed so close to `readStart` that another change after
// the read could leave the same timestamps: file times come from the
// kernel's coarse clock, one tick apart, and some filesystems keep whole
// seconds only (their nanoseconds read zero).
bool changedTooRecently(const struct timespec& changed, const struct timespec& readStart) {
  const long long margin = changed.tv_nsec == 0 ? 2'000'000'000LL : 20'000'000LL;
  return nanoseconds(changed) + margin >= nanoseconds(readStart);
}

}  // namespace

bool FileStamp::matches(const struct stat& st) const {
  return valid && dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
         sameTime(mtime, st.st_mtim) && sameTime(ctime, st.st_ctim);
}

bool FileStamp::matches(const FileStamp& other) const {
  return valid && other.valid && dev == other.dev && ino == other.ino &&
         size == other.size && sameTime(mtime, other.mtime) && sameTime(ctime, other.ctime);
}

FileStamp FileStamp::of(const struct stat& st, const struct timespec& readStart) {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  // The change time moves with every write, rename into place or chmod, and
  // nobody can set it back, so it alone decides whether the state is settled.
  s.valid = !changedTooRecently(st.st_ctim, readStart);
  return s;
}

}  // namespace detail

namespace {

using detail::FileStamp;

struct timespec coarseNow() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return t;
}

// "a/b/" and "a/b//" are "a/b"; "/" stays "/".
std::string_view trimTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// `dir` + `tail` as a C string, on the stack when it fits, so the lookups
// made on every call allocate nothing.
class JoinedPath {
 public:
  JoinedPath(std::string_view dir, std::string_view tail) {
    if (dir == "/" && !tail.empty() && tail.front() == '/') dir = {};
    const std::size_t n = dir.size() + tail.size();
    if (n < sizeof(buffer_)) {
      if (!dir.empty()) std::memcpy(buffer_, dir.data(), dir.size());
      if (!tail.empty()) std::memcpy(buffer_ + dir.size(), tail.data(), tail.size());
      buffer_[n] = '\0';
      cstr_ = buffer_;
    } else {
      heap_.reserve(n);
      heap_.append(dir).append(tail);
      cstr_ = heap_.c_str();
    }
  }
  JoinedPath(const JoinedPath&) = delete;
  JoinedPath& operator=(const JoinedPath&) = delete;
  const char* c_str() const { return cstr_; }

 private:
  char buffer_[PATH_MAX];
  std::string heap_;
  const char* cstr_;
};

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

void anchor() {}

}  // namespace

const std::string& detail::defaultCoreServicesDir() {
  static const std::string dir = [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&anchor), &info) == 0 || !info.dli_fname ||
        !*info.dli_fname) {
      return std::string();
    }
    const std::string_view lib = info.dli_fname;
    const auto slash = lib.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view(".")
                                        : slash == 0 ? std::string_view("/") : lib.substr(0, slash);
    return joinPath(folder, "CoreServices");
  }();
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

}  // namespace

Bundle::Bundle(std::string path, BundleInfo info) : path(std::move(path)), info(std::move(info)) {}

std::string_view Bundle::fileName() const {
  const std::string_view p = path;
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

BundleRegistry::BundleRegistry() = default;
BundleRegistry::~BundleRegistry() = default;

BundleRegistry& BundleRegistry::shared() {
  // Never destroyed: threads of the host may still ask while the process exits.
  static BundleRegistry* const registry = new BundleRegistry;
  return *registry;
}

// --- Bundles by path -------------------------------------------------------

std::shared_ptr<const Bundle> BundleRegistry::bundleAtPath(std::string_view path) {
  path = trimTrailingSlashes(path);
  if (path.empty() || path.find('\0') != std::string_view::npos) return nullptr;
  JoinedPath plist(path, "/Contents/Info.plist");
  struct stat st;
  if (::stat(plist.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    forgetBundle(path);
    return nullptr;
  }
  {
    std::shared_lock lock(bundlesMutex_);
    const auto it = bundles_.find(path);
    if (it != bundles_.end() && it->second.stamp.matches(st)) return it->second.bundle;
  }
  return loadBundle(path, plist.c_str());
}

std::shared_ptr<const Bundle> BundleRegistry::loadBundle(std::string_view path,
                                                         const char* infoPlistPath) {
  infoPlistReads_.fetch_add(1, std::memory_order_relaxed);
  const struct timespec start = coarseNow();
  std::string bytes;
  struct stat st;
  if (!detail::readFile(infoPlistPath, bytes, st, detail::kInfoPlistLimit)) {
    forgetBundle(path);
    return nullptr;
  }
  const FileStamp stamp = FileStamp::of(st, start);
  auto info = parseInfoPlist(bytes);
  std::shared_ptr<const Bundle> bundle =
      info ? std::make_shared<const Bundle>(std::string(path), std::move(*info)) : nullptr;

  std::unique_lock lock(bundlesMutex_);
  auto [it, inserted] = bundles_.try_emplace(std::string(path));
  CachedBundle& cached = it->second;
  // Read again but unchanged (another thread read it meanwhile, or the file
  // was too fresh to trust its timestamps): keep the bundle already handed
  // out, so that callers see one object and its parsed strings stay cached.
  if (!inserted && cached.bundle && bundle && cached.bundle->info == bundle->info) {
    cached.stamp = stamp;
    return cached.bundle;
  }
  cached = CachedBundle{stamp, bundle};
  return bundle;
}

void BundleRegistry::forgetBundle(std::string_view path) {
  {
    std::shared_lock lock(bundlesMutex_);
    if (bundles_.find(path) == bundles_.end()) return;
  }
  std::unique_lock lock(bundlesMutex_);
  const auto it = bundles_.find(path);
  if (it != bundles_.end()) bundles_.erase(it);
}

// --- Application folders ---------------------------------------------------

void BundleRegistry::refreshFoldersLocked() {
  const char* applicationDirs = setting("VOSTREL_APPLICATION_DIRS");
  const char* home = setting("HOME");
  const char* coreServicesDir = setting("VOSTREL_CORESERVICES_DIR");
  if (!settingsRead_ || !sameSetting(settings_.applicationDirs, applicationDirs) ||
      !sameSetting(settings_.home, home) ||
      !sameSetting(settings_.coreServicesDir, coreServicesDir)) {
    settingsRead_ = true;
    settings_ = {copySetting(applicationDirs), copySetting(home), copySetting(coreServicesDir)};
    std::vector<Folder> next;
    for (auto& path : searchedFolders(applicationDirs, home, coreServicesDir)) {
      // A folder still searched keeps what was read of it.
      const auto old = std::find_if(folders_.begin(), folders_.end(),
                                    [&](const Folder& f) { return f.path == path; });
      if (old != folders_.end()) {
        next.push_back(std::move(*old));
      } else {
        next.push_back(Folder{std::move(path), {}, {}});
      }
    }
    folders_ = std::move(next);
  }
  for (Folder& folder : folders_) {
    struct stat st;
    if (::stat(folder.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      folder.stamp = {};
      folder.bundlePaths.clear();
    } else if (!folder.stamp.matches(st)) {
      rescanFolder(folder);
    }
  }
}

void BundleRegistry::rescanFolder(Folder& folder) {
  folder.stamp = {};
  folder.bundlePaths.clear();
  const struct timespec start = coarseNow();
  folderListings_.fetch_add(1, std::memory_order_relaxed);
  DIR* dir = ::opendir(folder.path.c_str());
  if (!dir) return;
  // The folder's state is taken before its entries are read: a change made
  // while reading leaves the state behind and is read at the next query.
  struct stat st;
  const bool stamped = ::fstat(::dirfd(dir), &st) == 0;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() > 4 && name.ends_with(".app")) names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  folder.bundlePaths.reserve(names.size());
  for (const auto& name : names) folder.bundlePaths.push_back(joinPath(folder.path, name));
  if (stamped) folder.stamp = FileStamp::of(st, start);
}

std::vector<std::shared_ptr<const Bundle>> BundleRegistry::applications() {
  std::lock_guard lock(foldersMutex_);
  refreshFoldersLocked();
  std::vector<std::shared_ptr<const Bundle>> out;
  for (const Folder& folder : folders_) {
    // Each entry goes through the path cache, which checks its Info.plist:
    // one written after the folder was read, changed or damaged since is
    // seen here without reading the folder again.
    for (const auto& path : folder.bundlePaths) {
      if (auto bundle = bundleAtPath(path)) out.push_back(std::move(bundle));
    }
  }
  return out;
}

std::shared_ptr<const Bundle> BundleRegistry::findApplication(std::string_view name) {
  if (name.empty() || name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return nullptr;
  }
  std::string fileName(name);
  if (!name.ends_with(".app")) fileName += ".app";
  if (fileName.size() <= 4) return nullptr;

  std::lock_guard lock(foldersMutex_);
  refreshFoldersLocked();
  for (const Folder& folder : folders_) {
    const std::size_t prefix = folder.path == "/" ? 1 : folder.path.size() + 1;
    auto nameOf = [prefix](const std::string& path) { return std::string_view(path).substr(prefix); };
    const auto it = std::lower_bound(
        folder.bundlePaths.begin(), folder.bundlePaths.end(), fileName,
        [&](const std::string& path, const std::string& n) { return nameOf(path) < n; });
    if (it == folder.bundlePaths.end() || nameOf(*it) != fileName) continue;
    if (auto bundle = bundleAtPath(*it)) return bundle;
  }
  return nullptr;
}

// --- Localized strings -----------------------------------------------------

std::shared_ptr<const Bundle::StringsTable> BundleRegistry::stringsTable(
    const Bundle& bundle, const std::string& lproj, const std::string& file,
    const struct stat& st) {
  {
    std::lock_guard lock(bundle.stringsMutex_);
    const auto it = bundle.strings_.find(lproj);
    if (it != bundle.strings_.end() && it->second.stamp.matches(st)) return it->second.table;
  }
  stringsReads_.fetch_add(1, std::memory_order_relaxed);
  const struct timespec start = coarseNow();
  std::string bytes;
  struct stat readSt;
  Bundle::StringsFile entry;
  if (detail::readFile(file.c_str(), bytes, readSt, detail::kStringsFileLimit)) {
    entry.stamp = FileStamp::of(readSt, start);
    if (auto entries = parseStringsFile(bytes)) {
      auto table = std::make_shared<Bundle::StringsTable>();
      for (auto& [key, value] : *entries) table->insert_or_assign(std::move(key), std::move(value));
      entry.table = std::move(table);
    }
  }
  std::lock_guard lock(bundle.stringsMutex_);
  bundle.strings_.insert_or_assign(lproj, entry);
  return entry.table;
}

std::optional<std::string> BundleRegistry::localizedInfoString(
    const Bundle& bundle, std::string_view key, const std::vector<std::string>& languages) {
  for (const auto& language : languages) {
    for (const auto& candidate : localizationCandidates(language)) {
      std::string lproj = candidate + ".lproj";
      const std::string file = bundle.path + "/Contents/Resources/" + lproj + "/InfoPlist.strings";
      struct stat st;
      if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // The first language with a strings file decides, as the bundle's
      // chosen localization does; a damaged file or a missing key there is
      // not covered by a later language.
      const auto table = stringsTable(bundle, lproj, file, st);
      if (!table) return std::nullopt;
      const auto it = table->find(key);
      if (it == table->end()) return std::nullopt;
      return it->second;
    }
  }
  return std::nullopt;
}

BundleRegistry::ReadCounts BundleRegistry::readCounts() const {
  return {folderListings_.load(std::memory_order_relaxed),
          infoPlistReads_.load(std::memory_order_relaxed),
          stringsReads_.load(std::memory_order_relaxed)};
}

// --- Packages --------------------------------------------------------------

bool BundleRegistry::isPackageAtPath(std::string_view path) {
  path = trimTrailingSlashes(path);
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  struct stat st;
  {
    JoinedPath dir(path, {});
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return hasPackageExtension(path) || holdsInfoPlist(path, st);
}

}  // namespace vostrel::ls
