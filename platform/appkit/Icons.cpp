// NSWorkspace's iconForFileType: and iconForFile:, and the icon service behind
// them (IconService.h): application bundles' document icons through the
// bundle registry, else the freedesktop icon theme through shared-mime-info,
// kept in memory and watched with inotify.
//
// How an answer is kept: a snapshot holds what was read of the MIME folders
// and the themes' index files for one state of the settings, with the
// answers given in that state (bitmaps by type, file name or folder).
// Every folder a snapshot read is watched before it is read; any event that
// concerns a name an answer depends on raises one process-wide generation
// number, and a snapshot (or a kept image file) is good while the generation
// it was read under holds. Decoded image files are kept by path with the
// state of the file (FileStamp), within a budget of memory, least recently
// used first out.
//
// Left out: see IconService.h.
#include <platform/AppKit.h>

#include "IconService.h"

#include <launchservices/DocumentClaims.h>

#include <fnmatch.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

namespace vostrel::icons {
namespace {

using images::Bitmap;
using images::Bitmaps;
using ls::detail::FileStamp;
using ls::detail::StringMap;

// Decoded pixels kept beyond what live images hold.
constexpr std::size_t kPixelBudget = 64u * 1024 * 1024;
// Answers kept per snapshot; past this the snapshot starts again.
constexpr std::size_t kAnswerLimit = 1024;

constexpr std::string_view kThemes[] = {"Adwaita", "hicolor"};
// The generic document icon, in the order tried.
constexpr std::string_view kGenericDocument[] = {"application-x-generic", "text-x-generic"};

struct timespec coarseNow() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return t;
}

using ls::detail::joinPath;

std::string_view parentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> fileText(const std::string& path, std::size_t limit) {
  std::string bytes;
  struct stat st;
  if (!ls::detail::readFile(path.c_str(), bytes, st, limit)) return std::nullopt;
  return bytes;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// --- Settings ------------------------------------------------------------------

struct Settings {
  std::optional<std::string> home, dataHome, dataDirs;
  bool operator==(const Settings&) const = default;

  static Settings read() {
    auto get = [](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    };
    return {get("HOME"), get("XDG_DATA_HOME"), get("XDG_DATA_DIRS")};
  }

  // Compares without copying: this runs on every call.
  bool current() const {
    auto same = [](const std::optional<std::string>& kept, const char* name) {
      const char* value = std::getenv(name);
      return value == nullptr ? !kept.has_value() : kept.has_value() && *kept == value;
    };
    return same(home, "HOME") && same(dataHome, "XDG_DATA_HOME") && same(dataDirs, "XDG_DATA_DIRS");
  }
};

struct Places {
  std::vector<std::string> mimeDirs;   // highest priority first
  std::vector<std::string> iconBases;  // the same order

  static Places of(const Settings& s) {
    // Relative entries are not valid in these settings and are skipped.
    auto absolute = [](std::string_view p) { return !p.empty() && p.front() == '/'; };
    std::vector<std::string> data;
    const std::string home = s.home && absolute(*s.home) ? *s.home : std::string();
    if (s.dataHome && absolute(*s.dataHome)) {
      data.push_back(*s.dataHome);
    } else if (!home.empty()) {
      data.push_back(joinPath(home, ".local/share"));
    }
    const std::string dirs = s.dataDirs && !s.dataDirs->empty() ? *s.dataDirs : "/usr/local/share:/usr/share";
    for (std::string_view d : split(dirs, ':'))
      if (absolute(d)) data.emplace_back(d);
    Places places;
    auto add = [](std::vector<std::string>& list, std::string path) {
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
    };
    if (!home.empty()) add(places.iconBases, joinPath(home, ".icons"));
    for (const auto& d : data) {
      add(places.mimeDirs, joinPath(d, "mime"));
      add(places.iconBases, joinPath(d, "icons"));
    }
    return places;
  }
};

// --- Watches -------------------------------------------------------------------

// One inotify descriptor for everything the service reads. A watch covers a
// folder and the names in it that matter (every name when none are given);
// a path that does not exist is covered by a watch on its nearest existing
// ancestor for the name that leads to it.
class Watcher {
 public:
  explicit Watcher(std::shared_ptr<ls::WatchCalls> calls) : calls_(std::move(calls)) {}
  ~Watcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Reads the events that are there and answers the generation after them.
  std::uint64_t drain() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return generation();
    alignas(inotify_event) char buffer[16 * 1024];
    bool changed = false;
    for (;;) {
      const ssize_t n = calls_->read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          changed = true;
          continue;
        }
        const auto it = watches_.find(event->wd);
        if (it == watches_.end()) continue;
        if (event->mask & IN_IGNORED) {
          // The folder is gone or the watch was dropped: whatever relied on
          // it is read again, and watched anew then.
          watches_.erase(it);
          changed = true;
          continue;
        }
        const std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
        if (it->second.all || (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) ||
            it->second.names.count(name))
          changed = true;
      }
    }
    if (changed) generation_.fetch_add(1, std::memory_order_acq_rel);
    return generation();
  }

  // Watches `path` for changes of the entries named (all when `names` is
  // empty). False when no watch could be placed: the caller checks with stat.
  bool watch(const std::string& path, std::initializer_list<std::string_view> names) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
      if (initFailed_) return false;
      fd_ = calls_->init();
      if (fd_ < 0) {
        initFailed_ = true;
        return false;
      }
    }
    constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    // A folder made or removed between the look and the watch is looked at
    // again; a few rounds settle any real race.
    for (int round = 0; round < 4; ++round) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        const int wd = calls_->addWatch(fd_, path.c_str(), kMask);
        if (wd >= 0) {
          Interest& interest = watches_[wd];
          if (names.size() == 0) interest.all = true;
          for (auto n : names) interest.names.emplace(n);
          return true;
        }
        if (errno != ENOENT && errno != ENOTDIR) return false;
        continue;
      }
      // Not a folder (yet): watch the nearest existing ancestor for the
      // name that leads here, then look again.
      std::string child(baseName(path));
      std::string ancestor(parentOf(path));
      while (ancestor != "/" && !(::stat(ancestor.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        child = std::string(baseName(ancestor));
        ancestor = std::string(parentOf(ancestor));
      }
      const int wd = calls_->addWatch(fd_, ancestor.c_str(), kMask);
      if (wd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) return false;
        continue;
      }
      watches_[wd].names.insert(std::move(child));
      if (!(::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return true;
    }
    return false;
  }

  // Forgets every watch (the settings name other folders now).
  void reset() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    initFailed_ = false;
    watches_.clear();
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  struct Interest {
    bool all = false;
    std::set<std::string, std::less<>> names;
  };
  std::mutex mutex_;
  std::shared_ptr<ls::WatchCalls> calls_;
  int fd_ = -1;
  bool initFailed_ = false;
  std::unordered_map<int, Interest> watches_;
  std::atomic<std::uint64_t> generation_{1};
};

