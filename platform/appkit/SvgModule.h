// The SVG module, libvostrel-appkit-svg.so: librsvg (with cairo and pango
// under it) in a library of its own beside libvostrel-platform.so, which
// ScalableIcons.cpp opens on the first SVG icon drawn, so that a host that
// never draws one never maps them. Its one entry point has C linkage and
// is looked up by name. Private to AppKit.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define VOSTREL_APPKIT_SVG_RENDER "vostrel_appkit_svg_render"

extern "C" {
// Renders the SVG document of `length` bytes into `width` by `height`
// pixels at `rgba` (8-bit RGBA, straight alpha, rows top to bottom, no
// padding), its view box fitted to them. Returns 1, or 0 when librsvg
// cannot read or render it (nothing useful is then in `rgba`). The document
// is read with librsvg's limits on its size and nesting, and with no base
// file: references to other files are not followed.
using VostrelSvgRender = int (*)(const char* document, size_t length, int width, int height, uint8_t* rgba);
}
