// The image files the icon service has decoded (a PNG, or an .icns whose
// members are PNG images: Bitmap.h), kept by path with the state of the
// file, within a budget of memory, least recently used first out. Each is
// kept under a lease of the service's folder watch (files/FolderWatch.h),
// or checked with stat against its FileStamp where no watch can be had.
// Private to AppKit.
#pragma once

#include "Bitmap.h"

#include <files/FileStamp.h>
#include <files/FolderWatch.h>
#include <foundation/StringMap.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vostrel::icons {

class ImageFiles {
 public:
  // `decodes` counts the files read and decoded, `statChecks` the kept
  // ones checked with stat.
  ImageFiles(files::FolderWatch& watch, std::atomic<std::uint64_t>& decodes,
             std::atomic<std::uint64_t>& statChecks)
      : watch_(watch), decodes_(decodes), statChecks_(statChecks) {}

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

  void evict(const std::string& keep);

  files::FolderWatch& watch_;
  std::atomic<std::uint64_t>& decodes_;
  std::atomic<std::uint64_t>& statChecks_;
  std::mutex mutex_;
  StringMap<Entry> entries_;
  std::size_t bytes_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace vostrel::icons
