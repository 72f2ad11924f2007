// Decoded pixels and the codecs behind NSBitmapImageRep: PNG through libpng's
// simplified API, JPEG through libjpeg-turbo (Images.cpp), the image files
// the icon service reads (a PNG, or an .icns whose members are PNG images:
// ImageReader.cpp), pixels scaled to another size (Resample.cpp), SVG
// rendered through librsvg (ScalableIcons.cpp), and the source an NSImage
// asks for a representation of the size it is drawn at (SizedSource).
//
// Private to the platform; not part of any public header.
#pragma once

#include <platform/AppKit.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::images {

// The largest width or height read or written; an icon is at most 1024.
inline constexpr int kMaxSide = 8192;
// The largest image file read (an .icns with every size is a few megabytes).
inline constexpr std::size_t kMaxFileBytes = 64u * 1024 * 1024;
// The most pixels the images of one image file hold together: 2048 by 2048,
// 16 MiB of RGBA. The largest icon defined is 1024 by 1024 (an .icns's
// ic10), and an .icns with every size from 16 to 1024 holds 1.4 million
// pixels; the bound leaves room for a theme's larger bitmaps while one
// file's pixels stay within a quarter of the icon service's 64 MiB cache
// (ImageFiles.h). Sizes are taken from the PNG headers before anything is
// decoded, and what would pass the bound is not decoded at all: a PNG file
// of a few hundred kilobytes can declare 8192 by 8192 pixels, 256 MiB
// decoded.
inline constexpr std::size_t kMaxFilePixels = std::size_t{2048} * 2048;

// 8-bit RGBA, straight alpha, rows top to bottom, no padding. Immutable once
// made: shared by representations and the icon service's cache across
// threads. Its pixels are given when it is made, or decoded from a PNG image
// when they are first asked for (the icon service's files: a theme holds an
// icon at many sizes, and a caller draws one or two of them).
struct Bitmap {
  // Decoded pixels: width * height * 4 bytes.
  Bitmap(int width, int height, std::vector<std::uint8_t> rgba);
  // A PNG image whose header gives width by height, within the bounds its
  // reader checked; kept until its pixels are decoded.
  Bitmap(int width, int height, std::string png);

  const int width;
  const int height;

  // The pixels, width * height * 4 bytes; empty when the PNG they were to
  // be decoded from turns out damaged past its header, or memory runs out
  // (then for good). Decoded once however many threads ask at once.
  const std::vector<std::uint8_t>& rgba() const;

  // What it takes once its pixels are decoded, with the PNG it holds until
  // then.
  std::size_t bytes() const { return static_cast<std::size_t>(width) * height * 4 + pngBytes_; }

  // The pixels as a JPEG file (baseline, or progressive), encoded on first
  // use and kept: the pixels never change, so neither do their bytes.
  // nullptr when the encoder fails, the pixels cannot be had or memory runs
  // out (not kept: the next call tries again).
  std::shared_ptr<const std::vector<std::uint8_t>> jpeg(bool progressive) const;

 private:
  const std::size_t pngBytes_ = 0;
  mutable std::once_flag decodeOnce_;
  mutable std::string png_;
  mutable std::vector<std::uint8_t> rgba_;
  mutable std::mutex jpegMutex_;
  mutable std::shared_ptr<const std::vector<std::uint8_t>> jpeg_[2];
};

using Bitmaps = std::vector<std::shared_ptr<const Bitmap>>;

// The largest edge a scalable picture is rendered at, and a bitmap scaled
// to: the largest icon defined (an .icns's ic10) is 1024 by 1024.
inline constexpr int kMaxRenderSide = 1024;
// The largest SVG file read: an icon's is a few kilobytes to a few hundred.
inline constexpr std::size_t kMaxSvgBytes = 4u * 1024 * 1024;

// The pixels scaled to width by height (each 1 to kMaxRenderSide): each
// pixel made smaller is the average of the area it covers (alpha-weighted,
// so that transparent pixels lend no colour), each made larger is
// interpolated linearly. nullptr for sizes out of range, and when memory
// runs out.
std::shared_ptr<const Bitmap> resample(const Bitmap& source, int width, int height);

// An SVG document rendered into width by height pixels (each 1 to
// kMaxRenderSide), its view box fitted to them; nullptr when it is not one
// librsvg reads, is larger than kMaxSvgBytes, or when the renderer cannot be
// loaded. References to other files are not followed.
std::shared_ptr<const Bitmap> renderSVG(std::string_view document, int width, int height);

// What an NSImage asks for a representation of the size it is drawn at: the
// icon service's answers, which know how their pixels may be had at that
// size. Shared by every image made of one answer, across threads.
class SizedSource {
 public:
  virtual ~SizedSource() = default;
  // Pixels of exactly width by height, kept by the source; nullptr when the
  // image's own representations already answer best (one of that size, or
  // none as large and nothing to make one from).
  virtual std::shared_ptr<const Bitmap> at(int width, int height) const = 0;
};

bool isPNG(std::string_view bytes);

// nullptr for anything that is not a readable PNG within kMaxSide, and when
// memory runs out. Data handed to NSBitmapImageRep, not a file: no
// kMaxFilePixels.
std::shared_ptr<const Bitmap> decodePNG(std::string_view bytes);

// When the images of an image file are decoded: at once (those that fail
// are left out), or each when its pixels are first asked for, its PNG kept
// until then, unless the PNG is larger than its pixels would be.
enum class Decode { Now, OnFirstUse };

// The images of an image file's bytes, within kMaxFilePixels together: a
// PNG gives one, an .icns gives its PNG members (ic07 to ic14, icp4 to
// icp6; JPEG 2000 and the old raw members are skipped), one per pixel size,
// the first of a size kept, in file order as long as they fit. Empty when
// none can be read.
Bitmaps decodeImageFile(std::string_view bytes, Decode when = Decode::Now);

// nullopt when the encoder fails or memory runs out.
std::optional<std::vector<std::uint8_t>> encodeJPEG(const Bitmap& bitmap, bool progressive);
std::optional<std::vector<std::uint8_t>> encodePNG(const Bitmap& bitmap);

// The representations of decoded pixels, for AppKit's own code (the icon
// service, NSImage): NSBitmapImageRep keeps these to itself.
struct BitmapAccess {
  // Autoreleased; nil for null.
  static NSBitmapImageRep* representation(std::shared_ptr<const Bitmap> bitmap) {
    return NSBitmapImageRep::withBitmap(std::move(bitmap));
  }
  // Gives the image a source of representations at the size it is drawn at.
  static void setSource(NSImage* image, std::shared_ptr<const SizedSource> source);
};

}  // namespace vostrel::images