// --- Counts --------------------------------------------------------------------

struct Counters {
  std::atomic<std::uint64_t> snapshots{0}, decodes{0}, statChecks{0};
};

// --- Decoded image files -----------------------------------------------------

class ImageFiles {
 public:
  ImageFiles(Watcher& watcher, Counters& counters) : watcher_(watcher), counters_(counters) {}

  // The bitmaps of the image file at `path` as it is now, smallest first;
  // nullptr when it cannot be read or holds no image. `generation` is the
  // watcher's, drained by this call.
  std::shared_ptr<const Bitmaps> images(const std::string& path, std::uint64_t generation) {
    bool known = false;
    {
      std::lock_guard lock(mutex_);
      const auto it = entries_.find(path);
      if (it != entries_.end()) {
        Entry& e = it->second;
        e.lastUse = ++clock_;
        if (e.watched && e.checkedAt == generation) return e.images;
        known = true;
      }
    }
    // Watched before it is looked at, so a change after the look is an event.
    const bool watched = watcher_.watch(std::string(parentOf(path)), {baseName(path)});
    if (known) counters_.statChecks.fetch_add(1, std::memory_order_relaxed);
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    {
      std::lock_guard lock(mutex_);
      const auto it = entries_.find(path);
      if (it != entries_.end()) {
        Entry& e = it->second;
        if (exists ? (e.stamp && e.stamp->matches(st)) : !e.stamp) {
          e.checkedAt = generation;
          e.watched = watched;
          return e.images;
        }
      }
    }
    Entry fresh;
    fresh.checkedAt = generation;
    fresh.watched = watched;
    if (exists) {
      const struct timespec start = coarseNow();
      std::string bytes;
      struct stat readSt;
      if (ls::detail::readFile(path.c_str(), bytes, readSt, images::kMaxFileBytes)) {
        counters_.decodes.fetch_add(1, std::memory_order_relaxed);
        fresh.stamp = FileStamp::of(readSt, start);
        Bitmaps decoded = images::decodeImageFile(bytes);
        std::stable_sort(decoded.begin(), decoded.end(), [](const auto& a, const auto& b) {
          return static_cast<long>(a->width) * a->height < static_cast<long>(b->width) * b->height;
        });
        if (!decoded.empty()) {
          // The pixels, and their copy on white once a JPEG is made of them.
          for (const auto& b : decoded) fresh.bytes += 2 * b->rgba.size();
          fresh.images = std::make_shared<const Bitmaps>(std::move(decoded));
        }
      } else {
        // There but not readable as a file: checked again next time.
        fresh.stamp = FileStamp{};
      }
    }
    std::lock_guard lock(mutex_);
    fresh.lastUse = ++clock_;
    auto [it, inserted] = entries_.try_emplace(path);
    if (!inserted) bytes_ -= it->second.bytes;
    it->second = std::move(fresh);
    bytes_ += it->second.bytes;
    evict(it->first);
    return it->second.images;
  }

