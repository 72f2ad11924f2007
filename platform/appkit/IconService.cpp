// The icon service behind NSWorkspace's iconForFileType: and iconForFile:
// (IconService.h): application bundles' document icons through the bundle
// registry, else the freedesktop icon theme (IconTheme.h) through
// shared-mime-info (MimeDatabase.h), kept in memory under leases of one
// folder watch (files/FolderWatch.h); and NSWorkspace's two calls on it.
//
// How an answer is kept: a snapshot holds what was read of the MIME folders
// and the themes' index files for one state of the settings, with the
// answers given in that state (bitmaps by type, file name or folder).
// Everything a snapshot read is leased before it is read (the MIME files,
// each theme's folder, index.theme and listed folders), and a snapshot is
// good while all its leases hold; an answer holds besides the leases of
// the image files it was decoded from (ImageFiles.h). When a lease cannot
// be had, the snapshot keeps the state of what it read (FileStamp) and each
// answer the state of its files, and both are checked with stat.
//
// Left out: see IconService.h, IconTheme.h and MimeDatabase.h.
#include <platform/AppKit.h>

#include "IconService.h"
#include "IconTheme.h"
#include "ImageFiles.h"
#include "MimeDatabase.h"
#include "TextFiles.h"

#include <launchservices/DesktopEntries.h>
#include <launchservices/DocumentClaims.h>

#include <files/FileStamp.h>
#include <files/FolderWatch.h>
#include <files/Paths.h>
#include <foundation/StringMap.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace vostrel::icons {
namespace {

using files::FileStamp;
using files::FolderWatch;
using files::joinPath;
using files::Lease;
using images::Bitmap;
using images::Bitmaps;

// Answers kept per snapshot; past this the snapshot starts again.
constexpr std::size_t kAnswerLimit = 1024;

constexpr std::string_view kThemes[] = {"Adwaita", "hicolor"};
// The generic document icon, in the order tried.
constexpr std::string_view kGenericDocument[] = {"application-x-generic", "text-x-generic"};

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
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

// --- Counts --------------------------------------------------------------------

struct Counters {
  std::atomic<std::uint64_t> snapshots{0}, decodes{0}, statChecks{0};
};

// --- Snapshots -----------------------------------------------------------------

// What an answer depends on: while watched, its lease; otherwise the state
// of every file it was read from, checked with stat.
struct Answer {
  Bitmaps bitmaps;
  bool watched = true;
  Lease lease;  // the image files'; empty when it was read from none
  std::vector<std::pair<std::string, std::optional<FileStamp>>> files;

  // Makes the answer depend on one more image file.
  void dependOn(std::string path, const Lease& fileLease, const struct timespec& start);
};

struct Snapshot {
  Settings settings;
  Places places;
  MimeDatabase mime;
  std::vector<IconTheme> themes;
  bool watched = true;
  Lease lease;  // while watched: everything it read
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

void Answer::dependOn(std::string path, const Lease& fileLease, const struct timespec& start) {
  if (fileLease.watched()) {
    lease.join(fileLease);
  } else {
    watched = false;
  }
  auto stamp = stampOf(path, start);
  files.emplace_back(std::move(path), stamp);
}

bool allTheSame(const std::vector<std::pair<std::string, std::optional<FileStamp>>>& stamps) {
  for (const auto& [path, stamp] : stamps)
    if (!stillTheSame(path, stamp)) return false;
  return true;
}

}  // namespace

// --- The service ---------------------------------------------------------------

struct IconService::State {
  State() : files(watch, counters.decodes, counters.statChecks) {}

  Counters counters;
  FolderWatch watch;
  ImageFiles files;
  std::mutex snapshotMutex;
  std::shared_ptr<Snapshot> snapshot;
  std::mutex itemTypesMutex;
  StringMap<ls::ItemType> itemTypes;

