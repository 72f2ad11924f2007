// The decoded image files of the icon service (ImageFiles.h). A file is
// watched before it is looked at, so that a change after the look ends the
// lease; one changed, or kept without a watch, is looked at with stat, and
// read again only when its state differs. A look is one thread's: the
// others that ask for the file meanwhile wait for it and take its answer.
#include "ImageFiles.h"

#include <sys/stat.h>

#include <algorithm>

namespace vostrel::icons {

namespace {

using files::FileStamp;
using files::FolderWatch;

}  // namespace

ImageFiles::Found ImageFiles::images(const std::string& path) {
  bool known = false;
  std::shared_ptr<Look> mine;
  {
    std::unique_lock lock(mutex_);
    const auto it = entries_.find(path);
    if (it != entries_.end()) {
      Entry& e = it->second;
      e.lastUse = ++clock_;
      if (e.lease.holds()) return {e.images, e.lease};
      known = true;
    }
    if (const auto looking = looks_.find(path); looking != looks_.end()) {
      const std::shared_ptr<Look> theirs = looking->second;
      looked_.wait(lock, [&] { return theirs->done; });
      return theirs->found;
    }
    mine = looks_.emplace(path, std::make_shared<Look>()).first->second;
  }
  // Ends the look however it ends (an allocation may fail): those waiting
  // take what it found, or nothing when it threw.
  struct Landing {
    ImageFiles& files;
    const std::string& path;
    Look& look;
    ~Landing() {
      {
        std::lock_guard lock(files.mutex_);
        look.done = true;
        files.looks_.erase(path);
      }
      files.looked_.notify_all();
    }
  } landing{*this, path, *mine};
  mine->found = look(path, known);
  return mine->found;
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
  Found found{fresh.images, std::move(lease)};
  std::lock_guard lock(mutex_);
  if (const auto old = entries_.find(path); old != entries_.end()) {
    bytes_ -= old->second.bytes;
    entries_.erase(old);
  }
  // One that alone passes the budget is not kept: it is read again next time.
  if (fresh.bytes <= budget_) {
    fresh.lastUse = ++clock_;
    bytes_ += fresh.bytes;
    entries_.emplace(path, std::move(fresh));
    evict();
  }
  return found;
}

// Least recently used first; the entry just made, within the budget, stays.
void ImageFiles::evict() {
  while (bytes_ > budget_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.bytes > 0 && (oldest == entries_.end() || it->second.lastUse < oldest->second.lastUse))
        oldest = it;
    if (oldest == entries_.end()) return;
    bytes_ -= oldest->second.bytes;
    entries_.erase(oldest);
  }
}

}  // namespace vostrel::icons
