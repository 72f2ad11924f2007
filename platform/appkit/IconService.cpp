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

#include "DocumentIcons.h"
#include "IconService.h"
#include "IconTheme.h"
#include "ImageFiles.h"
#include "MimeDatabase.h"
#include "SizedIcon.h"
#include "TextFiles.h"
#include "ThemeChoice.h"

#include <launchservices/DesktopEntries.h>
#include <launchservices/DocumentClaims.h>

#include <files/FileStamp.h>
#include <files/FolderWatch.h>
#include <files/Paths.h>
#include <files/XdgFolders.h>
#include <foundation/StringMap.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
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

// The theme taken when the user chose none (or one that is not there), and
// the one every chain ends in.
constexpr std::string_view kDefaultTheme = "Adwaita";
constexpr std::string_view kLastTheme = "hicolor";
// Themes in one chain: a theme inherits from a few at most.
constexpr std::size_t kChainLimit = 32;
// The generic document icon, in the order tried.
constexpr std::string_view kGenericDocument[] = {"application-x-generic", "text-x-generic"};

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// --- Settings ------------------------------------------------------------------

struct Settings {
  std::optional<std::string> home, dataHome, dataDirs, configHome, configDirs;
  bool operator==(const Settings&) const = default;

  static constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME",
                                           "XDG_CONFIG_DIRS"};

  static Settings read() {
    auto get = [](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    };
    return {get(kNames[0]), get(kNames[1]), get(kNames[2]), get(kNames[3]), get(kNames[4])};
  }

  // Compares without copying: this runs on every call.
  bool current() const {
    auto same = [](const std::optional<std::string>& kept, const char* name) {
      const char* value = std::getenv(name);
      return value == nullptr ? !kept.has_value() : kept.has_value() && *kept == value;
    };
    return same(home, kNames[0]) && same(dataHome, kNames[1]) && same(dataDirs, kNames[2]) &&
           same(configHome, kNames[3]) && same(configDirs, kNames[4]);
  }
};

struct Places {
  std::vector<std::string> mimeDirs;    // highest priority first
  std::vector<std::string> iconBases;   // the same order
  std::vector<std::string> pixmapDirs;  // <data>/pixmaps, searched last
  std::string configHome;               // "" when there is none
  std::vector<std::string> configDirs;

  // From the settings as they are now (files/XdgFolders.h).
  static Places now() {
    Places places;
    auto add = [](std::vector<std::string>& list, std::string path) {
      if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
    };
    const char* home = std::getenv("HOME");
    if (home && *home == '/') add(places.iconBases, joinPath(home, ".icons"));
    const auto data = files::xdgDataFolders();
    for (const auto& d : data) {
      add(places.mimeDirs, joinPath(d, "mime"));
      add(places.iconBases, joinPath(d, "icons"));
    }
    for (const auto& d : data) add(places.pixmapDirs, joinPath(d, "pixmaps"));
    auto config = files::xdgConfig();
    places.configHome = std::move(config.home);
    places.configDirs = std::move(config.dirs);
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
  std::vector<SizedIcon::Sized> bitmaps;
  std::vector<SizedIcon::Scalable> scalables;
  std::shared_ptr<const SizedIcon> icon;  // made of the two when kept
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
  std::vector<IconTheme> themes;  // the chosen theme, its parents, hicolor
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

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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
  State() : files(std::make_shared<ImageFiles>(watch, counters.decodes, counters.statChecks)) {}

  Counters counters;
  FolderWatch watch;
  // Shared with the icons handed out, which make their pictures at other
  // sizes in it after this call returns.
  std::shared_ptr<ImageFiles> files;
  DocumentIcons documents;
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
      const Places places = Places::now();
      // The settings name other folders now: what was watched is let go.
      if (places.mimeDirs != snapshot->places.mimeDirs || places.iconBases != snapshot->places.iconBases ||
          places.configHome != snapshot->places.configHome || places.configDirs != snapshot->places.configDirs)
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
    s->places = Places::now();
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
    for (const auto& f : ThemeChoice::files(s->places.configHome, s->places.configDirs))
      depend(f, FolderWatch::Use::Contents);
    // Where an icon with no theme may be: the icon folders themselves and
    // the pixmap folders.
    for (const auto& base : s->places.iconBases) depend(base, FolderWatch::Use::Listing);
    for (const auto& dir : s->places.pixmapDirs) depend(dir, FolderWatch::Use::Listing);

    // A theme of that name, read; nullopt when no icon folder has one.
    auto load = [&](std::string_view name) -> std::optional<IconTheme> {
      IconTheme theme;
      theme.name = std::string(name);
      for (const auto& base : s->places.iconBases) {
        std::string root = joinPath(base, name);
        depend(root, FolderWatch::Use::Listing);
        depend(joinPath(root, "index.theme"), FolderWatch::Use::Contents);
        if (isDirectory(root)) theme.roots.push_back(std::move(root));
      }
      if (!theme.readIndex()) return std::nullopt;
      for (const auto& root : theme.roots)
        for (const auto& dir : theme.dirs) {
          const Lease lease = watch.lease(joinPath(root, dir.path), FolderWatch::Use::Listing);
          if (lease.watched()) {
            s->lease.join(lease);
          } else {
            s->watched = false;
          }
        }
      return theme;
    };
    // The chosen theme, then what it inherits from, depth first in the order
    // listed (a theme met before is not met again), then hicolor.
    std::set<std::string, std::less<>> met{std::string(kLastTheme)};
    std::function<void(std::string_view)> chain = [&](std::string_view name) {
      if (s->themes.size() >= kChainLimit || !met.emplace(name).second) return;
      auto theme = load(name);
      if (!theme) return;
      const std::vector<std::string> parents = theme->parents;
      s->themes.push_back(std::move(*theme));
      for (const auto& parent : parents) chain(parent);
    };
    const auto chosen = ThemeChoice::read(s->places.configHome, s->places.configDirs);
    if (chosen) chain(*chosen);
    if (s->themes.empty()) chain(kDefaultTheme);
    if (auto last = load(kLastTheme)) s->themes.push_back(std::move(*last));
    // A snapshot that read nothing at all still holds while its folders
    // are as they were.
    if (s->watched && !s->lease.watched()) s->watched = false;
    return s;
  }

