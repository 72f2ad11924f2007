// The XDG base folders from the environment (XdgFolders.h).
#include <launchservices/XdgFolders.h>

#include <files/Paths.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace vostrel::ls {
namespace {

// An empty variable counts as unset, so the fallbacks in `folders` cover both cases.
const char* setting(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The user's folder (the setting, else $HOME/<fallback>) and the
// colon-separated list's folders (the setting, else `defaults`).
std::vector<std::string> folders(const char* homeSetting, const char* fallback, const char* listSetting,
                                 std::string_view defaults) {
  std::vector<std::string> out;
  // Trailing slashes go before the comparison, so "/usr/share/" and "/usr/share" are one folder; a
  // lone "/" stays.
  auto add = [&](std::string_view base) {
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    // Skips relative paths and the empty entries that a doubled or trailing colon leaves.
    if (base.empty() || base.front() != '/') return;
    // The first occurrence keeps its place, so the user's folder stays ahead of the list's.
    if (std::find(out.begin(), out.end(), base) == out.end()) out.emplace_back(base);
  };
  if (const char* own = setting(homeSetting)) {
    // A relative path here is dropped by `add` without falling back to HOME.
    add(own);
  } else if (const char* home = setting("HOME")) {
    add(files::joinPath(home, fallback));
  }
  std::string_view list = setting(listSetting) ? setting(listSetting) : defaults;
  while (true) {
    const auto colon = list.find(':');
    // Without a colon, `substr` takes the whole rest, so the last entry is added before the loop
    // ends.
    add(list.substr(0, colon));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace

std::vector<std::string> xdgDataFolders() {
  return folders("XDG_DATA_HOME", ".local/share", "XDG_DATA_DIRS", "/usr/local/share:/usr/share");
}

// XDG_CONFIG_HOME=/c/ with XDG_CONFIG_DIRS=/etc/xdg:/c gives /c, then /etc/xdg.
std::vector<std::string> xdgConfigFolders() {
  return folders("XDG_CONFIG_HOME", ".config", "XDG_CONFIG_DIRS", "/etc/xdg");
}

}  // namespace vostrel::ls
