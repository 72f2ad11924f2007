// An icon theme (IconTheme.h): its index.theme, and the files of an icon
// name in its folders.
//
// Left out: see IconTheme.h.
#include "IconTheme.h"

#include "TextFiles.h"

#include <foundation/StringMap.h>
#include <files/Paths.h>

#include <sys/stat.h>

#include <cstdlib>

namespace vostrel::icons {

using files::joinPath;

void IconTheme::readIndex() {
  for (const auto& root : roots) {
    auto text = fileText(joinPath(root, "index.theme"), 4u * 1024 * 1024);
    if (!text) continue;
    std::vector<std::string> listed;
    StringMap<int> scale;
    std::string section;
    for (std::string_view line : lines(*text)) {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      if (line.empty() || line.front() == '#') continue;
      if (line.front() == '[') {
        const std::size_t end = line.find(']');
        section = std::string(line.substr(1, end == std::string_view::npos ? line.size() - 1 : end - 1));
        continue;
      }
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      if (section == "Icon Theme" && key == "Directories") {
        for (auto d : split(value, ','))
          if (!d.empty() && d.find("..") == std::string_view::npos && d.front() != '/') listed.emplace_back(d);
      } else if (key == "Scale") {
        scale[section] = std::atoi(std::string(value).c_str());
      }
    }
    for (auto& d : listed) {
      auto it = scale.find(d);
      if (it == scale.end() || it->second == 1) dirs.push_back(std::move(d));
    }
    return;
  }
}

std::vector<std::string> IconTheme::filesOf(std::string_view name) const {
  std::vector<std::string> out;
  std::string file(name);
  file += ".png";
  for (const auto& dir : dirs) {
    for (const auto& root : roots) {
      std::string path = joinPath(joinPath(root, dir), file);
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      out.push_back(std::move(path));
    }
  }
  return out;
}

}  // namespace vostrel::icons
