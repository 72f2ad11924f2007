// A freedesktop icon theme as the icon service reads it: the theme's
// folder in each icon folder, the scale-1 folders its index.theme lists,
// and the PNG files an icon name has there. The service looks in Adwaita,
// then hicolor; another source of icons would be a file of its own beside
// this one. Private to AppKit.
//
// Left out: SVG and other scalable icons (PNG only), theme folders of a
// scale other than 1, the user's choice of theme, Inherits= chains other
// than Adwaita's own, /usr/share/pixmaps, and the icon caches
// (icon-theme.cache) GTK writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vostrel::icons {

struct IconTheme {
  std::vector<std::string> roots;  // <icon folder>/<theme> that are folders, in order
  std::vector<std::string> dirs;   // scale-1 folders of the first index.theme

  // Reads the first index.theme among the roots: [Icon Theme] Directories,
  // and each listed folder's Scale (1 when not given).
  void readIndex();

  // The PNG files of the icon `name` that are there: <root>/<dir>/<name>.png
  // for each listed folder in order, the roots in order within a folder.
  std::vector<std::string> filesOf(std::string_view name) const;
};

}  // namespace vostrel::icons
