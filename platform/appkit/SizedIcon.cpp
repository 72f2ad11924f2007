// An icon's pictures at the size asked for (SizedIcon.h).
#include "SizedIcon.h"

#include "ImageFiles.h"

#include <algorithm>

namespace vostrel::icons {

namespace {

// Chooses the picture an icon is drawn from at a given pixel size. The constructor sorts the
// bitmaps by area and drops repeated sizes, and at() relies on that order when it takes the first
// bitmap that is large enough. Its choice goes through scaled() or rendered(), which pass files_
// the source, the size and a closure that makes the picture, so files_ must be set by then.
long area(const images::Bitmap& b) { return static_cast<long>(b.width) * b.height; }

}  // namespace

SizedIcon::SizedIcon(std::vector<Sized> bitmaps, std::vector<Scalable> scalables, std::shared_ptr<ImageFiles> files)
    : scalables_(std::move(scalables)), files_(std::move(files)) {
  // Stable, so of two bitmaps with equal width and height the one given first stays first and is
  // the one kept below.
  std::stable_sort(bitmaps.begin(), bitmaps.end(),
                   [](const Sized& a, const Sized& b) { return area(*a.bitmap) < area(*b.bitmap); });
  for (auto& s : bitmaps) {
    const bool known = std::any_of(bitmaps_.begin(), bitmaps_.end(), [&](const Sized& k) {
      return k.bitmap->width == s.bitmap->width && k.bitmap->height == s.bitmap->height;
    });
    if (known) continue;
    own_.push_back(s.bitmap);
    bitmaps_.push_back(std::move(s));
  }
}

std::shared_ptr<const SizedIcon> SizedIcon::ofBitmaps(const images::Bitmaps& bitmaps,
                                                      std::shared_ptr<ImageFiles> files) {
  std::vector<Sized> sized;
  // The larger edge serves as both ends of the range: a 48 by 32 bitmap gets 48 to 48, so a 48 by
  // 48 request can still scale it up.
  for (const auto& b : bitmaps) sized.push_back({b, std::max(b->width, b->height), std::max(b->width, b->height)});
  return std::make_shared<const SizedIcon>(std::move(sized), std::vector<Scalable>(), std::move(files));
}

std::shared_ptr<const images::Bitmap> SizedIcon::at(int width, int height) const {
  if (width < 1 || height < 1 || width > images::kMaxRenderSide || height > images::kMaxRenderSide) return nullptr;
  const int edge = std::max(width, height);
  // Null here means no picture has to be made, not that one failed.
  for (const auto& s : bitmaps_)
    if (s.bitmap->width == width && s.bitmap->height == height) return nullptr;
  for (const auto& s : scalables_)
    if (s.from <= edge && edge <= s.to)
      if (auto made = rendered(s, width, height)) return made;
  // With 16, 32 and 64 pixel squares, a 24 by 24 request takes the 32. Both sides must be large
  // enough, so what reaches the next loop is short on at least one.
  for (const auto& s : bitmaps_)
    if (s.bitmap->width >= width && s.bitmap->height >= height) return scaled(s, width, height);
  for (const auto& s : bitmaps_)
    if (s.from <= edge && edge <= s.to)
      if (auto made = scaled(s, width, height)) return made;
  for (const auto& s : scalables_)
    if (auto made = rendered(s, width, height)) return made;
  return nullptr;
}

std::shared_ptr<const images::Bitmap> SizedIcon::scaled(const Sized& from, int width, int height) const {
  return files_->rendition(from.bitmap, width, height,
                           [&] { return images::resample(*from.bitmap, width, height); });
}

std::shared_ptr<const images::Bitmap> SizedIcon::rendered(const Scalable& from, int width, int height) const {
  return files_->rendition(from.svg, width, height, [&] { return images::renderSVG(*from.svg, width, height); });
}

}  // namespace vostrel::icons
