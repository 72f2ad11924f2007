// The Added and Removed Associations of the mimeapps.list files (MIME
// applications associations standard), read with GLib's key file
// reader, in the standard's order of precedence: $XDG_CONFIG_HOME's
// (default $HOME/.config), each $XDG_CONFIG_DIRS folder's (default
// /etc/xdg), then applications/ of each data folder, as the applications
// folders are searched (DesktopEntries.h).
//
// The desktop-specific <desktop>-mimeapps.list files may name only default
// applications, so they are not read at all: an Added or Removed group in
// one means nothing. Left out: default applications (which application
// opens a type first), and the old defaults.list.
#pragma once

#include <foundation/StringMap.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::ls {

struct MimeAssociations {
  struct List {
    std::string path;
    // The applications folder whose mimeapps.list this is (its place in
    // the search order); none for the configuration folders' files.
    std::optional<std::size_t> folder;
    StringMap<std::vector<std::string>> added, removed;  // MIME type → desktop file IDs
  };
  std::vector<List> lists;  // highest precedence first
};

// The mimeapps.list files to read, highest precedence first, with the
// applications folder each belongs to.
std::vector<std::pair<std::string, std::optional<std::size_t>>> mimeAppsFiles(
    const std::vector<std::string>& applicationsFolders);

// The associations of one file's bytes; a file that is no key file gives
// none.
void parseMimeAppsList(std::string_view bytes, MimeAssociations::List& into);

namespace detail {

// The size past which a mimeapps.list is not what it claims to be.
inline constexpr std::size_t kMimeAppsLimit = 4 * 1024 * 1024;

}  // namespace detail

}  // namespace vostrel::ls
