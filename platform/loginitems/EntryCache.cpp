// The cache of an autostart folder's entries (EntryCache.h).
//
// Left out: what the header leaves out.
#include <loginitems/EntryCache.h>

namespace vostrel::loginitems {

namespace {

bool same(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

void EntryCache::beginListing() {
  std::lock_guard lock(mutex_);
  ++listing_;
}

void EntryCache::endListing() {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return e.second.listing != listing_; });
}

bool EntryCache::find(std::string_view name, const struct stat& st, std::optional<ListedEntry>& listed) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  Cached& c = it->second;
  if (c.device != st.st_dev || c.inode != st.st_ino || c.size != st.st_size || !same(c.modified, st.st_mtim) ||
      !same(c.changed, st.st_ctim))
    return false;
  c.listing = listing_;
  listed = c.listed;
  return true;
}

void EntryCache::put(std::string_view name, const struct stat& st, const std::optional<ListedEntry>& listed) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(name), Cached{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim,
                                                      listed, listing_});
}

}  // namespace vostrel::loginitems