  // A kept answer, or a new one made by `make`. Answers kept without a
  // watch are checked file by file.
  template <class Make>
  std::shared_ptr<const SizedIcon> answer(Snapshot& s, const std::string& key, Make make) {
    {
      std::shared_lock lock(s.answersMutex);
      const auto it = s.answers.find(key);
      if (it != s.answers.end()) {
        const Answer& kept = it->second;
        if (s.watched && kept.watched) {
          if (!kept.lease.watched() || kept.lease.holds()) return kept.icon;
        } else {
          counters.statChecks.fetch_add(1, std::memory_order_relaxed);
          if (allTheSame(kept.files)) return kept.icon;
        }
      }
    }
    Answer made = make();
    made.icon = std::make_shared<const SizedIcon>(std::move(made.bitmaps), std::move(made.scalables), files);
    std::shared_ptr<const SizedIcon> out = made.icon;
    std::unique_lock lock(s.answersMutex);
    if (s.answers.size() >= kAnswerLimit) s.answers.clear();
    s.answers.insert_or_assign(key, std::move(made));
    return out;
  }

  // Adds the pictures of one image file to the answer, meant for the sizes
  // `from` to `to` (0: each bitmap for its own size).
  void take(Answer& a, std::string path, int from, int to) {
    auto found = files->images(path);
    a.dependOn(std::move(path), found.lease, files::coarseNow());
    if (found.svg) a.scalables.push_back({found.svg, from, to});
    if (found.images)
      for (const auto& b : *found.images) {
        const int own = std::max(b->width, b->height);
        a.bitmaps.push_back({b, from > 0 ? from : own, to > 0 ? to : own});
      }
  }

  // The icon of the first name a theme of the chain has, in the chain's
  // order: every PNG and SVG of that name in the theme's folders (a bitmap
  // size the first folder listed has wins); else the first name that an
  // icon folder or a pixmap folder holds as a file of its own.
  Answer themeIcon(const Snapshot& s, const std::vector<std::string>& names) {
    Answer a;
    for (const IconTheme& theme : s.themes) {
      for (const auto& name : names) {
        for (auto& file : theme.filesOf(name)) {
          const IconDirectory& dir = *file.dir;
          take(a, std::move(file.path), dir.fromPixels(), dir.toPixels());
        }
        if (!a.bitmaps.empty() || !a.scalables.empty()) return a;
      }
    }
    for (const auto& name : names) {
      if (!isPlainName(name)) continue;
      for (const auto* folders : {&s.places.iconBases, &s.places.pixmapDirs})
        for (const auto& folder : *folders)
          for (const char* extension : {".png", ".svg"}) {
            std::string path = joinPath(folder, name + extension);
            if (!isRegularFile(path)) continue;
            // A scalable picture here is meant for every size.
            take(a, std::move(path), extension[1] == 's' ? 1 : 0, extension[1] == 's' ? images::kMaxRenderSide : 0);
          }
      if (!a.bitmaps.empty() || !a.scalables.empty()) return a;
    }
    return a;
  }

  // The type's own names in every theme first, then those of the types it
  // is a subclass of, nearest first, then the generic document icon:
  // Adwaita's generic page must not hide hicolor's icon for the type.
  Answer themeIconOrGeneric(const Snapshot& s, std::vector<std::string> names, std::string_view type = {}) {
    // The generic document icon a type's media type gives it (application/
    // makes application-x-generic) is no icon of its own: its parents'
    // come first.
    auto ownOnly = [](std::vector<std::string> list) {
      std::erase(list, std::string(kGenericDocument[0]));
      return list;
    };
    if (!type.empty()) names = ownOnly(std::move(names));
    Answer a = themeIcon(s, names);
    auto orElse = [&](const std::vector<std::string>& next) {
      if (!a.bitmaps.empty() || !a.scalables.empty()) return;
      Answer other = themeIcon(s, next);
      // What was looked for before counts too.
      other.watched = other.watched && a.watched;
      other.lease.join(a.lease);
      other.files.insert(other.files.end(), a.files.begin(), a.files.end());
      a = std::move(other);
    };
    if (!type.empty())
      for (const auto& parent : s.mime.parentsOf(type)) orElse(ownOnly(s.mime.iconNames(parent)));
    orElse(std::vector<std::string>(std::begin(kGenericDocument), std::end(kGenericDocument)));
    return a;
  }

