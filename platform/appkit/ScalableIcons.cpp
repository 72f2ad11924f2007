// SVG rendered through librsvg (Bitmap.h's renderSVG), in the SVG module
// (SvgModule.h) beside libvostrel-platform.so, opened with dlopen on the
// first SVG drawn and never closed. A module that cannot be opened is
// remembered, with one log line: SVG icons then draw nothing, and their
// bitmaps, where the theme has any, answer instead.
//
// What librsvg is given is bounded: the document's bytes (kMaxSvgBytes)
// and the pixels it draws (kMaxRenderSide each way). It runs on the
// caller's thread, under no lock another caller waits on.
#include "Bitmap.h"
#include "SvgModule.h"

#include <foundation/HelperPrograms.h>


#include <new>

namespace vostrel::images {

namespace {

VostrelSvgRender renderer() {
  static const VostrelSvgRender render = [] {
    std::string failure;
    auto* found = reinterpret_cast<VostrelSvgRender>(
        platformModuleSymbol(VOSTREL_APPKIT_SVG_MODULE, VOSTREL_APPKIT_SVG_RENDER, failure));
    if (found == nullptr)
      NSLog(CFSTR("SVG icons cannot be drawn, the SVG module cannot be loaded: %s"), failure.c_str());
    return found;
  }();
  return render;
}

}  // namespace

std::shared_ptr<const Bitmap> renderSVG(std::string_view document, int width, int height) {
  if (document.empty() || document.size() > kMaxSvgBytes || width < 1 || height < 1 || width > kMaxRenderSide ||
      height > kMaxRenderSide)
    return nullptr;
  const VostrelSvgRender render = renderer();
  if (render == nullptr) return nullptr;
  try {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
    if (!render(document.data(), document.size(), width, height, rgba.data())) return nullptr;
    return std::make_shared<const Bitmap>(width, height, std::move(rgba));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace vostrel::images