 private:
  struct Entry {
    std::optional<FileStamp> stamp;  // nullopt: nothing is at the path
    std::shared_ptr<const Bitmaps> images;
    std::uint64_t checkedAt = 0;
    bool watched = false;
    std::uint64_t lastUse = 0;
    std::size_t bytes = 0;
  };

  // Least recently used first, never the entry just made.
  void evict(const std::string& keep) {
    while (bytes_ > kPixelBudget) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->first != keep && it->second.bytes > 0 &&
            (oldest == entries_.end() || it->second.lastUse < oldest->second.lastUse))
          oldest = it;
      if (oldest == entries_.end()) return;
      bytes_ -= oldest->second.bytes;
      entries_.erase(oldest);
    }
  }

  Watcher& watcher_;
  Counters& counters_;
  std::mutex mutex_;
  StringMap<Entry> entries_;
  std::size_t bytes_ = 0;
  std::uint64_t clock_ = 0;
};

// --- The MIME database -------------------------------------------------------

class MimeDatabase {
 public:
  // Reads globs2, icons and generic-icons of each folder, highest priority
  // first.
  void read(const std::vector<std::string>& dirs) {
    std::set<std::string, std::less<>> noGlobs;  // from folders of higher priority
    for (std::size_t d = 0; d < dirs.size(); ++d) {
      std::set<std::string, std::less<>> clearedHere;
      if (auto text = fileText(joinPath(dirs[d], "globs2"), kMimeFileLimit)) {
        for (std::string_view line : lines(*text)) {
          if (line.empty() || line.front() == '#') continue;
          auto fields = split(line, ':');
          if (fields.size() < 3 || fields[1].empty() || fields[2].empty()) continue;
          const std::string_view type = fields[1], pattern = fields[2];
          if (pattern == "__NOGLOBS__") {
            clearedHere.emplace(type);
            continue;
          }
          if (noGlobs.count(type)) continue;
          Glob g;
          g.weight = std::atoi(std::string(fields[0]).c_str());
          g.type = std::string(type);
          g.pattern = std::string(pattern);
          for (std::size_t f = 3; f < fields.size(); ++f)
            for (auto flag : split(fields[f], ','))
              if (flag == "cs") g.caseSensitive = true;
          g.order = globs_.size();
          add(std::move(g));
        }
      }
      noGlobs.insert(clearedHere.begin(), clearedHere.end());
      readIcons(joinPath(dirs[d], "icons"), icons_);
      readIcons(joinPath(dirs[d], "generic-icons"), genericIcons_);
    }
  }

