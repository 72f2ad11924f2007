// Launch Services' bundle registry in plain C++ types: a bundle's Info.plist
// (XML or binary, read with libplist), its localized InfoPlist.strings (the
// old-style strings text, read by our own parser), the application bundles
// found in the application folders, and the package test the Finder applies
// to directories. NSWorkspace, NSFileManager and the LS* functions wrap these
// answers into platform objects; nothing here knows Foundation.
//
// Left out: the Launch Services database and its registration calls (bundles
// are found by looking at the folders, not registered), UTI conformance,
// LSHandlerRank, CFBundleTypeOSTypes and MIME types, strings files written as
// XML property lists or wrapped in braces, and the NeXTSTEP character table
// for octal escapes (an octal escape is read as a Unicode code point).
#pragma once

#include <foundation/StringMap.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vostrel::ls {

// ---------------------------------------------------------------------------
// InfoPlist.strings

using StringsEntries = std::vector<std::pair<std::string, std::string>>;

// Reads the old-style strings text: `"key" = "value";` pairs, unquoted words
// made of [A-Za-z0-9_$+/:.-] in place of quoted strings, `/* */` and `//`
// comments, and `"key";` meaning the value is the key itself. Quoted strings
// take \" \\ \n \t \r \a \b \f \v, octal \ooo (one to three digits), \Uxxxx
// (exactly four hex digits; a high and a low surrogate in a row make one
// character) and any other escaped character as itself.
//
// The bytes are UTF-8 (a byte order mark is skipped) or UTF-16 of either
// order behind its byte order mark. The entries come back in file order, in
// UTF-8, duplicates kept (a later one overrides an earlier one for lookups).
// Anything malformed (an unterminated string or comment, a missing '=' or
// ';', invalid UTF-8 or UTF-16, an unpaired surrogate) gives nullopt.
std::optional<StringsEntries> parseStringsFile(std::string_view bytes);

// ---------------------------------------------------------------------------
// Info.plist

// One element of CFBundleDocumentTypes.
struct DocumentType {
  std::optional<std::string> name;        // CFBundleTypeName
  std::vector<std::string> extensions;    // CFBundleTypeExtensions
  std::vector<std::string> contentTypes;  // LSItemContentTypes
  // CFBundleTypeRole: "Editor", "Viewer", "Shell", "None" or what the bundle
  // wrote. The key is documented as required and has no documented default;
  // a claim that leaves it out (or gives it a non-string value) is taken as
  // "Viewer", the weakest role that still opens the document, so such an app
  // is offered for viewing but never counted as an editor.
  std::string role = "Viewer";
  std::optional<std::string> iconFile;    // CFBundleTypeIconFile
  bool operator==(const DocumentType&) const = default;
};

// The keys of an Info.plist that the platform uses. A key that is missing or
// holds a value of the wrong type is absent here; it never makes the whole
// file unreadable.
struct BundleInfo {
  std::optional<std::string> identifier;   // CFBundleIdentifier
  std::optional<std::string> name;         // CFBundleName
  std::optional<std::string> displayName;  // CFBundleDisplayName
  std::optional<std::string> executable;   // CFBundleExecutable
  std::optional<std::string> packageType;  // CFBundlePackageType
  std::optional<std::string> signature;    // CFBundleSignature, exactly four bytes
  // LSHasLocalizedDisplayName: a boolean, a non-zero integer, or the strings
  // "1", "YES" or "true" (any case) mean true; anything else is false.
  bool hasLocalizedDisplayName = false;
  std::optional<std::string> iconFile;     // CFBundleIconFile
  std::vector<DocumentType> documentTypes; // CFBundleDocumentTypes
  bool operator==(const BundleInfo&) const = default;
};

// Reads an Info.plist in XML or binary form. A missing or unreadable file, a
// damaged one, or one whose root is not a dictionary gives nullopt.
std::optional<BundleInfo> readInfoPlist(const std::string& path);

// The same, for bytes already in memory.
std::optional<BundleInfo> parseInfoPlist(std::string_view bytes);

