// A freedesktop icon theme as the icon service reads it (freedesktop.org's
// icon theme rules): the theme's folder in each icon folder, its index.theme
// (the first of its folders that has one) read with GLib's key file
// parser, the themes it inherits from, and the folders it lists
// (Directories and ScaledDirectories) with their Size, Scale, Type,
// MinSize, MaxSize and Threshold; and the files an icon name has there.
// Which themes are asked, in which order, is the icon service's
// (IconService.h, ThemeChoice.h). Private to AppKit.
//
// Left out: XPM icons (no reader), the icon caches (icon-theme.cache) GTK
// writes, a folder's Context (every context is searched), and the
// .icon files of embedded text rectangles.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vostrel::icons {

struct IconDirectory {
  enum class Type { Fixed, Scalable, Threshold };
  std::string path;  // relative to the theme's folder
  Type type = Type::Threshold;
  int size = 0, minSize = 0, maxSize = 0, threshold = 2, scale = 1;

  // The pixel sizes this folder's icons are meant for, at its scale: its
  // Size for a fixed folder; MinSize to MaxSize (Size when not given) for a
  // scalable one; Size less and more the Threshold for the others.
  int fromPixels() const;
  int toPixels() const;
};

struct IconTheme {
  std::string name;
  std::vector<std::string> roots;    // <icon folder>/<name> that are folders, in order
  std::vector<std::string> parents;  // Inherits=, in order
  // Scale 1 first, then the others, each in the order listed.
  std::vector<IconDirectory> dirs;

  // Reads the first index.theme among the roots; false when none reads
  // (not a theme).
  bool readIndex();

  struct File {
    std::string path;
    const IconDirectory* dir;
    bool scalable;  // an SVG
  };
  // The PNG and SVG files of the icon `name` that are there:
  // <root>/<dir>/<name>.png and .svg, for each listed folder in order, the
  // roots in order within a folder.
  std::vector<File> filesOf(std::string_view name) const;
};

// Whether a name may be a theme's or an icon's: not empty, no '/', not "."
// or "..", at most NAME_MAX. What a settings file names is outside input:
// it may not lead elsewhere.
bool isPlainName(std::string_view name);

}  // namespace vostrel::icons
