// The image files the icon service has read (a PNG, or an .icns whose
// members are PNG images: Bitmap.h; an SVG file is kept as its document),
// kept by path with the state of the file, and the pictures made of them at
// other sizes (renditions), within one budget of memory, least recently
// used first out; a file whose images alone pass the budget is given to its
// callers and not kept. A file's images are listed by the sizes their
// headers give, and each is decoded when its pixels are first asked for
// (Decode::OnFirstUse): an icon is drawn at one or two of the sizes a theme
// holds. The budget counts each image's pixels as decoded from the start. A rendition is made once however many ask for it at
// once, like a file's look, and not under the lock the others take.
// Each is kept under a lease of the service's folder watch
// (files/FolderWatch.h), or checked with stat against its FileStamp where
// no watch can be had. A file is looked at by one thread at a time: those
// that ask for it meanwhile wait for that look and share its answer, so
// however many ask at once, it is read once (and each image decoded once).
// Private to AppKit.
#pragma once

#include "Bitmap.h"

#include <files/FileStamp.h>
#include <files/FolderWatch.h>
#include <foundation/StringMap.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vostrel::icons {

class ImageFiles {
 public:
  // Decoded pixels kept beyond what live images hold.
  static constexpr std::size_t kPixelBudget = 64u * 1024 * 1024;

  // `decodes` counts the files read and decoded, `statChecks` the kept
  // ones checked with stat; `budget` is what the kept images may take.
  ImageFiles(files::FolderWatch& watch, std::atomic<std::uint64_t>& decodes,
             std::atomic<std::uint64_t>& statChecks, std::size_t budget = kPixelBudget)
      : watch_(watch), decodes_(decodes), statChecks_(statChecks), budget_(budget) {}

  struct Found {
    // The bitmaps, smallest first; nullptr when the file cannot be read or
    // holds no image.
    std::shared_ptr<const images::Bitmaps> images;
    // An SVG file's document (a path ending in ".svg", at most
    // kMaxSvgBytes), for renderSVG; nullptr otherwise.
    std::shared_ptr<const std::string> svg;
    // While it holds, the file is as it was read (empty: no watch covers it).
    files::Lease lease;
  };

  // The image file at `path` as it is now. The watch's events were taken
  // by the caller.
  Found images(const std::string& path);

  // The picture `make` makes of `source` at width by height, kept (with a
  // weak reference to `source`, by which it is found) while the budget
  // allows. nullptr when `make`
  // gives none (kept too: it is not made again while kept). Thread-safe;
  // needs nothing of the watch.
  std::shared_ptr<const images::Bitmap> rendition(
      const std::shared_ptr<const void>& source, int width, int height,
      const std::function<std::shared_ptr<const images::Bitmap>()>& make);

  // Renditions made rather than answered from what was kept.
  std::uint64_t renditionsMade() const { return renditionsMade_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::optional<files::FileStamp> stamp;  // nullopt: nothing is at the path
    std::shared_ptr<const images::Bitmaps> images;
    std::shared_ptr<const std::string> svg;
    files::Lease lease;
    std::uint64_t lastUse = 0;
    std::size_t bytes = 0;
  };

  // What one thread makes (a file's look, a rendition) while others that
  // ask for the same wait for it.
  template <class T>
  struct Pending {
    bool done = false;
    T value;
  };
  struct Rendition {
    // Not owned: a rendition keeps no source alive past the budget.
    std::weak_ptr<const void> source;
    std::shared_ptr<const images::Bitmap> bitmap;
    std::uint64_t lastUse = 0;
    std::size_t bytes = 0;
  };

  template <class T, class Make>
  T once(std::unique_lock<std::mutex>& lock, StringMap<std::shared_ptr<Pending<T>>>& pending,
         const std::string& key, Make make);
  Found look(const std::string& path, bool known);
  template <class Kept>
  void keep(StringMap<Kept>& kept, const std::string& key, Kept made);
  void evict();

  files::FolderWatch& watch_;
  std::atomic<std::uint64_t>& decodes_;
  std::atomic<std::uint64_t>& statChecks_;
  const std::size_t budget_;
  std::mutex mutex_;
  std::condition_variable looked_;
  StringMap<Entry> entries_;
  StringMap<std::shared_ptr<Pending<Found>>> looks_;  // the files being looked at now
  StringMap<Rendition> renditions_;
  StringMap<std::shared_ptr<Pending<std::shared_ptr<const images::Bitmap>>>> making_;  // being made now
  std::atomic<std::uint64_t> renditionsMade_{0};
  std::size_t bytes_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace vostrel::icons