  // The MIME type of a file name, or "" when no glob matches. A match in
  // the name's own case beats one found only by ignoring case (so "x.C" is
  // C++ where "*.C" says so, though "*.c" matches it too), as xdgmime
  // looks; then the highest weight wins, then the longest pattern, then
  // the folder of higher priority and the earlier line.
  std::string typeOf(std::string_view name) const {
    const Glob* best = nullptr;
    bool bestExact = false;
    auto consider = [&](const Glob& g, bool exact) {
      if (best) {
        if (exact != bestExact) {
          if (!exact) return;
        } else if (g.weight != best->weight) {
          if (g.weight < best->weight) return;
        } else if (g.pattern.size() != best->pattern.size()) {
          if (g.pattern.size() < best->pattern.size()) return;
        } else if (g.order > best->order) {
          return;
        }
      }
      best = &g;
      bestExact = exact;
    };
    const std::string lowered = lower(name);
    for (std::size_t i : literals_) {
      const Glob& g = globs_[i];
      if (g.pattern == name) {
        consider(g, true);
      } else if (!g.caseSensitive && lower(g.pattern) == lowered) {
        consider(g, false);
      }
    }
    for (std::size_t start = 0; start < lowered.size(); ++start) {
      const auto it = suffixes_.find(std::string_view(lowered).substr(start));
      if (it == suffixes_.end()) continue;
      for (std::size_t i : it->second) {
        const Glob& g = globs_[i];
        const bool exact = name.substr(start) == std::string_view(g.pattern).substr(1);
        if (exact || !g.caseSensitive) consider(g, exact);
      }
    }
    const std::string terminated(name);
    for (std::size_t i : others_) {
      const Glob& g = globs_[i];
      if (::fnmatch(g.pattern.c_str(), terminated.c_str(), 0) == 0) {
        consider(g, true);
      } else if (!g.caseSensitive && ::fnmatch(g.pattern.c_str(), terminated.c_str(), FNM_CASEFOLD) == 0) {
        consider(g, false);
      }
    }
    return best ? best->type : std::string();
  }

  // The icon names of a type, specific first: its icon (from the icons files,
  // else the type with '/' as '-') and its generic icon (from generic-icons,
  // else the media type with "-x-generic").
  std::vector<std::string> iconNames(std::string_view type) const {
    std::vector<std::string> names;
    const std::size_t slash = type.find('/');
    if (type.empty() || slash == std::string_view::npos) return names;
    if (auto it = icons_.find(type); it != icons_.end()) {
      names.push_back(it->second);
    } else {
      std::string n(type);
      n[slash] = '-';
      names.push_back(std::move(n));
    }
    if (auto it = genericIcons_.find(type); it != genericIcons_.end()) {
      names.push_back(it->second);
    } else {
      names.push_back(std::string(type.substr(0, slash)) + "-x-generic");
    }
    return names;
  }

 private:
  static constexpr std::size_t kMimeFileLimit = 16u * 1024 * 1024;

  struct Glob {
    int weight = 50;
    std::string type, pattern;
    bool caseSensitive = false;
    std::size_t order = 0;
  };

