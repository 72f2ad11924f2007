// The icon theme the user chose, as the icon service reads it:
//   1. gtk-icon-theme-name in [Settings] of $XDG_CONFIG_HOME/gtk-3.0/settings.ini
//      (default ~/.config), then of each $XDG_CONFIG_DIRS folder's
//      gtk-3.0/settings.ini (default /etc/xdg), then /etc/gtk-3.0/settings.ini,
//      the files GTK 3 reads, the user's first;
//   2. else the desktop's own setting where a file holds it: KDE's
//      [Icons] Theme in $XDG_CONFIG_HOME/kdeglobals;
//   3. else none, and the service takes Adwaita.
// Each is read with GLib's key file parser. A name that is not a plain file
// name (a '/', "..") is no choice. GNOME's own setting
// (org.gnome.desktop.interface icon-theme) lives in dconf, which GSettings
// reads over the session bus; it is not read: a GNOME session writes
// settings.ini only through its settings daemon, so there the service takes
// Adwaita, GNOME's default, unless settings.ini says otherwise.
// Private to AppKit.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vostrel::icons {

struct ThemeChoice {
  // The files read, in the order they are asked.
  static std::vector<std::string> files(const std::string& configHome, const std::vector<std::string>& configDirs);
  // The first theme named, nullopt when none is.
  static std::optional<std::string> read(const std::string& configHome, const std::vector<std::string>& configDirs);
};

}  // namespace vostrel::icons
