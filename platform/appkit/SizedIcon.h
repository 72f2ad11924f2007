// An icon as the icon service answers it: its bitmaps at their own sizes,
// each with the sizes its theme folder means it for, and its scalable
// pictures (SVG documents) with theirs; and, as the SizedSource of the
// NSImage made of it, its picture at the size the image is drawn at. For
// width by height pixels (the larger edge deciding what a picture is meant
// for), in this order:
//   1. a bitmap of exactly that size: the image's own representation;
//   2. a scalable picture meant for that size, rendered at it;
//   3. the nearest larger bitmap, scaled down to it;
//   4. a smaller bitmap of a folder meant for that size (a Threshold
//      folder's icon near it, or a Scalable folder's PNG), scaled up to it;
//   5. any scalable picture, rendered at it (at most kMaxRenderSide);
//   6. else nothing: the image answers its largest bitmap.
// Scaled and rendered pictures are kept in the service's decoded files
// (ImageFiles.h), within their budget, and made once however many ask.
// Private to AppKit.
#pragma once

#include "Bitmap.h"

#include <memory>
#include <string>
#include <vector>

namespace vostrel::icons {

class ImageFiles;

class SizedIcon final : public images::SizedSource {
 public:
  struct Sized {
    std::shared_ptr<const images::Bitmap> bitmap;
    int from = 0, to = 0;  // the pixel sizes it is meant for
  };
  struct Scalable {
    std::shared_ptr<const std::string> svg;
    int from = 0, to = 0;
  };

  // The bitmaps smallest first, one per size (the first given of a size).
  SizedIcon(std::vector<Sized> bitmaps, std::vector<Scalable> scalables, std::shared_ptr<ImageFiles> files);

  // Bitmaps that are meant for their own size only (a bundle's icon file).
  static std::shared_ptr<const SizedIcon> ofBitmaps(const images::Bitmaps& bitmaps, std::shared_ptr<ImageFiles> files);

  bool empty() const { return bitmaps_.empty() && scalables_.empty(); }
  // The bitmaps at their own sizes, smallest first.
  const images::Bitmaps& bitmaps() const { return own_; }
  const std::vector<Scalable>& scalables() const { return scalables_; }

  std::shared_ptr<const images::Bitmap> at(int width, int height) const override;

 private:
  std::shared_ptr<const images::Bitmap> scaled(const Sized& from, int width, int height) const;
  std::shared_ptr<const images::Bitmap> rendered(const Scalable& from, int width, int height) const;

  std::vector<Sized> bitmaps_;
  std::vector<Scalable> scalables_;
  images::Bitmaps own_;
  std::shared_ptr<ImageFiles> files_;
};

}  // namespace vostrel::icons
