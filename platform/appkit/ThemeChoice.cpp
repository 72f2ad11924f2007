// The user's icon theme (ThemeChoice.h): GTK's settings files, then KDE's.
#include "ThemeChoice.h"

#include "IconTheme.h"
#include "TextFiles.h"

#include <files/Paths.h>

#include <glib.h>

namespace vostrel::icons {

using files::joinPath;

namespace {

// Searches the settings files in order of priority for the first usable theme name. files() builds
// the list, read() picks the group and key for each path, and valueIn() looks them up. An
// unreadable file, a parse error, an absent key and a rejected name all come back as nullopt, so
// the search moves on to the next file.
constexpr std::size_t kSettingsLimit = 1024 * 1024;

std::optional<std::string> valueIn(const std::string& path, const char* group, const char* key) {
  auto text = fileText(path, kSettingsLimit);
  if (!text) return std::nullopt;
  GKeyFile* file = g_key_file_new();
  std::optional<std::string> out;
  if (g_key_file_load_from_data(file, text->data(), text->size(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* value = g_key_file_get_string(file, group, key, nullptr)) {
      std::string name = value;
      g_free(value);
      // GTK takes a quoted string too.
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
      if (isPlainName(name)) out = std::move(name);
    }
  }
  g_key_file_free(file);
  return out;
}

}  // namespace

std::vector<std::string> ThemeChoice::files(const std::string& configHome,
                                            const std::vector<std::string>& configDirs) {
  std::vector<std::string> out;
  if (!configHome.empty()) out.push_back(joinPath(configHome, "gtk-3.0/settings.ini"));
  for (const auto& d : configDirs) out.push_back(joinPath(d, "gtk-3.0/settings.ini"));
  out.emplace_back("/etc/gtk-3.0/settings.ini");
  // Last, so KDE's choice counts only when no GTK file names a theme.
  if (!configHome.empty()) out.push_back(joinPath(configHome, "kdeglobals"));
  return out;
}

std::optional<std::string> ThemeChoice::read(const std::string& configHome,
                                             const std::vector<std::string>& configDirs) {
  for (const auto& path : files(configHome, configDirs)) {
    // Relies on the file name files() gives KDE's path; under another name it would be searched
    // for GTK's key.
    const bool kde = path.ends_with("/kdeglobals");
    if (auto name = kde ? valueIn(path, "Icons", "Theme") : valueIn(path, "Settings", "gtk-icon-theme-name"))
      return name;
  }
  return std::nullopt;
}

}  // namespace vostrel::icons