  static bool wild(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

  void add(Glob g) {
    const std::size_t index = globs_.size();
    const std::string_view p = g.pattern;
    if (!wild(p)) {
      literals_.push_back(index);
    } else if (p.size() > 1 && p.front() == '*' && !wild(p.substr(1))) {
      suffixes_[lower(p.substr(1))].push_back(index);
    } else {
      others_.push_back(index);
    }
    globs_.push_back(std::move(g));
  }

  static void readIcons(const std::string& path, StringMap<std::string>& into) {
    auto text = fileText(path, kMimeFileLimit);
    if (!text) return;
    for (std::string_view line : lines(*text)) {
      if (line.empty() || line.front() == '#') continue;
      // "type/subtype:icon-name"; the type's own colon-free form.
      const std::size_t colon = line.rfind(':');
      if (colon == std::string_view::npos || colon == 0 || colon + 1 == line.size()) continue;
      into.try_emplace(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
  }

  std::vector<Glob> globs_;
  std::vector<std::size_t> literals_, others_;
  StringMap<std::vector<std::size_t>> suffixes_;
  StringMap<std::string> icons_, genericIcons_;
};

// --- Themes --------------------------------------------------------------------

struct Theme {
  std::vector<std::string> roots;  // <icon folder>/<theme> that are folders, in order
  std::vector<std::string> dirs;   // scale-1 folders of the first index.theme

  // Reads the first index.theme among the roots: [Icon Theme] Directories,
  // and each listed folder's Scale (1 when not given).
  void readIndex() {
    for (const auto& root : roots) {
      auto text = fileText(joinPath(root, "index.theme"), 4u * 1024 * 1024);
      if (!text) continue;
      std::vector<std::string> listed;
      StringMap<int> scale;
      std::string section;
      for (std::string_view line : lines(*text)) {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
          const std::size_t end = line.find(']');
          section = std::string(line.substr(1, end == std::string_view::npos ? line.size() - 1 : end - 1));
          continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        if (section == "Icon Theme" && key == "Directories") {
          for (auto d : split(value, ','))
            if (!d.empty() && d.find("..") == std::string_view::npos && d.front() != '/') listed.emplace_back(d);
        } else if (key == "Scale") {
          scale[section] = std::atoi(std::string(value).c_str());
        }
      }
      for (auto& d : listed) {
        auto it = scale.find(d);
        if (it == scale.end() || it->second == 1) dirs.push_back(std::move(d));
      }
      return;
    }
  }
};

// --- Snapshots -----------------------------------------------------------------

struct Answer {
  Bitmaps bitmaps;
  // The files the bitmaps came from, checked with stat when unwatched.
  std::vector<std::pair<std::string, FileStamp>> files;
};

struct Snapshot {
  Settings settings;
  Places places;
  MimeDatabase mime;
  std::vector<Theme> themes;
  std::uint64_t generation = 0;
  bool watched = true;
  // Unwatched: the state of what was read (nullopt: it was not there).
  std::vector<std::pair<std::string, std::optional<FileStamp>>> stamps;

  std::shared_mutex answersMutex;
  StringMap<Answer> answers;
};

std::optional<FileStamp> stampOf(const std::string& path, const struct timespec& start) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp::of(st, start);
}

bool stillTheSame(const std::string& path, const std::optional<FileStamp>& kept) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return !kept.has_value();
  return kept.has_value() && kept->matches(st);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names a document type gives itself for an item: the extensions or
// content types it lists by name. The wildcards ("*", public.data,
// public.item, public.content) let an application open anything; they do
// not make its document icon the icon of everything.
bool namesType(const ls::DocumentType& type, const ls::ItemType& item) {
  if (!type.contentTypes.empty()) {
    for (const auto& t : type.contentTypes) {
      if (t == "public.data" || t == "public.item" || t == "public.content") continue;
      if (std::find(item.conformsTo.begin(), item.conformsTo.end(), t) != item.conformsTo.end()) return true;
    }
    return false;
  }
  if (item.extension.empty()) return false;
  for (const auto& e : type.extensions)
    if (e != "*" && lower(e) == item.extension) return true;
  return false;
}

// Where a bundle's icon file named in its Info.plist may be: the name as
// given in Contents/Resources, or with .icns or .png when it has no
// extension. A name with a '/' leads out of Resources and is not used.
std::vector<std::string> iconFileCandidates(const std::string& bundle, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
  const std::string resources = joinPath(bundle, "Contents/Resources");
  if (name.find('.') != std::string::npos && name.front() != '.') return {joinPath(resources, name)};
  return {joinPath(resources, name + ".icns"), joinPath(resources, name + ".png"), joinPath(resources, name)};
}

}  // namespace

// --- The service ---------------------------------------------------------------

struct IconService::State {
  explicit State(std::shared_ptr<ls::WatchCalls> calls)
      : watcher(std::move(calls)), files(watcher, counters) {}