  // The snapshot for the settings and folders as they are now, read anew
  // when anything it read has changed. Takes the watch's events: every call
  // makes this first, so the leases it then reads are current for the call.
  std::shared_ptr<Snapshot> current() {
    std::lock_guard lock(snapshotMutex);
    if (snapshot && !snapshot->settings.current()) {
      const Settings now = Settings::read();
      const Places places = Places::of(now);
      // The settings name other folders now: what was watched is let go.
      if (places.mimeDirs != snapshot->places.mimeDirs || places.iconBases != snapshot->places.iconBases)
        watch.reset();
      snapshot.reset();
    }
    watch.drain();
    if (snapshot) {
      if (snapshot->watched) {
        if (snapshot->lease.holds()) return snapshot;
      } else {
        counters.statChecks.fetch_add(1, std::memory_order_relaxed);
        if (allTheSame(snapshot->stamps)) return snapshot;
      }
    }
    snapshot = build();
    return snapshot;
  }

  // Everything is leased before it is read: a change made while reading
  // ends the lease, and the next call reads again.
  std::shared_ptr<Snapshot> build() {
    counters.snapshots.fetch_add(1, std::memory_order_relaxed);
    auto s = std::make_shared<Snapshot>();
    s->settings = Settings::read();
    s->places = Places::of(s->settings);
    const struct timespec start = files::coarseNow();
    auto depend = [&](const std::string& path, FolderWatch::Use use) {
      const Lease lease = watch.lease(path, use);
      if (lease.watched()) {
        s->lease.join(lease);
      } else {
        s->watched = false;
      }
      s->stamps.emplace_back(path, stampOf(path, start));
    };
    for (const auto& dir : s->places.mimeDirs)
      for (auto f : MimeDatabase::kFiles) depend(joinPath(dir, f), FolderWatch::Use::Contents);
    s->mime.read(s->places.mimeDirs);
    for (auto name : kThemes) {
      IconTheme theme;
      for (const auto& base : s->places.iconBases) {
        std::string root = joinPath(base, name);
        depend(root, FolderWatch::Use::Listing);
        depend(joinPath(root, "index.theme"), FolderWatch::Use::Contents);
        if (isDirectory(root)) theme.roots.push_back(std::move(root));
      }
      theme.readIndex();
      for (const auto& root : theme.roots)
        for (const auto& dir : theme.dirs) {
          const Lease lease = watch.lease(joinPath(root, dir), FolderWatch::Use::Listing);
          if (lease.watched()) {
            s->lease.join(lease);
          } else {
            s->watched = false;
          }
        }
      s->themes.push_back(std::move(theme));
    }
    // A snapshot that read nothing at all still holds while its folders
    // are as they were.
    if (s->watched && !s->lease.watched()) s->watched = false;
    return s;
  }

