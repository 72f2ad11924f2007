// The Linux desktop's applications: desktop entries (*.desktop files of
// Type=Application) in $XDG_DATA_HOME/applications and in applications/ of
// each $XDG_DATA_DIRS folder, read with GLib's key file reader, beside the
// bundles of the bundle registry (BundleRegistry.h). An application's path
// is its entry's file.
//
// A file in a subfolder has the desktop file ID of its path below the
// folder with '/' as '-' ("kde/konsole.desktop" is "kde-konsole.desktop");
// the first file of an ID in folder order, and in byte order within a
// folder, is the ID's entry: a later one is hidden by it, also when the
// first is no application, is damaged or is not installed. An entry is not
// there when it says Hidden=true, and not installed when its TryExec or
// the program its Exec runs cannot be found on PATH (or at its absolute
// path). NoDisplay entries are applications like any other: they open
// files, only menus leave them out.
//
// The entries themselves are read, never the folders' mimeinfo.cache, so a
// missing or stale cache hides nothing and invents nothing. What was read
// is kept under leases of a folder watch (files/FolderWatch.h; the
// process's entries share FolderWatch::shared() with the bundle registry
// and the MIME database): each folder's names, each file, the mimeapps.list
// files (MimeAssociations.h) and the names in the PATH folders and of the
// absolute programs; where no watch can be had the same things are checked
// with one stat each per query. A query takes the watch's events first and
// answers from memory when nothing it depends on changed; otherwise it
// reads again only the files that changed.
//
// Left out: Link and Directory entries, DBusActivatable, actions, Path
// (programs are looked for on PATH), the desktop menu's categories, and a
// program made executable or not by a chmod alone (its folder's names are
// watched, not its attributes: seen at the next change of the names).
#pragma once

#include <launchservices/MimeAssociations.h>

#include <files/FileStamp.h>
#include <files/FolderWatch.h>
#include <foundation/EnvironmentMark.h>
#include <foundation/StringMap.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel::ls {

// One installed application of the desktop.
struct DesktopEntry {
  std::string id;      // the desktop file ID, "org.gnome.eog.desktop"
  std::string path;    // the entry's file
  std::size_t folder = 0;  // the place of its applications folder in the search order
  std::string name;    // Name, untranslated
  // Name[<locale>] as written ("de_CH", "sr@latin"), in file order.
  std::vector<std::pair<std::string, std::string>> localizedNames;
  std::string program;  // the program its Exec runs, as written ("eog", "/usr/bin/eog"); may be empty
  std::string icon;     // Icon: a theme name or an absolute path; may be empty
  std::vector<std::string> mimeTypes;  // MimeType
  bool noDisplay = false;

  // Name in the first of `languages` the entry has one for: each language
  // ("de-CH" or "de_CH", with or without "@modifier") tried as
  // lang_COUNTRY@MODIFIER, lang_COUNTRY, lang@MODIFIER, lang, as the
  // freedesktop.org desktop entry standard matches locales; else the untranslated
  // Name.
  const std::string& localizedName(const std::vector<std::string>& languages) const;
  // The same with the languages' forms made once (localeForms), for a
  // caller that names many entries.
  const std::string& nameForLocales(const std::vector<std::string>& forms) const;

  // The file name of the program ("eog" for "/usr/bin/eog").
  std::string_view programName() const;
};

// The locale forms `languages` are matched as, in order, most specific
// first and each once (see DesktopEntry::localizedName).
std::vector<std::string> localeForms(const std::vector<std::string>& languages);

// What a file says, before the search for its programs.
struct ParsedEntry {
  enum class State { Application, Hidden, NotApplication, Damaged };
  State state = State::Damaged;
  DesktopEntry entry;   // id, path and folder unset
  std::string tryExec;  // TryExec; empty when not given
};

// Reads the bytes of a desktop entry file with GKeyFile (translations
// kept). Damaged: not a key file, no [Desktop Entry] group, no valid UTF-8
// Name, or an Exec that does not split into words as the shell would.
ParsedEntry parseDesktopEntry(std::string_view bytes);

namespace detail {

// The size past which a file is not what it claims to be: a desktop entry
// is a few kilobytes, with every translation a few dozen.
inline constexpr std::size_t kDesktopEntryLimit = 1024 * 1024;
// How deep subfolders are searched, and how many files one applications
// folder may give: past them the rest is not looked at.
inline constexpr std::size_t kFolderDepth = 8;
inline constexpr std::size_t kFilesPerFolder = 65536;

}  // namespace detail

