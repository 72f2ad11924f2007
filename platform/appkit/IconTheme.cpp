// An icon theme (IconTheme.h): its index.theme, through GLib's GKeyFile,
// and the files of an icon name in its folders.
//
// Left out: see IconTheme.h.
#include "IconTheme.h"

#include "TextFiles.h"

#include <files/Paths.h>

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace vostrel::icons {

using files::joinPath;

namespace {

// An index.theme is a few kilobytes; Adwaita's, with every folder, 30.
constexpr std::size_t kIndexLimit = 1024 * 1024;
// Folders of one theme looked at; Adwaita lists about a hundred.
constexpr std::size_t kDirectoryLimit = 4096;

// index.theme separates the items of its lists with commas.
struct KeyFile {
  GKeyFile* file = g_key_file_new();
  // GLib splits lists at ';' unless told otherwise; without this, "16x16/apps,22x22/apps" would
  // come back as one item.
  KeyFile() { g_key_file_set_list_separator(file, ','); }
  ~KeyFile() { g_key_file_free(file); }
};

// A missing group or key gives a null array and so an empty list; g_strfreev accepts that null
// too. The strings are copied out before GLib's array is freed.
std::vector<std::string> stringList(GKeyFile* file, const char* group, const char* key) {
  std::vector<std::string> out;
  gsize length = 0;
  gchar** values = g_key_file_get_string_list(file, group, key, &length, nullptr);
  for (gsize i = 0; values != nullptr && i < length; ++i) out.emplace_back(values[i]);
  g_strfreev(values);
  return out;
}

// GLib returns 0 both for a stored 0 and for a failure, so only the error tells them apart. A
// missing key and a value that is no integer both give the fallback.
int integer(GKeyFile* file, const char* group, const char* key, int fallback) {
  GError* error = nullptr;
  const gint value = g_key_file_get_integer(file, group, key, &error);
  if (error != nullptr) {
    g_error_free(error);
    return fallback;
  }
  return value;
}

// Refuses ".." anywhere, even inside a longer name such as "a..b", so that a listed folder joined
// to a root stays below it.
bool relativeInside(std::string_view d) {
  return !d.empty() && d.front() != '/' && d.find("..") == std::string_view::npos;
}

// stat follows symbolic links, so a link to a regular file counts and a dangling one does not.
bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool isPlainName(std::string_view name) {
  // The explicit length 2 keeps the NUL in the search set; a NUL in a name would cut the path
  // short once it is passed on as a C string.
  return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

int IconDirectory::fromPixels() const {
  switch (type) {
    case Type::Fixed: return size * scale;
    case Type::Scalable: return minSize * scale;
    // Size 48, Threshold 2 and Scale 2 give 92 here and 100 in toPixels().
    case Type::Threshold: return (size - threshold) * scale;
  }
  return size * scale;
}

int IconDirectory::toPixels() const {
  switch (type) {
    case Type::Fixed: return size * scale;
    case Type::Scalable: return maxSize * scale;
    case Type::Threshold: return (size + threshold) * scale;
  }
  return size * scale;
}

// Appends to parents and dirs without clearing them, so call it once on a fresh theme. A root
// whose index does not parse or has no "Icon Theme" group is passed over for the next.
bool IconTheme::readIndex() {
  for (const auto& root : roots) {
    auto text = fileText(joinPath(root, "index.theme"), kIndexLimit);
    if (!text) continue;
    KeyFile keys;
    if (!g_key_file_load_from_data(keys.file, text->data(), text->size(), G_KEY_FILE_NONE, nullptr) ||
        !g_key_file_has_group(keys.file, "Icon Theme"))
      continue;
    for (auto& parent : stringList(keys.file, "Icon Theme", "Inherits"))
      if (isPlainName(parent)) parents.push_back(std::move(parent));
    std::vector<std::string> listed = stringList(keys.file, "Icon Theme", "Directories");
    for (auto& d : stringList(keys.file, "Icon Theme", "ScaledDirectories")) listed.push_back(std::move(d));
    std::vector<IconDirectory> scaled;
    for (auto& d : listed) {
      if (dirs.size() + scaled.size() >= kDirectoryLimit) break;
      if (!relativeInside(d) || !g_key_file_has_group(keys.file, d.c_str())) continue;
      IconDirectory dir;
      // Borrows d's characters, so every lookup by group has to come before d is moved into
      // dir.path.
      const char* group = d.c_str();
      dir.size = integer(keys.file, group, "Size", 0);
      dir.scale = integer(keys.file, group, "Scale", 1);
      // Sizes no icon can have make a folder no size is looked for in.
      if (dir.size < 1 || dir.size > 8192 || dir.scale < 1 || dir.scale > 16) continue;
      gchar* type = g_key_file_get_string(keys.file, group, "Type", nullptr);
      const std::string_view t = type ? type : "Threshold";
      dir.type = t == "Fixed" ? IconDirectory::Type::Fixed
                 : t == "Scalable" ? IconDirectory::Type::Scalable
                                   : IconDirectory::Type::Threshold;
      // t may view this string, so it is freed only after the comparisons. A missing or unknown
      // Type has become Threshold by then.
      g_free(type);
      // The clamps keep minSize <= size <= maxSize whatever the index says: with Size 48, a
      // MinSize of 64 and a MaxSize of 32 both become 48. The earlier check that size is 1 to 8192
      // keeps each clamp's bounds in order.
      dir.minSize = std::clamp(integer(keys.file, group, "MinSize", dir.size), 1, dir.size);
      dir.maxSize = std::clamp(integer(keys.file, group, "MaxSize", dir.size), dir.size, 8192);
      dir.threshold = std::clamp(integer(keys.file, group, "Threshold", 2), 0, dir.size);
      dir.path = std::move(d);
      (dir.scale == 1 ? dirs : scaled).push_back(std::move(dir));
    }
    for (auto& d : scaled) dirs.push_back(std::move(d));
    return true;
  }
  return false;
}

// Each File points into this theme's dirs, so the result is valid only while the theme lives and
// dirs is unchanged. Every call stats two paths per folder and root: 100 folders in 2 roots make
// 400 checks.
std::vector<IconTheme::File> IconTheme::filesOf(std::string_view name) const {
  std::vector<File> out;
  if (!isPlainName(name)) return out;
  const std::string png = std::string(name) + ".png", svg = std::string(name) + ".svg";
  for (const auto& dir : dirs) {
    for (const auto& root : roots) {
      const std::string folder = joinPath(root, dir.path);
      for (const auto* file : {&png, &svg}) {
        std::string path = joinPath(folder, *file);
        if (isFile(path)) out.push_back({std::move(path), &dir, file == &svg});
      }
    }
  }
  return out;
}

}  // namespace vostrel::icons