// A four-character code as the platform holds it (the first character in the
// most significant byte), or nullopt unless `code` is exactly four bytes.
std::optional<std::uint32_t> fourCharCode(std::string_view code);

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

// The inotify calls a registry makes. The default ones are the kernel's; a
// test passes its own to make them fail as they fail for real (a full watch
// table, no inotify at all) or to hand the registry events of its choosing.
// Each returns what the kernel call returns and sets errno the same way.
class WatchCalls {
 public:
  virtual ~WatchCalls();
  // inotify_init1(IN_CLOEXEC | IN_NONBLOCK).
  virtual int init();
  virtual int addWatch(int fd, const char* path, std::uint32_t mask);
  virtual int removeWatch(int fd, int wd);
  // How many bytes of events are queued: ioctl(FIONREAD), which costs less
  // than a read that finds nothing.
  virtual int pending(int fd, int* bytes);
  // A read of the (non-blocking) inotify descriptor.
  virtual ssize_t read(int fd, void* buffer, std::size_t size);
};

namespace detail {

// Sizes past which a file is not what it claims to be: an Info.plist or an
// InfoPlist.strings is a few kilobytes.
inline constexpr std::size_t kInfoPlistLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kStringsFileLimit = 4 * 1024 * 1024;

// What identifies one state of a file or folder: a change of content,
// replacement or removal changes it. `valid` is false for a state read so
// soon after the object changed that a further change could carry the same
// timestamps; such a state never matches, so the object is read again.
// Entries under a watch need neither: the event says what changed.
struct FileStamp {
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool matches(const struct stat& st) const;
  bool matches(const FileStamp& other) const;
  static FileStamp of(const struct stat& st, const struct timespec& readStart);
};

// What keeps a cached answer true without asking the file system: one mark
// for each thing the answer depends on (a folder's entry for a name, a
// symbolic link on the way, a folder's list of names), each ended by the
// inotify event that changes it. Empty when no watch covers the path: the
// answer is then checked with stat against its FileStamp. Marks are ended
// under the registry's state mutex while it takes events; a query reads
// them after taking the events itself, so it sees every mark ended for a
// change made before it began.
struct Lease {
  using Mark = std::shared_ptr<const std::atomic<bool>>;
  Mark mark;               // the first, usually the only one
  std::vector<Mark> more;  // with links followed and folders left by ".."
  bool watched() const { return mark != nullptr; }
  // Watched and nothing it depends on has changed.
  bool holds() const {
    if (!mark || !mark->load(std::memory_order_relaxed)) return false;
    for (const Mark& m : more) {
      if (!m->load(std::memory_order_relaxed)) return false;
    }
    return true;
  }
  void add(Mark m) {
    if (mark) {
      more.push_back(std::move(m));
    } else {
      mark = std::move(m);
    }
  }
};

class WatchTree;

// CoreServices beside the libvostrel-platform.so this code was loaded from
// (empty when that cannot be told).
const std::string& defaultCoreServicesDir();

// Reads a whole regular file of at most `limit` bytes; `st` is the fstat of
// the descriptor read, so it describes the bytes returned.
bool readFile(const char* path, std::string& out, struct stat& st,
              std::size_t limit);

using vostrel::StringHash;
using vostrel::StringMap;

// dir + "/" + name, without doubling a slash that dir ends in.
std::string joinPath(std::string_view dir, std::string_view name);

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

 private:
  friend class BundleRegistry;
  using StringsTable = detail::StringMap<std::string>;
  struct StringsFile {
    std::uint64_t registry = 0;  // whose watches the lease is on
    detail::Lease lease;
    detail::FileStamp stamp;
    bool present = false;
    std::shared_ptr<const StringsTable> table;  // null: missing or damaged
  };
  // InfoPlist.strings files read, by .lproj folder name; a language the
  // bundle lacks is kept too, while a watch says it is still missing.
  mutable std::mutex stringsMutex_;
  mutable detail::StringMap<StringsFile> strings_;
};