  Counters counters;
  Watcher watcher;
  ImageFiles files;
  std::mutex snapshotMutex;
  std::shared_ptr<Snapshot> snapshot;
  std::mutex itemTypesMutex;
  StringMap<ls::ItemType> itemTypes;

  // The snapshot for the settings and folders as they are now, read anew
  // when anything it read has changed. Drains the watcher: every call makes
  // this first, so the generation it answers is current for the call.
  std::pair<std::shared_ptr<Snapshot>, std::uint64_t> current() {
    std::lock_guard lock(snapshotMutex);
    if (snapshot && !snapshot->settings.current()) {
      const Settings now = Settings::read();
      const Places places = Places::of(now);
      if (places.mimeDirs != snapshot->places.mimeDirs || places.iconBases != snapshot->places.iconBases)
        watcher.reset();
      snapshot.reset();
    }
    const std::uint64_t generation = watcher.drain();
    if (snapshot) {
      if (snapshot->watched) {
        if (snapshot->generation == generation) return {snapshot, generation};
      } else {
        counters.statChecks.fetch_add(1, std::memory_order_relaxed);
        bool same = true;
        for (const auto& [path, stamp] : snapshot->stamps)
          if (!stillTheSame(path, stamp)) {
            same = false;
            break;
          }
        if (same) return {snapshot, generation};
      }
    }
    snapshot = build(generation);
    return {snapshot, generation};
  }

  // Everything is watched before it is read: a change made while reading is
  // an event, and the next call reads again.
  std::shared_ptr<Snapshot> build(std::uint64_t generation) {
    counters.snapshots.fetch_add(1, std::memory_order_relaxed);
    auto s = std::make_shared<Snapshot>();
    s->settings = Settings::read();
    s->places = Places::of(s->settings);
    s->generation = generation;
    const struct timespec start = coarseNow();
    static constexpr std::string_view kMimeFiles[] = {"globs2", "icons", "generic-icons"};
    for (const auto& dir : s->places.mimeDirs) {
      if (!watcher.watch(dir, {kMimeFiles[0], kMimeFiles[1], kMimeFiles[2]})) s->watched = false;
      for (auto f : kMimeFiles) {
        std::string path = joinPath(dir, f);
        auto stamp = stampOf(path, start);
        s->stamps.emplace_back(std::move(path), stamp);
      }
    }
    s->mime.read(s->places.mimeDirs);
    for (auto name : kThemes) {
      Theme theme;
      for (const auto& base : s->places.iconBases) {
        std::string root = joinPath(base, name);
        if (!watcher.watch(root, {})) s->watched = false;
        auto stamp = stampOf(root, start);
        auto index = joinPath(root, "index.theme");
        auto indexStamp = stampOf(index, start);
        s->stamps.emplace_back(root, stamp);
        s->stamps.emplace_back(std::move(index), indexStamp);
        if (isDirectory(root)) theme.roots.push_back(std::move(root));
      }
      theme.readIndex();
      for (const auto& root : theme.roots)
        for (const auto& dir : theme.dirs)
          if (!watcher.watch(joinPath(root, dir), {})) s->watched = false;
      s->themes.push_back(std::move(theme));
    }
    return s;
  }

  // A kept answer, or a new one made by `make`. Answers of an unwatched
  // snapshot are checked file by file.
  template <class Make>
  Bitmaps answer(Snapshot& s, const std::string& key, Make make) {
    {
      std::shared_lock lock(s.answersMutex);
      const auto it = s.answers.find(key);
      if (it != s.answers.end()) {
        if (s.watched) return it->second.bitmaps;
        counters.statChecks.fetch_add(1, std::memory_order_relaxed);
        bool same = true;
        for (const auto& [path, stamp] : it->second.files)
          if (!stillTheSame(path, stamp)) {
            same = false;
            break;
          }
        if (same) return it->second.bitmaps;
      }
    }
    Answer made = make();
    Bitmaps out = made.bitmaps;
    std::unique_lock lock(s.answersMutex);
    if (s.answers.size() >= kAnswerLimit) s.answers.clear();
    s.answers.insert_or_assign(key, std::move(made));
    return out;
  }