  // The first image among a bundle's icon file candidates.
  Bitmaps bundleIconFile(const std::string& bundle, const std::string& name) {
    for (const auto& path : iconFileCandidates(bundle, name))
      if (auto found = files->images(path); found.images) return *found.images;
    return {};
  }

  // The document icon of the first application, in the order of the
  // application folders, that names the item's type in a document type
  // with an icon file.
  std::shared_ptr<const SizedIcon> documentIcon(const ls::ItemType& item) {
    for (const auto& claim : documents.claimsOf(ls::BundleRegistry::shared(), item)) {
      Bitmaps found = bundleIconFile(claim.bundle, claim.iconFile);
      if (!found.empty()) return SizedIcon::ofBitmaps(found, files);
    }
    return nullptr;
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

  std::shared_ptr<const SizedIcon> forFileType(std::string_view type) {
    auto s = current();
    // No file name holds a '/' or is longer than NAME_MAX: such a type is
    // no extension, and gets the generic icon without a look at anything.
    if (type.find('/') != std::string_view::npos || type.size() > NAME_MAX)
      return answer(*s, "generic", [&] { return themeIconOrGeneric(*s, {}); });
    if (auto found = documentIcon(itemTypeOf(type))) return found;
    std::string key = "t:";
    key.append(type);
    return answer(*s, key, [&] {
      std::string fileName = "x.";
      fileName.append(type);
      const std::string mimeType = s->mime.typeOf(fileName);
      return themeIconOrGeneric(*s, s->mime.iconNames(mimeType), mimeType);
    });
  }

  std::shared_ptr<const SizedIcon> forFile(std::string_view path) {
    std::string p(path);
    struct stat st;
    if (!p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      auto s = current();
      if (ls::BundleRegistry::isPackageAtPath(p)) {
        auto bundle = ls::BundleRegistry::shared().bundleAtPath(p);
        if (bundle && ls::isApplication(*bundle)) {
          if (bundle->info.iconFile) {
            Bitmaps own = bundleIconFile(bundle->path, *bundle->info.iconFile);
            if (!own.empty()) return SizedIcon::ofBitmaps(own, files);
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
        if (auto own = files->images(entry->icon); own.images && !own.images->empty())
          return SizedIcon::ofBitmaps(*own.images, files);
      } else if (!entry->icon.empty()) {
        const std::string icon = entry->icon;
        return answer(*s, "i:" + icon, [&] { return themeIconOrGeneric(*s, {icon, "application-x-executable"}); });
      }
      return answer(*s, "application", [&] { return themeIconOrGeneric(*s, {"application-x-executable"}); });
    }
    if (auto found = documentIcon(ls::itemTypeAtPath(p))) return found;
    const std::string name(baseName(p));
    return answer(*s, "n:" + name, [&] {
      const std::string mimeType = s->mime.typeOf(name);
      return themeIconOrGeneric(*s, s->mime.iconNames(mimeType), mimeType);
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

std::shared_ptr<const SizedIcon> IconService::forFileType(std::string_view type) {
  return state_->forFileType(type);
}
std::shared_ptr<const SizedIcon> IconService::forFile(std::string_view path) { return state_->forFile(path); }

IconService::Counts IconService::counts() const {
  return {state_->counters.snapshots.load(), state_->counters.decodes.load(),
          state_->counters.statChecks.load(), state_->files->renditionsMade(), state_->documents.made()};
}

}  // namespace vostrel::icons

// --- NSWorkspace -----------------------------------------------------------------

namespace {

// The workspace's icons are 32 by 32 points until sized otherwise, as on
// the platform. An icon that has only scalable pictures starts with one
// rendered at that size; one whose pictures all fail to draw is no icon.
NSImage* imageOf(const std::shared_ptr<const vostrel::icons::SizedIcon>& icon) {
  namespace images = vostrel::images;
  if (!icon || icon->empty()) return nil;
  constexpr int kDefaultSize = 32;
  images::Bitmaps bitmaps = icon->bitmaps();
  if (bitmaps.empty())
    if (auto first = icon->at(kDefaultSize, kDefaultSize)) bitmaps.push_back(std::move(first));
  if (bitmaps.empty()) return nil;
  NSImage* image = NSImage::alloc()->initWithSize(NSMakeSize(kDefaultSize, kDefaultSize));
  for (const auto& b : bitmaps) image->addRepresentation(images::BitmapAccess::representation(b));
  images::BitmapAccess::setSource(image, icon);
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
