// The image file reader (Bitmap.h): PNG through libpng's simplified API, and
// .icns files read for their PNG members. The size an image has is taken
// from its PNG header (IHDR) before anything is decoded, so that a file
// whose images would pass kMaxFilePixels costs the look at its headers and
// no more, however many such members an .icns lists; an image decoded on
// first use is listed by that size, and decoded within it.
//
// Needs libpng and the C++ runtime only, so that a fuzz target builds it on
// its own (tests/fuzz).
//
// Left out: JPEG 2000 and the old raw and RLE .icns members, the .icns
// table of contents, and decoding an image scaled down (one past the bound
// is not decoded).
#include "Bitmap.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <utility>

#include <png.h>

namespace vostrel::images {

namespace {

std::uint32_t bigEndian32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{u[0]} << 24 | std::uint32_t{u[1]} << 16 | std::uint32_t{u[2]} << 8 | u[3];
}

struct Size {
  std::uint32_t width = 0, height = 0;
  std::size_t pixels() const { return std::size_t{width} * height; }
  auto operator<=>(const Size&) const = default;
};

// The size a PNG's header gives, when it is a PNG whose first chunk is a
// whole IHDR within kMaxSide each way; nullopt otherwise. Nothing is
// decoded: libpng reads the same header again when it decodes.
std::optional<Size> pngSize(std::string_view bytes) {
  if (!isPNG(bytes) || bytes.size() < 24 || bigEndian32(bytes.data() + 8) != 13 || bytes.substr(12, 4) != "IHDR")
    return std::nullopt;
  const Size size{bigEndian32(bytes.data() + 16), bigEndian32(bytes.data() + 20)};
  if (size.width == 0 || size.height == 0 || size.width > kMaxSide || size.height > kMaxSide) return std::nullopt;
  return size;
}

// Whether every chunk up to IEND lies within the file. libpng allocates a
// chunk's data at the length its header claims before reading it, so a
// 100-byte file whose chunk claims 1.7 GB is refused here, not there.
bool chunksWithinFile(std::string_view bytes) {
  for (std::size_t at = 8;;) {
    if (bytes.size() - at < 12) return false;
    const std::uint32_t length = bigEndian32(bytes.data() + at);
    if (length > bytes.size() - at - 12) return false;
    if (bytes.substr(at + 4, 4) == "IEND") return true;
    at += 12 + std::size_t{length};
  }
}

// The pixels of a PNG of at most `maxPixels`, and its size; nullopt for
// anything else and when memory runs out.
struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
std::optional<Pixels> decodePixels(std::string_view bytes, std::size_t maxPixels) {
  if (!isPNG(bytes) || !chunksWithinFile(bytes)) return std::nullopt;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide ||
      std::size_t{image.width} * image.height > maxPixels) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  try {
    Pixels out{static_cast<int>(image.width), static_cast<int>(image.height),
               std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
      png_image_free(&image);
      return std::nullopt;
    }
    return out;
  } catch (const std::bad_alloc&) {
    png_image_free(&image);
    return std::nullopt;
  }
}

// A PNG of at most `maxPixels`, decoded; nullptr for anything else and when
// memory runs out.
std::shared_ptr<const Bitmap> decodePNGWithin(std::string_view bytes, std::size_t maxPixels) {
  auto pixels = decodePixels(bytes, maxPixels);
  if (!pixels) return nullptr;
  try {
    return std::make_shared<const Bitmap>(pixels->width, pixels->height, std::move(pixels->rgba));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// One image of a file, of the size its header gives: decoded now, or kept
// as its PNG (when that is the smaller) to be decoded on first use.
std::shared_ptr<const Bitmap> imageOf(std::string_view png, Size size, Decode when) {
  if (when == Decode::OnFirstUse && png.size() < size.pixels() * 4 && chunksWithinFile(png)) {
    try {
      return std::make_shared<const Bitmap>(static_cast<int>(size.width), static_cast<int>(size.height),
                                            std::string(png));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return decodePNGWithin(png, size.pixels());
}

// The members of an .icns file that may hold a PNG image.
bool pngMember(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"ic07", "ic08", "ic09", "ic10", "ic11",
                                                "ic12", "ic13", "ic14", "icp4", "icp5", "icp6"};
  for (auto t : kTypes)
    if (t == type) return true;
  return false;
}

// The members are chosen by their headers first: the first of each size,
// in file order, while the file's pixels stay within kMaxFilePixels (one
// that would pass it is skipped; a smaller one after it may still fit).
// Only the chosen are decoded; one that fails when decoded at once gives
// nothing.
Bitmaps decodeIcns(std::string_view bytes, Decode when) {
  Bitmaps out;
  if (bytes.size() < 8 || bytes.substr(0, 4) != "icns") return out;
  // The declared length may not exceed what is there; a shorter one ends the
  // list early, as the platform reads it.
  const std::size_t total = std::min<std::size_t>(bigEndian32(bytes.data() + 4), bytes.size());
  std::set<Size> sizes;
  std::size_t pixels = 0;
  std::size_t at = 8;
  while (at + 8 <= total) {
    const std::string_view type = bytes.substr(at, 4);
    const std::size_t length = bigEndian32(bytes.data() + at + 4);
    if (length < 8 || length > total - at) break;
    const std::string_view data = bytes.substr(at + 8, length - 8);
    at += length;
    if (!pngMember(type)) continue;
    const auto size = pngSize(data);
    if (!size || size->pixels() > kMaxFilePixels - pixels || !sizes.insert(*size).second) continue;
    pixels += size->pixels();
    if (auto bitmap = imageOf(data, *size, when)) out.push_back(std::move(bitmap));
  }
  return out;
}

}  // namespace

Bitmap::Bitmap(int width, int height, std::vector<std::uint8_t> rgba)
    : width(width), height(height), rgba_(std::move(rgba)) {}

Bitmap::Bitmap(int width, int height, std::string png)
    : width(width), height(height), pngBytes_(png.size()), png_(std::move(png)) {}

const std::vector<std::uint8_t>& Bitmap::rgba() const {
  std::call_once(decodeOnce_, [this] {
    if (png_.empty()) return;
    auto pixels = decodePixels(png_, static_cast<std::size_t>(width) * height);
    if (pixels && pixels->width == width && pixels->height == height) rgba_ = std::move(pixels->rgba);
    std::string().swap(png_);
  });
  return rgba_;
}

bool isPNG(std::string_view bytes) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kSignature, 8) == 0;
}

std::shared_ptr<const Bitmap> decodePNG(std::string_view bytes) {
  return decodePNGWithin(bytes, std::size_t{kMaxSide} * kMaxSide);
}

Bitmaps decodeImageFile(std::string_view bytes, Decode when) {
  if (isPNG(bytes)) {
    const auto size = pngSize(bytes);
    if (!size || size->pixels() > kMaxFilePixels) return {};
    if (auto bitmap = imageOf(bytes, *size, when)) return {std::move(bitmap)};
    return {};
  }
  return decodeIcns(bytes, when);
}

}  // namespace vostrel::images