  // The icon of the first name a theme has, Adwaita's before hicolor's:
  // every PNG of that name in the theme's scale-1 folders, one per pixel
  // size (the first folder listed wins), smallest first.
  Answer themeIcon(const Snapshot& s, const std::vector<std::string>& names, std::uint64_t generation) {
    Answer a;
    for (const Theme& theme : s.themes) {
      for (const auto& name : names) {
        std::set<std::pair<int, int>> sizes;
        const std::string file = name + ".png";
        for (const auto& dir : theme.dirs) {
          for (const auto& root : theme.roots) {
            std::string path = joinPath(joinPath(root, dir), file);
            struct stat st;
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            auto found = files.images(path, generation);
            if (!found) continue;
            for (const auto& b : *found)
              if (sizes.emplace(b->width, b->height).second) a.bitmaps.push_back(b);
            const struct timespec start = coarseNow();
            if (auto stamp = stampOf(path, start)) a.files.emplace_back(std::move(path), *stamp);
          }
        }
        if (!a.bitmaps.empty()) {
          std::stable_sort(a.bitmaps.begin(), a.bitmaps.end(), [](const auto& x, const auto& y) {
            return static_cast<long>(x->width) * x->height < static_cast<long>(y->width) * y->height;
          });
          return a;
        }
      }
    }
    return a;
  }

  // The type's own names in every theme first, then the generic document
  // icon: Adwaita's generic page must not hide hicolor's icon for the type.
  Answer themeIconOrGeneric(const Snapshot& s, const std::vector<std::string>& names,
                            std::uint64_t generation) {
    Answer a = themeIcon(s, names, generation);
    if (a.bitmaps.empty())
      a = themeIcon(s, std::vector<std::string>(std::begin(kGenericDocument), std::end(kGenericDocument)),
                    generation);
    return a;
  }

  // The first image among a bundle's icon file candidates.
  Bitmaps bundleIconFile(const std::string& bundle, const std::string& name, std::uint64_t generation) {
    for (const auto& path : iconFileCandidates(bundle, name))
      if (auto found = files.images(path, generation)) return *found;
    return {};
  }

  // The document icon of the first application, in the order of the
  // application folders, that names the item's type in a document type
  // with an icon file.
  Bitmaps documentIcon(const ls::ItemType& item, std::uint64_t generation) {
    for (const auto& app : ls::BundleRegistry::shared().applications()) {
      for (const auto& type : app->info.documentTypes) {
        if (!type.iconFile || !namesType(type, item)) continue;
        Bitmaps found = bundleIconFile(app->path, *type.iconFile, generation);
        if (!found.empty()) return found;
      }
    }
    return {};
  }

  // What Launch Services makes of a file named x.<type>: its extension and
  // type identifiers, which depend on the name alone. Kept, because finding
  // out costs a stat call.
  ls::ItemType itemTypeOf(std::string_view type) {
    {
      std::lock_guard lock(itemTypesMutex);
      if (auto it = itemTypes.find(type); it != itemTypes.end()) return it->second;
    }
    // An item that can exist nowhere ("/dev/null" is no folder), so that it
    // is typed by its name alone.
    std::string probe = "/dev/null/x.";
    probe.append(type);
    ls::ItemType item = ls::itemTypeAtPath(probe);
    std::lock_guard lock(itemTypesMutex);
    if (itemTypes.size() >= kAnswerLimit) itemTypes.clear();
    itemTypes.try_emplace(std::string(type), item);
    return item;
  }

