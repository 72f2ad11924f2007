// Launch Services' bundle registry in plain C++ types: the application
// bundles found in the application folders, the bundle at a path and its
// localized Info.plist strings (kept by the bundle cache, BundleCache.h),
// and the package test the Finder applies to directories. NSWorkspace,
// NSFileManager and the LS* functions wrap these answers into platform
// objects; nothing here knows Foundation.
//
// Left out: the Launch Services database and its registration calls
// (bundles are found by looking at the folders, not registered), searching
// the folders recursively, aliases, and UTI conformance.
#pragma once

#include <launchservices/Bundle.h>
#include <launchservices/BundleCache.h>
#include <launchservices/InfoPlist.h>
#include <launchservices/StringsFile.h>

#include <files/FileStamp.h>
#include <files/FolderWatch.h>
#include <foundation/EnvironmentMark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vostrel::ls {

// ---------------------------------------------------------------------------
// Packages

// Directory extensions that make a directory a package (a single item in the
// Finder and the open panel), compared without regard to ASCII case: bundle
// kinds of the system (applications, frameworks, plug-ins, kernel extensions,
// installer packages, XPC services, app extensions, Quick Look, Spotlight,
// preference panes, screen savers, widgets, audio components, documentation
// sets, Automator actions, services) and the document packages that ship
// with it (rich text with attachments, Xcode projects).
inline constexpr std::array<std::string_view, 21> kPackageExtensions = {
    "app",    "bundle",      "framework",  "plugin",   "kext",      "pkg",
    "mpkg",   "xpc",         "appex",      "qlgenerator", "mdimporter",
    "prefPane", "saver",     "wdgt",       "component", "docset",
    "action", "service",     "menu",       "rtfd",     "xcodeproj",
};

// ---------------------------------------------------------------------------
// Registry

namespace detail {

// CoreServices beside the libvostrel-platform.so this code was loaded from
// (empty when that cannot be told).
const std::string& defaultCoreServicesDir();

}  // namespace detail

// Finds bundles. Every query reads the settings again and sees every change
// on disk that was complete when the query began, so bundles added, changed
// or removed are seen at the next query. Safe to call from any number of
// threads.
//
// What was read is kept, each entry (a folder's list of names, an
// Info.plist, an InfoPlist.strings, a language a bundle lacks) under a lease
// of the registry's folder watch (files/FolderWatch.h; the process's
// registry shares FolderWatch::shared()), whose inotify watches cover every
// folder its path goes through, from the root down and through any
// symbolic link on the way, so that a folder renamed above it or a link
// pointed elsewhere is seen too. A query first takes the events
// queued since the last one (one ioctl(FIONREAD) when nothing happened: the
// kernel queues an event before the call that made the change returns),
// drops exactly the entries they concern, and answers the rest from memory
// with no further system call. Where no watch can be added (the watch
// table is full, inotify is missing, the path is relative or crosses a
// network or FUSE file system, the file has a second hard link) the entry
// is checked with one stat per query instead, as a FileStamp: the answer is
// never stale, only slower. When the kernel's event queue overflows, every
// entry is read again; a child of fork() starts watches of its own. The
// watch's inotify calls are those installed with files::ScopedWatchCalls
// when each look begins. What it keeps of paths no application folder
// lists, and the watches it holds, are bounded (Limits): past them the
// least recently asked bundles are given up, and then their watches.
//
// Settings (read at each query, unset or empty meaning the default):
//   VOSTREL_APPLICATION_DIRS  colon-separated application folders, searched
//                             in order; empty entries are skipped. Default
//                             /Applications:/Applications/Utilities:
//                             /System/Applications:$HOME/Applications
//   VOSTREL_CORESERVICES_DIR  the platform's own CoreServices folder, always
//                             searched after those. Default: CoreServices
//                             beside the loaded libvostrel-platform.so
class BundleRegistry {
 public:
  struct Limits {
    std::size_t unlistedBundles = detail::BundleCache::kUnlistedLimit;
    files::FolderWatch::Limits watch;
  };

  // A registry with a folder watch of its own (the process's registry
  // shares files::FolderWatch::shared()).
  BundleRegistry();
  explicit BundleRegistry(Limits limits);
  ~BundleRegistry();
  BundleRegistry(const BundleRegistry&) = delete;
  BundleRegistry& operator=(const BundleRegistry&) = delete;

  // The process's registry.
  static BundleRegistry& shared();

  // Makes the calls this thread makes on `registry` while it is open one
  // query: what changed on disk is looked at once, when it opens, so every
  // call sees the changes made before then (and may not see later ones).
  // For a caller that asks several things about one item at once: a
  // bundle, then its localized name. Lives on the stack; may nest.
  class Query {
   public:
    explicit Query(BundleRegistry& registry);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

   private:
    const BundleRegistry* outer_;
  };

  // Every application bundle (a directory X.app directly in a searched
  // folder, holding a Contents/Info.plist that reads), in folder order, then
  // by file name in byte order within a folder.
  std::vector<std::shared_ptr<const Bundle>> applications();

