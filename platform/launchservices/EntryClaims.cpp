// Which desktop entries open a MIME type: the catalog's entries indexed by
// the types they claim, the types an item's type descends from found with
// the MIME database (MimeTypes.h), and the mimeapps.list associations
// applied in precedence order. See EntryClaims.h.
#include <launchservices/EntryClaims.h>

#include <launchservices/MimeTypes.h>

#include <algorithm>
#include <set>
#include <string>

namespace vostrel::ls {
namespace {

using Catalog = DesktopEntries::Catalog;

// Under catalog.claimsMutex.
void index(const Catalog& catalog) {
  if (catalog.claimsIndexed) return;
  std::set<std::string, std::less<>> types;
  for (std::size_t i = 0; i < catalog.entries.size(); ++i) {
    for (const auto& type : catalog.entries[i]->mimeTypes) {
      auto& list = catalog.claimedBy[type];
      if (list.empty() || list.back() != i) list.push_back(i);
      types.insert(type);
    }
  }
  for (const auto& list : catalog.associations.lists) {
    for (const auto& [type, _] : list.added) types.insert(type);
    for (const auto& [type, _] : list.removed) types.insert(type);
  }
  catalog.namedTypes.assign(types.begin(), types.end());
  catalog.claimsIndexed = true;
}

std::vector<std::size_t> resolve(const Catalog& catalog, std::string_view type) {
  // The type first, then those it descends from.
  std::vector<std::string_view> lineage;
  for (const auto& named : catalog.namedTypes)
    if (named == type) lineage.push_back(named);
  for (const auto& named : catalog.namedTypes)
    if (named != type && mime::isA(type, named)) lineage.push_back(named);
  if (lineage.empty()) return {};

  const std::size_t folders = catalog.folders.size();
  std::vector<const MimeAssociations::List*> configLists, folderLists(folders, nullptr);
  for (const auto& list : catalog.associations.lists) {
    if (!list.folder) {
      configLists.push_back(&list);
    } else if (*list.folder < folders) {
      folderLists[*list.folder] = &list;
    }
  }

  std::vector<std::string_view> hits, blocked;
  auto known = [](const std::vector<std::string_view>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  // An ID that an earlier folder has belongs to that folder's sources.
  auto masked = [&](std::string_view id, std::size_t folder) {
    const auto it = catalog.idFolders.find(id);
    return it != catalog.idFolders.end() && it->second < folder;
  };
  auto apply = [&](const StringMap<std::vector<std::string>>& group, std::string_view t,
                   std::vector<std::string_view>& into, std::optional<std::size_t> folder) {
    const auto it = group.find(t);
    if (it == group.end()) return;
    for (const auto& id : it->second)
      if (!(folder && masked(id, *folder)) && !known(blocked, id) && !known(hits, id)) into.push_back(id);
  };
  for (std::string_view t : lineage) {
    for (const auto* list : configLists) {
      apply(list->added, t, hits, std::nullopt);
      apply(list->removed, t, blocked, std::nullopt);
    }
    const auto claimed = catalog.claimedBy.find(t);
    for (std::size_t f = 0; f < folders; ++f) {
      if (folderLists[f]) apply(folderLists[f]->added, t, hits, f);
      if (claimed != catalog.claimedBy.end()) {
        for (std::size_t i : claimed->second) {
          const DesktopEntry& entry = *catalog.entries[i];
          if (entry.folder == f && !known(blocked, entry.id) && !known(hits, entry.id)) hits.push_back(entry.id);
        }
      }
      if (folderLists[f]) apply(folderLists[f]->removed, t, blocked, f);
    }
  }
  std::vector<std::size_t> out;
  for (std::string_view id : hits)
    if (const auto it = catalog.byId.find(id); it != catalog.byId.end()) out.push_back(it->second);
  return out;
}

}  // namespace

std::shared_ptr<const std::vector<std::size_t>> entriesForType(const Catalog& catalog, std::string_view type) {
  {
    std::lock_guard lock(catalog.claimsMutex);
    if (auto it = catalog.claims.find(type); it != catalog.claims.end()) return it->second;
    index(catalog);
  }
  // Resolved unlocked: the index is complete and no longer changes.
  auto found = std::make_shared<const std::vector<std::size_t>>(resolve(catalog, type));
  std::lock_guard lock(catalog.claimsMutex);
  // The answers kept are bounded: anyone can ask about any number of types.
  if (catalog.claims.size() >= 4096) catalog.claims.clear();
  catalog.claims.emplace(std::string(type), found);
  return found;
}

bool entryOpens(const Catalog& catalog, const DesktopEntry& entry, std::string_view type) {
  const auto found = entriesForType(catalog, type);
  return std::any_of(found->begin(), found->end(), [&](std::size_t i) { return catalog.entries[i].get() == &entry; });
}

}  // namespace vostrel::ls
