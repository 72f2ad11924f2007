// The icon service behind NSWorkspace's iconForFileType: and iconForFile:.
//
// An icon is the document icon of an application bundle that names the type
// in its CFBundleDocumentTypes (CFBundleTypeIconFile: a PNG, or an .icns whose
// members are PNG images), else the freedesktop icon theme's: the file name's
// MIME type from shared-mime-info's globs, its icon and generic icon names,
// looked up in Adwaita, then hicolor. Every size the theme has for the first
// name found becomes one bitmap. A type nothing matches gets the generic
// document icon (application-x-generic, else text-x-generic); a folder gets
// "folder".
//
// What the service reads is kept: the MIME database and the themes' folder
// lists per state of the settings and the folders, decoded pixels per file
// (ImageFiles.h), keyed by its path and its state (inode, size, times).
// Changes are noticed through leases of the files component's folder watch
// (files/FolderWatch.h), whose inotify watches cover every folder an answer
// depends on, so an unchanged answer costs one look at the event queue.
// When a watch cannot be had (no inotify, a full watch table) the service
// checks with stat instead: each file an answer was decoded from, the MIME
// files and each theme's folder and index.theme; an icon added to an
// existing size folder is then seen once the theme's folder or index.theme
// changes, as gtk-update-icon-cache makes it. The watch's inotify calls are
// those installed with files::ScopedWatchCalls when each look begins.
//
// Settings, read at each call: HOME, XDG_DATA_HOME (default ~/.local/share)
// and XDG_DATA_DIRS (default /usr/local/share:/usr/share). MIME folders are
// <data>/mime, highest priority first; icon folders ~/.icons, then
// <data>/icons.
//
// Left out: what IconTheme.h leaves out of the themes (SVG, scales other
// than 1, the user's choice of theme) and MimeDatabase.h of the types (MIME
// magic, subclass-based icon fallbacks).
//
// Private to the platform; not part of any public header.
#pragma once

#include "Bitmap.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vostrel::icons {

class IconService {
 public:
  IconService();
  ~IconService();
  IconService(const IconService&) = delete;
  IconService& operator=(const IconService&) = delete;

  static IconService& shared();

  // The bitmaps of the icon, smallest first; empty when no theme has even the
  // generic document icon. `type` is a filename extension without the dot
  // ("txt", "tar.gz"), compared without regard to case; one holding '/' or
  // longer than a file name can be (NAME_MAX) is no extension and gets the
  // generic icon. Thread-safe.
  images::Bitmaps forFileType(std::string_view type);
  // The icon of the item at the path: a folder's, an application's own
  // (CFBundleIconFile), another package's or a file's by its name; a path
  // that names nothing is taken as a file.
  images::Bitmaps forFile(std::string_view path);

  // What was read rather than answered from what was kept, so that tests
  // can see that nothing unchanged is read again.
  struct Counts {
    std::uint64_t snapshots = 0;   // MIME database and theme lists read
    std::uint64_t decodes = 0;     // image files read and decoded
    std::uint64_t statChecks = 0;  // kept answers checked with stat (no watch)
  };
  Counts counts() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vostrel::icons