  Bitmaps forFileType(std::string_view type) {
    auto [s, generation] = current();
    const bool extension = type.find('/') == std::string_view::npos;
    if (extension) {
      Bitmaps found = documentIcon(itemTypeOf(type), generation);
      if (!found.empty()) return found;
    }
    std::string key = "t:";
    key.append(type);
    return answer(*s, key, [&, &s = s, generation = generation] {
      std::vector<std::string> names;
      if (extension) {
        std::string fileName = "x.";
        fileName.append(type);
        names = s->mime.iconNames(s->mime.typeOf(fileName));
      }
      return themeIconOrGeneric(*s, names, generation);
    });
  }

  Bitmaps forFile(std::string_view path) {
    std::string p(path);
    struct stat st;
    if (!p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      auto [s, generation] = current();
      if (ls::BundleRegistry::isPackageAtPath(p)) {
        auto bundle = ls::BundleRegistry::shared().bundleAtPath(p);
        if (bundle && ls::isApplication(*bundle)) {
          if (bundle->info.iconFile) {
            Bitmaps own = bundleIconFile(bundle->path, *bundle->info.iconFile, generation);
            if (!own.empty()) return own;
          }
          return answer(*s, "application", [&, &s = s, generation = generation] {
            return themeIconOrGeneric(*s, {"application-x-executable"}, generation);
          });
        }
        // Another package: the icon of its kind, by its extension.
        const std::string_view name = baseName(p);
        const std::size_t dot = name.rfind('.');
        return forFileType(dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1));
      }
      return answer(*s, "folder", [&, &s = s, generation = generation] {
        return themeIcon(*s, {"folder", "inode-directory"}, generation);
      });
    }
    auto [s, generation] = current();
    Bitmaps found = documentIcon(ls::itemTypeAtPath(p), generation);
    if (!found.empty()) return found;
    const std::string name(baseName(p));
    return answer(*s, "n:" + name, [&, &s = s, generation = generation] {
      return themeIconOrGeneric(*s, s->mime.iconNames(s->mime.typeOf(name)), generation);
    });
  }
};

IconService::IconService() : IconService(std::make_shared<ls::WatchCalls>()) {}
IconService::IconService(std::shared_ptr<ls::WatchCalls> calls)
    : state_(std::make_unique<State>(std::move(calls))) {}
IconService::~IconService() = default;

IconService& IconService::shared() {
  // Never destroyed: calls may come from threads that outlive static
  // destruction at exit.
  static IconService* const service = new IconService();
  return *service;
}

Bitmaps IconService::forFileType(std::string_view type) { return state_->forFileType(type); }
Bitmaps IconService::forFile(std::string_view path) { return state_->forFile(path); }

IconService::Counts IconService::counts() const {
  return {state_->counters.snapshots.load(), state_->counters.decodes.load(),
          state_->counters.statChecks.load()};
}

}  // namespace vostrel::icons

// --- NSWorkspace -----------------------------------------------------------------

namespace {

NSImage* imageOf(const vostrel::images::Bitmaps& bitmaps) {
  if (bitmaps.empty()) return nil;
  // The workspace's icons are 32 by 32 points until sized otherwise, as on
  // the platform.
  NSImage* image = NSImage::alloc()->initWithSize(NSMakeSize(32, 32));
  for (const auto& b : bitmaps) image->addRepresentation(vostrel::images::BitmapAccess::representation(b));
  return vostrel::autoreleased(image);
}

}  // namespace

NSImage* NSWorkspace::iconForFileType(NSString* fileType) const {
  if (!fileType) return nil;
  try {
    return imageOf(vostrel::icons::IconService::shared().forFileType(fileType->utf8()));
  } catch (const std::exception& e) {
    NSLog(CFSTR("iconForFileType: %s"), e.what());
    return nil;
  }
}

NSImage* NSWorkspace::iconForFile(NSString* fullPath) const {
  if (!fullPath) return nil;
  try {
    return imageOf(vostrel::icons::IconService::shared().forFile(fullPath->utf8()));
  } catch (const std::exception& e) {
    NSLog(CFSTR("iconForFile: %s"), e.what());
    return nil;
  }
}
