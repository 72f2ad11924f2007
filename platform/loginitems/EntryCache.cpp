// The cache of an autostart folder's entries (EntryCache.h), under one
// folder watch for the process: every store of the process shares it.
//
// Left out: what the header leaves out.
#include <loginitems/EntryCache.h>

namespace vostrel::loginitems {

namespace {

using files::FolderWatch;

// Never destroyed: stores live in threads that may outlast static
// destruction.
FolderWatch& watch() {
  static FolderWatch* w = new FolderWatch();
  return *w;
}

}  // namespace

std::shared_ptr<const std::vector<ListedEntry>> EntryCache::lastListing() {
  watch().drain();
  std::shared_ptr<const std::vector<ListedEntry>> last;
  files::Lease lease;
  {
    std::lock_guard lock(mutex_);
    last = last_;
    lease = lastLease_;
  }
  if (!last || !lease.holds()) return nullptr;
  return last;
}

std::shared_ptr<const std::vector<Item>> EntryCache::lastItems() {
  auto last = lastListing();
  if (!last) return nullptr;
  {
    std::lock_guard lock(mutex_);
    if (itemsOf_ == last) return items_;
  }
  // Made outside the lock; two made at once only cost a second vector.
  auto items = std::make_shared<std::vector<Item>>();
  items->reserve(last->size());
  for (const ListedEntry& e : *last) items->push_back(e.item);
  std::lock_guard lock(mutex_);
  itemsOf_ = std::move(last);
  items_ = std::move(items);
  return items_;
}

files::Lease EntryCache::leaseOnNames(const std::string& folder) {
  return watch().lease(folder, FolderWatch::Use::Listing);
}

files::Lease EntryCache::leaseOnEntry(const std::string& file) {
  return watch().lease(file, FolderWatch::Use::Contents);
}

void EntryCache::keepListing(std::vector<ListedEntry> listing, files::Lease lease, bool watched) {
  auto kept = watched ? std::make_shared<const std::vector<ListedEntry>>(std::move(listing)) : nullptr;
  std::lock_guard lock(mutex_);
  last_ = std::move(kept);
  lastLease_ = watched ? std::move(lease) : files::Lease{};
  itemsOf_.reset();
  items_.reset();
}

void EntryCache::beginListing() {
  std::lock_guard lock(mutex_);
  ++listing_;
}

void EntryCache::endListing() {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return e.second.listing != listing_; });
}

std::optional<EntryCache::Entry> EntryCache::find(std::string_view name) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  it->second.listing = listing_;
  return it->second.entry;
}

void EntryCache::put(std::string_view name, Entry entry) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(name), Cached{std::move(entry), listing_});
}

}  // namespace vostrel::loginitems
