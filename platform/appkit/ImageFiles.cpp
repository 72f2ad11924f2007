// The decoded image files of the icon service (ImageFiles.h). A file is
// watched before it is looked at, so that a change after the look ends the
// lease; one changed, or kept without a watch, is looked at with stat, and
// read again only when its state differs.
#include "ImageFiles.h"

#include <sys/stat.h>

#include <algorithm>

namespace vostrel::icons {

namespace {

using files::FileStamp;
using files::FolderWatch;

// Decoded pixels kept beyond what live images hold.
constexpr std::size_t kPixelBudget = 64u * 1024 * 1024;

}  // namespace

ImageFiles::Found ImageFiles::images(const std::string& path) {
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(path);
    if (it != entries_.end()) {
      Entry& e = it->second;
      e.lastUse = ++clock_;
      if (e.lease.holds()) return {e.images, e.lease};
      known = true;
    }
  }
  // Watched before it is looked at, so a change after the look is an event.
  files::Lease lease = watch_.lease(path, FolderWatch::Use::Contents);
  if (known) statChecks_.fetch_add(1, std::memory_order_relaxed);
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(path);
    if (it != entries_.end()) {
      Entry& e = it->second;
      if (exists ? (e.stamp && e.stamp->matches(st)) : !e.stamp) {
        e.lease = lease;
        return {e.images, std::move(lease)};
      }
    }
  }
  Entry fresh;
  fresh.lease = lease;
  if (exists) {
    const struct timespec start = files::coarseNow();
    std::string bytes;
    struct stat readSt;
    if (files::readFile(path.c_str(), bytes, readSt, images::kMaxFileBytes)) {
      decodes_.fetch_add(1, std::memory_order_relaxed);
      fresh.stamp = FileStamp::of(readSt, start);
      images::Bitmaps decoded = images::decodeImageFile(bytes);
      std::stable_sort(decoded.begin(), decoded.end(), [](const auto& a, const auto& b) {
        return static_cast<long>(a->width) * a->height < static_cast<long>(b->width) * b->height;
      });
      if (!decoded.empty()) {
        // The pixels, and their copy on white once a JPEG is made of them.
        for (const auto& b : decoded) fresh.bytes += 2 * b->rgba.size();
        fresh.images = std::make_shared<const images::Bitmaps>(std::move(decoded));
      }
    } else {
      // There but not readable as a file: checked again next time.
      fresh.stamp = FileStamp{};
    }
  }
  std::lock_guard lock(mutex_);
  fresh.lastUse = ++clock_;
  auto [it, inserted] = entries_.try_emplace(path);
  if (!inserted) bytes_ -= it->second.bytes;
  it->second = std::move(fresh);
  bytes_ += it->second.bytes;
  evict(it->first);
  return {it->second.images, std::move(lease)};
}

// Least recently used first, never the entry just made.
void ImageFiles::evict(const std::string& keep) {
  while (bytes_ > kPixelBudget) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first != keep && it->second.bytes > 0 &&
          (oldest == entries_.end() || it->second.lastUse < oldest->second.lastUse))
        oldest = it;
    if (oldest == entries_.end()) return;
    bytes_ -= oldest->second.bytes;
    entries_.erase(oldest);
  }
}

}  // namespace vostrel::icons