// The applications folders from the settings, in search order:
// $XDG_DATA_HOME/applications (default $HOME/.local/share/applications),
// then applications/ of each $XDG_DATA_DIRS folder (default
// /usr/local/share:/usr/share); relative and repeated folders skipped.
std::vector<std::string> applicationsFolders();

// Safe to call from any number of threads.
class DesktopEntries {
 public:
  // Everything a query needs, as one state of the folders: kept whole for
  // as long as a caller holds it.
  struct Catalog {
    std::vector<std::string> folders;  // applicationsFolders() as searched
    // The installed entries, in folder order, then by ID.
    std::vector<std::shared_ptr<const DesktopEntry>> entries;
    StringMap<std::size_t> byPath;  // an entry's file → its place in `entries`
    StringMap<std::size_t> byId;    // an installed entry's ID → its place in `entries`
    // Every desktop file ID found → the folder of its first file,
    // installed or not (what hides the ID's files in later folders).
    StringMap<std::size_t> idFolders;
    MimeAssociations associations;

    // Which entries claim a MIME type (EntryClaims.h keeps its answers
    // here, for as long as the catalog stands).
    mutable std::mutex claimsMutex;
    mutable bool claimsIndexed = false;
    mutable StringMap<std::vector<std::size_t>> claimedBy;  // MIME type → entries whose MimeType lists it
    mutable std::vector<std::string> namedTypes;  // every type an entry or a list names
    mutable StringMap<std::shared_ptr<const std::vector<std::size_t>>> claims;

    const DesktopEntry* entryAtPath(std::string_view path) const;
  };

  // Entries under a folder watch of their own (the process's share
  // files::FolderWatch::shared()).
  DesktopEntries();
  ~DesktopEntries();
  DesktopEntries(const DesktopEntries&) = delete;
  DesktopEntries& operator=(const DesktopEntries&) = delete;

  static DesktopEntries& shared();

  // The catalog as the folders are now (every change complete when the
  // call began is seen). `reading`, when given, is called once the catalog
  // is built anew and has found entry files, before it reads the first: a
  // caller starts there what it will need the entries for.
  std::shared_ptr<const Catalog> catalog(const std::function<void()>& reading = {});

  // The installed entry whose file is `path`, with the catalog that holds
  // it, or a null catalog. Costs a look at the entry's own file, not at
  // every folder and file, when the last catalog lists the path: an
  // entry's name and icon are its file's, whichever folders changed.
  std::pair<std::shared_ptr<const Catalog>, const DesktopEntry*> entryAtPath(std::string_view path);

  // How many entry files were read, and how many times a catalog was built
  // anew, so that tests can see that nothing unchanged is read again.
  struct ReadCounts {
    std::uint64_t files = 0, catalogs = 0;
  };
  ReadCounts readCounts() const;

 private:
  // Something a catalog depends on: a folder's names, or a file's bytes.
  using Dependency = files::Dependency;
  struct KeptFile {
    Dependency file;
    std::shared_ptr<const ParsedEntry> parsed;  // null: unreadable
  };
  struct Built {
    std::string settings;
    std::vector<Dependency> dependencies;
    std::shared_ptr<const Catalog> catalog;
  };

  std::shared_ptr<const ParsedEntry> entryFile(const std::string& path, Dependency& dependency);
  std::shared_ptr<Built> build(std::string settings, const std::function<void()>& reading);
  // The PATH folders' names, each absolute folder as a Listing.
  void dependOnPathFolders(std::vector<Dependency>& dependencies);

  explicit DesktopEntries(files::FolderWatch& watch);

  std::unique_ptr<files::FolderWatch> ownWatch_;  // null: the shared one
  files::FolderWatch& watches_;
  std::atomic<std::uint64_t> filesRead_{0}, catalogsBuilt_{0};
  std::mutex mutex_;  // held only to look up and store, never while reading
  std::shared_ptr<Built> built_;
  StringMap<KeptFile> files_;
  // The settings as last read, read again only when the environment has
  // changed (both under mutex_).
  EnvironmentMark environment_;
  std::string settings_;
};

// The entry a user knows by `name`: the first in catalog order whose
// desktop file ID without ".desktop" is `name` ("org.gnome.eog"), else the
// first whose untranslated Name is, else whose Name in `languages` is
// ("Image Viewer"), else whose Exec program is `name` (its file name or as
// written: "eog"). Exact and case-sensitive; nullptr when none.
const DesktopEntry* findDesktopEntry(const DesktopEntries::Catalog& catalog, std::string_view name,
                                     const std::vector<std::string>& languages);

}  // namespace vostrel::ls
