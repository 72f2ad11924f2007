// libFuzzer target for the image file reader (platform/appkit/ImageReader.cpp):
// the bytes of a PNG or an .icns file, as the icon service and NSImage read
// them.
//
// For every input, read both ways (decoded at once, and on first use): each
// image given is one of its own size (the first of a size), within kMaxSide
// each way, with four bytes a pixel (or, decoded on first use, none when
// the PNG turns out damaged), and all of them together within
// kMaxFilePixels. The runner also makes one allocation past
// 64 MiB a failure, so that a file which makes the reader decode more than
// its bound shows even when the checks below pass. ASan and UBSan catch
// what the checks do not.
//
// Left out: the JPEG encoder and NSImage's objects; only the reader is fuzzed.
#include "Bitmap.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace images = vostrel::images;
  for (const auto when : {images::Decode::Now, images::Decode::OnFirstUse}) {
    const images::Bitmaps found =
        images::decodeImageFile(std::string_view(reinterpret_cast<const char*>(data), size), when);
    std::set<std::pair<int, int>> sizes;
    std::size_t pixels = 0;
    for (const auto& bitmap : found) {
      if (!bitmap || bitmap->width <= 0 || bitmap->height <= 0 || bitmap->width > images::kMaxSide ||
          bitmap->height > images::kMaxSide)
        fail();
      const std::size_t area = static_cast<std::size_t>(bitmap->width) * static_cast<std::size_t>(bitmap->height);
      const std::size_t bytes = bitmap->rgba().size();
      if (bytes != area * 4 && (when == images::Decode::Now || bytes != 0)) fail();
      if (!sizes.emplace(bitmap->width, bitmap->height).second) fail();
      pixels += area;
    }
    if (pixels > images::kMaxFilePixels) fail();
  }
  return 0;
}
