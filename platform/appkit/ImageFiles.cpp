// The decoded image files of the icon service (ImageFiles.h). A file is
// watched before it is looked at, so that a change after the look ends the
// lease; one changed, or kept without a watch, is looked at with stat, and
// read again only when its state differs. A look is one thread's: the
// others that ask for the file meanwhile wait for it and take its answer.
#include "ImageFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

namespace vostrel::icons {

namespace {

using files::FileStamp;
using files::FolderWatch;

}  // namespace

// With the lock held: the value the thread making `key` makes, waited for,
// or, when none is, made by this one with the lock let go. However the
// making ends (an allocation may fail), those waiting take what it made, or
// nothing when it threw.
template <class T, class Make>
T ImageFiles::once(std::unique_lock<std::mutex>& lock, StringMap<std::shared_ptr<Pending<T>>>& pending,
                   const std::string& key, Make make) {
  if (const auto found = pending.find(key); found != pending.end()) {
    const std::shared_ptr<Pending<T>> theirs = found->second;
    looked_.wait(lock, [&] { return theirs->done; });
    return theirs->value;
  }
  const std::shared_ptr<Pending<T>> mine = pending.emplace(key, std::make_shared<Pending<T>>()).first->second;
  lock.unlock();
  struct Landing {
    ImageFiles& files;
    StringMap<std::shared_ptr<Pending<T>>>& pending;
    const std::string& key;
    Pending<T>& made;
    ~Landing() {
      {
        std::lock_guard relock(files.mutex_);
        made.done = true;
        pending.erase(key);
      }
      files.looked_.notify_all();
    }
  } landing{*this, pending, key, *mine};
  mine->value = make();
  return mine->value;
}

ImageFiles::Found ImageFiles::images(const std::string& path) {
  bool known = false;
  std::unique_lock lock(mutex_);
  const auto it = entries_.find(path);
  if (it != entries_.end()) {
    Entry& e = it->second;
    e.lastUse = ++clock_;
    if (e.lease.holds()) return {e.images, e.svg, e.lease};
    known = true;
  }
  return once(lock, looks_, path, [&] { return look(path, known); });
}

ImageFiles::Found ImageFiles::look(const std::string& path, bool known) {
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
        return {e.images, e.svg, std::move(lease)};
      }
    }
  }
  Entry fresh;
  fresh.lease = lease;
  if (exists) {
    const struct timespec start = files::coarseNow();
    std::string bytes;
    struct stat readSt;
    const bool svg = path.ends_with(".svg");
    if (files::readFile(path.c_str(), bytes, readSt, svg ? images::kMaxSvgBytes : images::kMaxFileBytes)) {
      decodes_.fetch_add(1, std::memory_order_relaxed);
      fresh.stamp = FileStamp::of(readSt, start);
      if (svg) {
        if (!bytes.empty()) {
          fresh.bytes = bytes.size();
          fresh.svg = std::make_shared<const std::string>(std::move(bytes));
        }
        bytes.clear();
      }
      images::Bitmaps decoded = svg ? images::Bitmaps() : images::decodeImageFile(bytes, images::Decode::OnFirstUse);
      std::stable_sort(decoded.begin(), decoded.end(), [](const auto& a, const auto& b) {
        return static_cast<long>(a->width) * a->height < static_cast<long>(b->width) * b->height;
      });
      if (!decoded.empty()) {
        for (const auto& b : decoded) fresh.bytes += b->bytes();
        fresh.images = std::make_shared<const images::Bitmaps>(std::move(decoded));
      }
    } else {
      // There but not readable as a file: checked again next time.
      fresh.stamp = FileStamp{};
    }
  }
  Found found{fresh.images, fresh.svg, std::move(lease)};
  std::lock_guard lock(mutex_);
  keep(entries_, path, std::move(fresh));
  return found;
}

// Under the lock: `made` in place of what `kept` held under `key`. One that
// alone passes the budget is not kept: it is made again next time.
template <class Kept>
void ImageFiles::keep(StringMap<Kept>& kept, const std::string& key, Kept made) {
  if (const auto old = kept.find(key); old != kept.end()) {
    bytes_ -= old->second.bytes;
    kept.erase(old);
  }
  if (made.bytes <= budget_) {
    made.lastUse = ++clock_;
    bytes_ += made.bytes;
    kept.emplace(key, std::move(made));
    evict();
  }
}

std::shared_ptr<const images::Bitmap> ImageFiles::rendition(
    const std::shared_ptr<const void>& source, int width, int height,
    const std::function<std::shared_ptr<const images::Bitmap>()>& make) {
  // Keyed by the source's address, and checked against the source it was
  // made of: an address used again by another source finds nothing.
  const std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(source.get())) + ":" +
                          std::to_string(width) + "x" + std::to_string(height);
  std::unique_lock lock(mutex_);
  if (const auto it = renditions_.find(key);
      it != renditions_.end() && !it->second.source.owner_before(source) && !source.owner_before(it->second.source)) {
    it->second.lastUse = ++clock_;
    return it->second.bitmap;
  }
  return once(lock, making_, key, [&] {
    std::shared_ptr<const images::Bitmap> made = make();
    renditionsMade_.fetch_add(1, std::memory_order_relaxed);
    // One that could not be made is kept too, so that a picture that fails
    // (a damaged SVG) costs its render once; it takes a little of the budget.
    std::lock_guard relock(mutex_);
    keep(renditions_, key, Rendition{source, made, 0, made ? made->bytes() : 256});
    return made;
  });
}

// Least recently used first, files and renditions alike; the one just
// made, within the budget, stays.
void ImageFiles::evict() {
  while (bytes_ > budget_) {
    auto oldest = entries_.end();
    auto oldestRendition = renditions_.end();
    std::uint64_t use = UINT64_MAX;
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.bytes > 0 && it->second.lastUse < use) oldest = it, use = it->second.lastUse;
    for (auto it = renditions_.begin(); it != renditions_.end(); ++it)
      if (it->second.lastUse < use) oldestRendition = it, use = it->second.lastUse;
    if (oldestRendition != renditions_.end()) {
      bytes_ -= oldestRendition->second.bytes;
      renditions_.erase(oldestRendition);
    } else if (oldest != entries_.end()) {
      bytes_ -= oldest->second.bytes;
      entries_.erase(oldest);
    } else {
      return;
    }
  }
}

}  // namespace vostrel::icons
