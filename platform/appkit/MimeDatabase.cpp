// The icon service's view of the platform's MIME database (MimeDatabase.h).
#include "MimeDatabase.h"

#include "TextFiles.h"

#include <files/Paths.h>
#include <launchservices/MimeTypes.h>

#include <algorithm>

namespace vostrel::icons {

void MimeDatabase::read(const std::vector<std::string>& dirs) {
  mime::useFolders(dirs);
  parents_.clear();
  // "type parent" a line; every folder's parents count.
  for (const auto& dir : dirs) {
    auto text = fileText(files::joinPath(dir, "subclasses"), kMimeFileLimit);
    if (!text) continue;
    for (std::string_view line : lines(*text)) {
      const std::size_t space = line.find(' ');
      if (line.empty() || line.front() == '#' || space == std::string_view::npos || space == 0) continue;
      auto& list = parents_[std::string(line.substr(0, space))];
      std::string parent(line.substr(space + 1));
      if (!parent.empty() && std::find(list.begin(), list.end(), parent) == list.end())
        list.push_back(std::move(parent));
    }
  }
}

std::string MimeDatabase::typeOf(std::string_view name) const { return mime::typeOfName(name); }

std::vector<std::string> MimeDatabase::iconNames(std::string_view type) const { return mime::iconNames(type); }

std::vector<std::string> MimeDatabase::parentsOf(std::string_view type) const {
  std::vector<std::string> out;
  auto known = [&](std::string_view t) { return t == type || std::find(out.begin(), out.end(), t) != out.end(); };
  // Breadth first: a type's own parents before theirs.
  for (std::size_t next = 0;; ++next) {
    const std::string_view of = next == 0 ? type : std::string_view(out[next - 1]);
    if (const auto it = parents_.find(of); it != parents_.end())
      for (const auto& p : it->second)
        if (out.size() < kParentLimit && !known(p)) out.push_back(p);
    if (next >= out.size()) break;
  }
  if (type.starts_with("text/") && !known("text/plain") && out.size() < kParentLimit) out.emplace_back("text/plain");
  return out;
}

}  // namespace vostrel::icons
