// The MIME database (MimeDatabase.h): shared-mime-info's globs2 sorted into
// literal names, "*.suffix" patterns (looked up by each suffix of the name
// no longer than the longest pattern) and the rest (matched with fnmatch),
// and the icon names of types.
//
// Left out: see MimeDatabase.h.
#include "MimeDatabase.h"

#include "TextFiles.h"

#include <files/Paths.h>

#include <fnmatch.h>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace vostrel::icons {

using files::joinPath;

namespace {

bool wild(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

}  // namespace

void MimeDatabase::read(const std::vector<std::string>& dirs) {
  std::set<std::string, std::less<>> noGlobs;  // from folders of higher priority
  for (std::size_t d = 0; d < dirs.size(); ++d) {
    std::set<std::string, std::less<>> clearedHere;
    if (auto text = fileText(joinPath(dirs[d], "globs2"), kMimeFileLimit)) {
      for (std::string_view line : lines(*text)) {
        if (line.empty() || line.front() == '#') continue;
        auto fields = split(line, ':');
        if (fields.size() < 3 || fields[1].empty() || fields[2].empty()) continue;
        const std::string_view type = fields[1], pattern = fields[2];
        if (pattern == "__NOGLOBS__") {
          clearedHere.emplace(type);
          continue;
        }
        if (noGlobs.count(type)) continue;
        Glob g;
        g.weight = std::atoi(std::string(fields[0]).c_str());
        g.type = std::string(type);
        g.pattern = std::string(pattern);
        for (std::size_t f = 3; f < fields.size(); ++f)
          for (auto flag : split(fields[f], ','))
            if (flag == "cs") g.caseSensitive = true;
        g.order = globs_.size();
        add(std::move(g));
      }
    }
    noGlobs.insert(clearedHere.begin(), clearedHere.end());
    readIcons(joinPath(dirs[d], "icons"), icons_);
    readIcons(joinPath(dirs[d], "generic-icons"), genericIcons_);
    // "type parent" a line; every folder's parents count.
    if (auto text = fileText(joinPath(dirs[d], "subclasses"), kMimeFileLimit)) {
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
}

std::string MimeDatabase::typeOf(std::string_view name) const {
  const Glob* best = nullptr;
  bool bestExact = false;
  auto consider = [&](const Glob& g, bool exact) {
    if (best) {
      if (exact != bestExact) {
        if (!exact) return;
      } else if (g.weight != best->weight) {
        if (g.weight < best->weight) return;
      } else if (g.pattern.size() != best->pattern.size()) {
        if (g.pattern.size() < best->pattern.size()) return;
      } else if (g.order > best->order) {
        return;
      }
    }
    best = &g;
    bestExact = exact;
  };
  const std::string lowered = lower(name);
  for (std::size_t i : literals_) {
    const Glob& g = globs_[i];
    if (g.pattern == name) {
      consider(g, true);
    } else if (!g.caseSensitive && lower(g.pattern) == lowered) {
      consider(g, false);
    }
  }
  const std::size_t first = lowered.size() > longestSuffix_ ? lowered.size() - longestSuffix_ : 0;
  for (std::size_t start = first; start < lowered.size(); ++start) {
    const auto it = suffixes_.find(std::string_view(lowered).substr(start));
    if (it == suffixes_.end()) continue;
    for (std::size_t i : it->second) {
      const Glob& g = globs_[i];
      const bool exact = name.substr(start) == std::string_view(g.pattern).substr(1);
      if (exact || !g.caseSensitive) consider(g, exact);
    }
  }
  const std::string terminated(name);
  for (std::size_t i : others_) {
    const Glob& g = globs_[i];
    if (::fnmatch(g.pattern.c_str(), terminated.c_str(), 0) == 0) {
      consider(g, true);
    } else if (!g.caseSensitive && ::fnmatch(g.pattern.c_str(), terminated.c_str(), FNM_CASEFOLD) == 0) {
      consider(g, false);
    }
  }
  return best ? best->type : std::string();
}

std::vector<std::string> MimeDatabase::iconNames(std::string_view type) const {
  std::vector<std::string> names;
  const std::size_t slash = type.find('/');
  if (type.empty() || slash == std::string_view::npos) return names;
  if (auto it = icons_.find(type); it != icons_.end()) {
    names.push_back(it->second);
  } else {
    std::string n(type);
    n[slash] = '-';
    names.push_back(std::move(n));
  }
  if (auto it = genericIcons_.find(type); it != genericIcons_.end()) {
    names.push_back(it->second);
  } else {
    names.push_back(std::string(type.substr(0, slash)) + "-x-generic");
  }
  return names;
}

void MimeDatabase::add(Glob g) {
  const std::size_t index = globs_.size();
  const std::string_view p = g.pattern;
  if (!wild(p)) {
    literals_.push_back(index);
  } else if (p.size() > 1 && p.front() == '*' && !wild(p.substr(1))) {
    suffixes_[lower(p.substr(1))].push_back(index);
    longestSuffix_ = std::max(longestSuffix_, p.size() - 1);
  } else {
    others_.push_back(index);
  }
  globs_.push_back(std::move(g));
}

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

void MimeDatabase::readIcons(const std::string& path, StringMap<std::string>& into) {
  auto text = fileText(path, kMimeFileLimit);
  if (!text) return;
  for (std::string_view line : lines(*text)) {
    if (line.empty() || line.front() == '#') continue;
    // "type/subtype:icon-name"; the type's own colon-free form.
    const std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == line.size()) continue;
    into.try_emplace(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
}

}  // namespace vostrel::icons
