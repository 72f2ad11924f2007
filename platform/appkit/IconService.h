// The icon service behind NSWorkspace's iconForFileType: and iconForFile:.
//
// An icon is the document icon of an application bundle that names the type
// in its CFBundleDocumentTypes (CFBundleTypeIconFile: a PNG, or an .icns whose
// members are PNG images), else the freedesktop icon theme's: the file name's
// MIME type from shared-mime-info's globs, its icon and generic icon names,
// looked up in the theme the user chose (ThemeChoice.h; Adwaita when none),
// the themes it inherits from, then hicolor (IconTheme.h), then as files of
// their own in the icon folders and the pixmap folders. Every PNG and SVG
// the first theme that has a name holds for it makes the icon (SizedIcon.h):
// its bitmaps at their own sizes, and at the size an image of it is drawn
// at, a picture rendered or scaled to that size. A type nothing matches
// gets the generic document icon (application-x-generic, else
// text-x-generic); a folder gets "folder".
//
// A type with no icon of its own in the theme takes the icon of the types
// it is a subclass of (shared-mime-info's subclasses), nearest first, before
// the generic document icon.
//
// What the service reads is kept: the MIME database and the themes' folder
// lists per state of the settings and the folders, decoded pixels per file
// (ImageFiles.h), keyed by its path and its state (inode, size, times), the
// pictures made of them at other sizes, and the bundles' document icons
// indexed by type once per state of the applications (DocumentIcons.h).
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
// Settings, read at each call: HOME, XDG_DATA_HOME (default ~/.local/share),
// XDG_DATA_DIRS (default /usr/local/share:/usr/share), XDG_CONFIG_HOME
// (default ~/.config) and XDG_CONFIG_DIRS (default /etc/xdg). MIME folders
// are <data>/mime, highest priority first; icon folders ~/.icons, then
// <data>/icons; pixmap folders <data>/pixmaps (so /usr/share/pixmaps);
// the files the theme choice reads, ThemeChoice.h's.
//
// Left out: what IconTheme.h leaves out of the themes (XPM, icon caches)
// and MimeDatabase.h of the types (MIME magic).
//
// Private to the platform; not part of any public header.
#pragma once

#include "Bitmap.h"
#include "SizedIcon.h"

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

  // The icon; nullptr (or an empty one) when no theme has even the generic
  // document icon. `type` is a filename extension without the dot
  // ("txt", "tar.gz"), compared without regard to case; one holding '/' or
  // longer than a file name can be (NAME_MAX) is no extension and gets the
  // generic icon. Thread-safe.
  std::shared_ptr<const SizedIcon> forFileType(std::string_view type);
  // The icon of the item at the path: a folder's, an application's own
  // (CFBundleIconFile), another package's or a file's by its name; a path
  // that names nothing is taken as a file.
  std::shared_ptr<const SizedIcon> forFile(std::string_view path);

  // What was read rather than answered from what was kept, so that tests
  // can see that nothing unchanged is read again.
  struct Counts {
    std::uint64_t snapshots = 0;   // MIME database and theme lists read
    std::uint64_t decodes = 0;     // image files read and decoded
    std::uint64_t statChecks = 0;  // kept answers checked with stat (no watch)
    std::uint64_t renditions = 0;  // pictures scaled or rendered to a size
    std::uint64_t documentIndexes = 0;  // bundles' document icons indexed
  };
  Counts counts() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vostrel::icons