  // The application folders searched now, in order, as the settings above
  // name them.
  static std::vector<std::string> applicationFolders();

  // The first application in folder order whose file name is `name` or
  // `name` + ".app"; exact and case-sensitive. nullptr when none.
  std::shared_ptr<const Bundle> findApplication(std::string_view name);

  // The bundle whose directory is exactly `path` (trailing slashes ignored),
  // inside the application folders or not: any directory holding a
  // Contents/Info.plist that reads. nullptr otherwise. An entry of an
  // application folder is found through that folder's names and kept with
  // them; any other bundle is kept among the bounded paths no folder lists.
  // A watched hit costs one look at the event queue (an ioctl); a path that
  // holds no bundle is not kept (one stat per call, unless it is an entry
  // of an application folder).
  std::shared_ptr<const Bundle> bundleAtPath(std::string_view path);

  // The value of `key` in Contents/Resources/<lang>.lproj/InfoPlist.strings
  // for the first language in `languages` the bundle has that file for. A
  // language is tried as given, with '-' and '_' exchanged, then without its
  // region or script ("pt_BR", "pt-BR", "pt"), and as its old English name
  // ("English" for "en", and back). nullopt when no language has a file, or
  // when that file is damaged or lacks the key.
  std::optional<std::string> localizedInfoString(
      const Bundle& bundle, std::string_view key,
      const std::vector<std::string>& languages);
  // The bundle's localized name in `languages`: the localized
  // CFBundleDisplayName, else CFBundleName, when one is there and UTF-8;
  // nil otherwise. Autoreleased. Kept with the bundle while the strings
  // files it came from are watched and unchanged.
  NSString* localizedName(const Bundle& bundle, const std::vector<std::string>& languages);

  // True for a directory (symbolic links followed) whose extension is one of
  // kPackageExtensions or that holds Contents/Info.plist; false for files,
  // missing paths and an empty path. A bundle the shared registry keeps
  // under a watch is answered from there; any other path takes at most two
  // stat calls. No allocation.
  static bool isPackageAtPath(std::string_view path);

  // How many times folders were listed and files read rather than answered
  // from what was kept, so that tests can see that unchanged folders and
  // files are not read again; and how many kept answers were checked with a
  // stat call because no watch covers them.
  struct ReadCounts {
    std::uint64_t folderListings = 0, infoPlists = 0, stringsFiles = 0;
    std::uint64_t statChecks = 0;
    bool operator==(const ReadCounts&) const = default;
  };
  ReadCounts readCounts() const;

  // What it keeps now: bundles (and known absences) by path, those at paths
  // no folder lists, and its watch's inotify watches and names.
  struct Kept {
    std::size_t bundles = 0, unlistedBundles = 0, watches = 0, names = 0;
  };
  Kept kept();

 private:
  // One entry X.app of an application folder, and what was found there
  // while its lease holds (both under mutex_).
  struct Listed {
    std::string path;
    files::Lease lease;
    std::shared_ptr<const Bundle> bundle;
  };
  // One application folder's names as read: replaced when they are read
  // again, never changed but for its entries' leases and bundles.
  struct Listing {
    std::string path;
    bool read = false;       // false: not listed yet
    files::Lease lease;      // its list of names, while watched
    files::FileStamp stamp;  // otherwise
    std::vector<Listed> entries;  // sorted by name
    // Where each file name is in `entries`: a query finds its entry with
    // one hash, not a search through the names. Its keys are views of the
    // entries' paths, so a listing is never copied.
    std::unordered_map<std::string_view, std::size_t> byName;

    Listing() = default;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
  };
  struct Settings {
    std::optional<std::string> applicationDirs, home, coreServicesDir;
    EnvironmentMark environment;  // the settings are read again when it changes
  };

  // The searched folders, each as it is now: what was kept, or read again.
  using Folders = std::vector<std::shared_ptr<Listing>>;
  std::shared_ptr<const Folders> currentFolders();
  std::shared_ptr<Listing> relisted(const std::shared_ptr<Listing>& folder);
  std::shared_ptr<Listing> list(const std::string& path);
  void drain();
  // Whether this thread's open Query is on this registry: its events were
  // taken when it opened.
  bool inQuery() const;
  std::shared_ptr<const Bundle> listedBundle(Listed& entry);
  std::shared_ptr<const Bundle> reload(Listed& entry);

  explicit BundleRegistry(files::FolderWatch& watch);

  std::unique_ptr<files::FolderWatch> ownWatch_;  // null: the shared one
  files::FolderWatch& watches_;
  detail::ReadCounters counters_;
  detail::BundleCache bundles_;

  // Held only while the settings, the folders and their entries' bundles
  // are looked up and stored, never while a file or folder is read: a
  // query that needs a bundle read does not hold up the others.
  std::mutex mutex_;
  Settings settings_;
  // The searched folders as last seen: replaced whole, never changed in
  // place, so a query holds them with one reference.
  std::shared_ptr<const Folders> folders_;
};

}  // namespace vostrel::ls