  // A kept answer, or a new one made by `make`. Answers kept without a
  // watch are checked file by file.
  template <class Make>
  Bitmaps answer(Snapshot& s, const std::string& key, Make make) {
    {
      std::shared_lock lock(s.answersMutex);
      const auto it = s.answers.find(key);
      if (it != s.answers.end()) {
        const Answer& kept = it->second;
        if (s.watched && kept.watched) {
          if (!kept.lease.watched() || kept.lease.holds()) return kept.bitmaps;
        } else {
          counters.statChecks.fetch_add(1, std::memory_order_relaxed);
          if (allTheSame(kept.files)) return kept.bitmaps;
        }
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
  Answer themeIcon(const Snapshot& s, const std::vector<std::string>& names) {
    Answer a;
    for (const IconTheme& theme : s.themes) {
      for (const auto& name : names) {
        std::set<std::pair<int, int>> sizes;
        for (auto& path : theme.filesOf(name)) {
          auto found = files.images(path);
          a.dependOn(std::move(path), found.lease, files::coarseNow());
          if (!found.images) continue;
          for (const auto& b : *found.images)
            if (sizes.emplace(b->width, b->height).second) a.bitmaps.push_back(b);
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
  Answer themeIconOrGeneric(const Snapshot& s, const std::vector<std::string>& names) {
    Answer a = themeIcon(s, names);
    if (a.bitmaps.empty()) {
      Answer generic =
          themeIcon(s, std::vector<std::string>(std::begin(kGenericDocument), std::end(kGenericDocument)));
      // What the type's own names were looked for in counts too.
      generic.watched = generic.watched && a.watched;
      generic.lease.join(a.lease);
      generic.files.insert(generic.files.end(), a.files.begin(), a.files.end());
      a = std::move(generic);
    }
    return a;
  }

  // The first image among a bundle's icon file candidates.
  Bitmaps bundleIconFile(const std::string& bundle, const std::string& name) {
    for (const auto& path : iconFileCandidates(bundle, name))
      if (auto found = files.images(path); found.images) return *found.images;
    return {};
  }

  // The document icon of the first application, in the order of the
  // application folders, that names the item's type in a document type
  // with an icon file.
  Bitmaps documentIcon(const ls::ItemType& item) {
    for (const auto& app : ls::BundleRegistry::shared().applications()) {
      for (const auto& type : app->info.documentTypes) {
        if (!type.iconFile || !namesType(type, item)) continue;
        Bitmaps found = bundleIconFile(app->path, *type.iconFile);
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
    auto s = current();
    // No file name holds a '/' or is longer than NAME_MAX: such a type is
    // no extension, and gets the generic icon without a look at anything.
    if (type.find('/') != std::string_view::npos || type.size() > NAME_MAX)
      return answer(*s, "generic", [&] { return themeIconOrGeneric(*s, {}); });
    Bitmaps found = documentIcon(itemTypeOf(type));
    if (!found.empty()) return found;
    std::string key = "t:";
    key.append(type);
    return answer(*s, key, [&] {
      std::string fileName = "x.";
      fileName.append(type);
      return themeIconOrGeneric(*s, s->mime.iconNames(s->mime.typeOf(fileName)));
    });
  }

  Bitmaps forFile(std::string_view path) {
    std::string p(path);
    struct stat st;
    if (!p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      auto s = current();
      if (ls::BundleRegistry::isPackageAtPath(p)) {
        auto bundle = ls::BundleRegistry::shared().bundleAtPath(p);
        if (bundle && ls::isApplication(*bundle)) {
          if (bundle->info.iconFile) {
            Bitmaps own = bundleIconFile(bundle->path, *bundle->info.iconFile);
            if (!own.empty()) return own;
          }
          return answer(*s, "application", [&] {
            return themeIconOrGeneric(*s, {"application-x-executable"});
          });
        }
        // Another package: the icon of its kind, by its extension.
        const std::string_view name = baseName(p);
        const std::size_t dot = name.rfind('.');
        return forFileType(dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1));
      }
      return answer(*s, "folder", [&] { return themeIcon(*s, {"folder", "inode-directory"}); });
    }
    auto s = current();
    if (auto [catalog, entry] = ls::DesktopEntries::shared().entryAtPath(p); entry) {
      // A desktop entry's own icon: an image file where Icon= is a path,
      // else a name in the icon themes.
      if (!entry->icon.empty() && entry->icon.front() == '/') {
        if (auto own = files.images(entry->icon); own.images && !own.images->empty()) return *own.images;
      } else if (!entry->icon.empty()) {
        const std::string icon = entry->icon;
        return answer(*s, "i:" + icon, [&] { return themeIconOrGeneric(*s, {icon, "application-x-executable"}); });
      }
      return answer(*s, "application", [&] { return themeIconOrGeneric(*s, {"application-x-executable"}); });
    }
    Bitmaps found = documentIcon(ls::itemTypeAtPath(p));
    if (!found.empty()) return found;
    const std::string name(baseName(p));
    return answer(*s, "n:" + name, [&] {
      return themeIconOrGeneric(*s, s->mime.iconNames(s->mime.typeOf(name)));
    });
  }
};

IconService::IconService() : state_(std::make_unique<State>()) {}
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
