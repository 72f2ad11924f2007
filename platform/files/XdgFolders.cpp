// The XDG base folders from the environment (XdgFolders.h).
#include <files/XdgFolders.h>

#include <files/Paths.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace vostrel::files {
namespace {

// A variable set to an empty string counts as unset, so callers fall back to their defaults.
const char* setting(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// `base` without trailing slashes when it is absolute; "" otherwise.
std::string absolute(std::string_view base) {
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  return !base.empty() && base.front() == '/' ? std::string(base) : std::string();
}

// Drops the "" that absolute() gives for a relative entry, and keeps a repeated folder at its
// first place, so the search order holds.
void addOnce(std::vector<std::string>& list, std::string folder) {
  if (!folder.empty() && std::find(list.begin(), list.end(), folder) == list.end()) list.push_back(std::move(folder));
}

// The user's folder (the setting, else $HOME/<fallback>) and the
// colon-separated list's folders (the setting, else `defaults`).
XdgFolders folders(const char* homeSetting, const char* fallback, const char* listSetting,
                   std::string_view defaults) {
  XdgFolders out;
  if (const char* own = setting(homeSetting)) out.home = absolute(own);
  // A relative setting is ignored like a missing one. Without HOME too, home stays empty and
  // joined() leaves it out.
  if (out.home.empty()) {
    if (const char* home = setting("HOME")) out.home = absolute(joinPath(home, fallback));
  }
  // The defaults stand in only for an unset or empty list; one with nothing but relative entries
  // leaves dirs empty.
  std::string_view list = setting(listSetting) ? setting(listSetting) : defaults;
  while (true) {
    const auto colon = list.find(':');
    // With no colon left, substr takes the whole rest, so the last entry is added before the
    // break: "/a/::b:/a" gives just "/a".
    addOnce(out.dirs, absolute(list.substr(0, colon)));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

// The user's folder goes first, and is not repeated if the list names it too.
std::vector<std::string> joined(XdgFolders f) {
  std::vector<std::string> out;
  addOnce(out, std::move(f.home));
  for (auto& dir : f.dirs) addOnce(out, std::move(dir));
  return out;
}

}  // namespace

XdgFolders xdgData() { return folders("XDG_DATA_HOME", ".local/share", "XDG_DATA_DIRS", "/usr/local/share:/usr/share"); }

XdgFolders xdgConfig() { return folders("XDG_CONFIG_HOME", ".config", "XDG_CONFIG_DIRS", "/etc/xdg"); }

std::vector<std::string> xdgDataFolders() { return joined(xdgData()); }

std::vector<std::string> xdgConfigFolders() { return joined(xdgConfig()); }

}  // namespace vostrel::files
