// The image files the icon service has decoded (a PNG, or an .icns whose
// members are PNG images: Bitmap.h), kept by path with the state of the
// file, within a budget of memory, least recently used first out; a file
// whose images alone pass the budget is given to its callers and not kept.
// Each is kept under a lease of the service's folder watch
// (files/FolderWatch.h), or checked with stat against its FileStamp where
// no watch can be had. A file is looked at by one thread at a time: those
// that ask for it meanwhile wait for that look and share its answer, so
// however many ask at once, it is read and decoded once. Private to AppKit.
#pragma once

#include "Bitmap.h"

#include <files/FileStamp.h>
#include <files/FolderWatch.h>
#include <foundation/StringMap.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
    // While it holds, the file is as it was read (empty: no watch covers it).
    files::Lease lease;
  };

  // The image file at `path` as it is now. The watch's events were taken
  // by the caller.
  Found images(const std::string& path);

 private:
  struct Entry {
    std::optional<files::FileStamp> stamp;  // nullopt: nothing is at the path
    std::shared_ptr<const images::Bitmaps> images;
    files::Lease lease;
    std::uint64_t lastUse = 0;
    std::size_t bytes = 0;
  };

  // One thread's look at a file, which others wait for.
  struct Look {
    bool done = false;
    Found found;
  };

  Found look(const std::string& path, bool known);
  void evict();

  files::FolderWatch& watch_;
  std::atomic<std::uint64_t>& decodes_;
  std::atomic<std::uint64_t>& statChecks_;
  const std::size_t budget_;
  std::mutex mutex_;
  std::condition_variable looked_;
  StringMap<Entry> entries_;
  StringMap<std::shared_ptr<Look>> looks_;  // the files being looked at now
  std::size_t bytes_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace vostrel::icons