// Finds bundles. Every query reads the settings again and sees every change
// on disk that was complete when the query began, so bundles added, changed
// or removed are seen at the next query. Safe to call from any number of
// threads.
//
// What was read is kept, each entry (a folder's list of names, an
// Info.plist, an InfoPlist.strings, a language a bundle lacks) under inotify
// watches on every folder its path goes through, from the root down and
// through any symbolic link on the way, so that a folder renamed above it
// or a link pointed elsewhere is seen too. A query first takes the events
// queued since the last one (one ioctl(FIONREAD) when nothing happened: the
// kernel queues an event before the call that made the change returns),
// drops exactly the entries they concern, and answers the rest from memory
// with no further system call. Where no watch can be added (the watch
// table is full, inotify is missing, the path is relative or crosses a
// network or FUSE file system, the file has a second hard link) the entry
// is checked with one stat per query instead, as a FileStamp: the answer is
// never stale, only slower. When the kernel's event queue overflows, every
// entry is read again; a child of fork() starts watches of its own.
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
  BundleRegistry();
  // With these inotify calls instead of the kernel's.
  explicit BundleRegistry(std::shared_ptr<WatchCalls> calls);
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

  // The first application in folder order whose file name is `name` or
  // `name` + ".app"; exact and case-sensitive. nullptr when none.
  std::shared_ptr<const Bundle> findApplication(std::string_view name);

  // The bundle whose directory is exactly `path` (trailing slashes ignored),
  // inside the application folders or not: any directory holding a
  // Contents/Info.plist that reads. nullptr otherwise. A watched cache hit
  // costs one look at the event queue (an ioctl) and no allocation; a path
  // that holds no bundle is not kept (one stat per call, unless it is an
  // entry of an application folder).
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

 private:
  // One entry X.app of an application folder, and what was found there
  // while its lease holds.
  struct Listed {
    std::string path;
    detail::Lease lease;
    std::shared_ptr<const Bundle> bundle;
  };
  struct Folder {
    std::string path;
    bool scanned = false;
    detail::Lease lease;      // its list of names, while watched
    detail::FileStamp stamp;  // otherwise
    std::vector<Listed> entries;  // sorted by name
  };
  struct Settings {
    std::optional<std::string> applicationDirs, home, coreServicesDir;
  };
  struct CachedBundle {
    detail::Lease lease;
    detail::FileStamp stamp;
    bool present = false;  // Contents/Info.plist is a regular file
    std::shared_ptr<const Bundle> bundle;  // null: missing or damaged
  };
  using StringsTable = Bundle::StringsTable;

  void refreshFoldersLocked();
  void rescanFolder(Folder& folder);
  void drain();
  std::shared_ptr<const Bundle> listedBundle(Listed& entry);
  std::shared_ptr<const Bundle> bundleAt(std::string_view path, bool listed, bool drainFirst,
                                         detail::Lease* leaseOut);
  std::shared_ptr<const Bundle> loadBundle(std::string_view path, const char* infoPlistPath,
                                           bool listed, detail::Lease* leaseOut);
  void forgetBundle(std::string_view path);
  // The strings file of `lproj` in `bundle`; nullopt when there is none, a
  // null table when it is damaged.
  std::optional<std::shared_ptr<const StringsTable>> stringsFile(const Bundle& bundle,
                                                                 std::string_view lproj);
  std::optional<std::shared_ptr<const StringsTable>> loadStringsFile(const Bundle& bundle,
                                                                     std::string_view lproj);
  // Whether `path` is a bundle kept under a watch that still holds.
  bool isKeptPackage(std::string_view path);

  const std::uint64_t id_;

  // Held through a refresh of the folders, while folders are listed and
  // their bundles read; taken before stateMutex_.
  std::mutex foldersMutex_;
  Settings settings_;
  bool settingsRead_ = false;
  std::vector<Folder> folders_;

  // Held briefly: while events are read, entries looked up and stored, and
  // watches added; never while a file is read.
  std::mutex stateMutex_;
  std::unique_ptr<detail::WatchTree> watches_;
  detail::StringMap<CachedBundle> bundles_;

  std::atomic<std::uint64_t> folderListings_{0}, infoPlistReads_{0}, stringsReads_{0},
      statChecks_{0};
};

}  // namespace vostrel::ls
