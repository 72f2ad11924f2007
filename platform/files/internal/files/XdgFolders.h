// The desktop's base folders from the settings, as the XDG Base Directory
// standard names them: the data folders ($XDG_DATA_HOME, default
// $HOME/.local/share, then each $XDG_DATA_DIRS folder, default
// /usr/local/share:/usr/share) and the configuration folders
// ($XDG_CONFIG_HOME, default $HOME/.config, then each $XDG_CONFIG_DIRS
// folder, default /etc/xdg). A relative folder is not valid there and is
// ignored (a relative $XDG_DATA_HOME or $XDG_CONFIG_HOME gives way to its
// default); a setting that is unset or empty means its default; trailing
// slashes are dropped and a folder listed twice is kept once. Read anew on
// each call.
#pragma once

#include <string>
#include <vector>

namespace vostrel::files {

struct XdgFolders {
  std::string home;               // the user's own; "" when there is none
  std::vector<std::string> dirs;  // the system's, highest priority first
};

XdgFolders xdgData();
XdgFolders xdgConfig();

// The user's folder, then the system's, highest priority first, each once.
std::vector<std::string> xdgDataFolders();
std::vector<std::string> xdgConfigFolders();

}  // namespace vostrel::files
