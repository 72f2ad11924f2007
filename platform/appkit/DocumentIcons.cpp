// The index of the document icons bundles claim (DocumentIcons.h).
#include "DocumentIcons.h"

#include "TextFiles.h"

#include <algorithm>

namespace vostrel::icons {

namespace {

bool wildcardType(std::string_view t) { return t == "public.data" || t == "public.item" || t == "public.content"; }

}  // namespace

// Leased before the registry reads: a change made meanwhile ends the lease.
std::shared_ptr<const DocumentIcons::Index> DocumentIcons::make(ls::BundleRegistry& registry,
                                                                std::vector<std::string> folders,
                                                                const std::shared_ptr<const Index>& old) {
  auto index = std::make_shared<Index>();
  index->watched = true;
  auto depend = [&](files::Lease& into, const std::string& path, files::FolderWatch::Use use) {
    const files::Lease l = watch_.lease(path, use);
    if (l.watched()) {
      into.join(l);
    } else {
      index->watched = false;
    }
  };
  for (const auto& folder : folders) depend(index->folders, folder, files::FolderWatch::Use::Listing);
  index->paths = std::move(folders);
  index->applications = registry.applications();
  for (const auto& app : index->applications)
    depend(index->lease, app->path + "/Contents/Info.plist", files::FolderWatch::Use::Contents);
  index->watched = index->watched && index->folders.watched();
  index->kept = watch_.kept();
  // The same applications as before: the same claims.
  if (old && old->applications.size() == index->applications.size() &&
      std::equal(old->applications.begin(), old->applications.end(), index->applications.begin())) {
    index->claims = old->claims;
    index->byExtension = old->byExtension;
    index->byContentType = old->byContentType;
    return index;
  }
  made_.fetch_add(1, std::memory_order_relaxed);
  for (const auto& app : index->applications) {
    for (const auto& type : app->info.documentTypes) {
      if (!type.iconFile) continue;
      const std::size_t at = index->claims.size();
      index->claims.push_back({app->path, *type.iconFile});
      // Content types, where the entry lists any, stand for its extensions.
      if (!type.contentTypes.empty()) {
        for (const auto& t : type.contentTypes)
          if (!wildcardType(t)) index->byContentType[t].push_back(at);
      } else {
        for (const auto& e : type.extensions)
          if (e != "*") index->byExtension[lower(e)].push_back(at);
      }
    }
  }
  return index;
}

std::shared_ptr<const DocumentIcons::Index> DocumentIcons::current(ls::BundleRegistry& registry) {
  std::vector<std::string> folders = ls::BundleRegistry::applicationFolders();
  watch_.drain();
  std::shared_ptr<const Index> kept;
  {
    std::lock_guard lock(mutex_);
    kept = index_;
  }
  if (kept && kept->watched && kept->paths == folders && kept->folders.holds()) {
    // The marks of a file's lease end only when the watch drops the names
    // they stand for, which leaves it keeping fewer; and no one but this
    // index leases from it. So while it keeps as many names and watches as
    // when the index was made, every Info.plist's lease holds, and none
    // need be looked at.
    const files::FolderWatch::Kept now = watch_.kept();
    if (now.names == kept->kept.names && now.watches == kept->kept.watches) return kept;
    if (!kept->lease.watched() || kept->lease.holds()) return kept;
  }
  // Other folders now: what was watched is let go.
  if (kept && kept->paths != folders) watch_.reset();
  auto made = make(registry, std::move(folders), kept);
  std::lock_guard lock(mutex_);
  index_ = made;
  return made;
}

std::vector<DocumentIcons::Claim> DocumentIcons::claimsOf(ls::BundleRegistry& registry, const ls::ItemType& item) {
  const std::shared_ptr<const Index> index = current(registry);
  std::vector<std::size_t> found;
  auto take = [&](const StringMap<std::vector<std::size_t>>& map, std::string_view key) {
    if (const auto it = map.find(key); it != map.end()) found.insert(found.end(), it->second.begin(), it->second.end());
  };
  if (!item.extension.empty()) take(index->byExtension, item.extension);
  for (const auto t : item.conformsTo) take(index->byContentType, t);
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<Claim> out;
  out.reserve(found.size());
  for (std::size_t at : found) out.push_back(index->claims[at]);
  return out;
}

std::uint64_t DocumentIcons::made() const { return made_.load(std::memory_order_relaxed); }

}  // namespace vostrel::icons
