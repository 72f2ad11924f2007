// The desktop's base folders from the settings, as the XDG Base Directory
// standard names them, highest priority first: the data folders
// ($XDG_DATA_HOME, default $HOME/.local/share, then each $XDG_DATA_DIRS
// folder, default /usr/local/share:/usr/share) and the configuration
// folders ($XDG_CONFIG_HOME, default $HOME/.config, then each
// $XDG_CONFIG_DIRS folder, default /etc/xdg). Relative folders are
// ignored, as the standard says, and repeated ones kept once;
// trailing slashes are dropped. Read anew on each call.
#pragma once

#include <string>
#include <vector>

namespace vostrel::ls {

std::vector<std::string> xdgDataFolders();
std::vector<std::string> xdgConfigFolders();

}  // namespace vostrel::ls
