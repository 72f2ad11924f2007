// The SVG module (SvgModule.h): librsvg's handle read from the bytes, drawn
// by cairo into an ARGB32 surface of the size asked for, and that surface's
// premultiplied native-endian pixels turned into straight RGBA.
#include "SvgModule.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cstring>

// Draws an SVG document into a cairo surface and copies the result to the caller's buffer, which
// must hold width * height * 4 bytes. A document that does not parse, a surface that cannot be
// made and a failed drawing all give 0, and rgba is written only once drawing has succeeded.
extern "C" __attribute__((visibility("default"))) int vostrel_appkit_svg_render(const char* document,
                                                                                 size_t length, int width,
                                                                                 int height, uint8_t* rgba) {
  if (document == nullptr || length == 0 || width < 1 || height < 1 || rgba == nullptr) return 0;
  GError* error = nullptr;
  // Flags none: librsvg's limits on the document stay in force.
  GInputStream* stream = g_memory_input_stream_new_from_data(document, static_cast<gssize>(length), nullptr);
  // The stream borrows the document's bytes without copying them. The read is synchronous, so the
  // stream can be released as soon as it returns.
  RsvgHandle* handle =
      rsvg_handle_new_from_stream_sync(stream, nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
  g_object_unref(stream);
  if (handle == nullptr) {
    g_clear_error(&error);
    return 0;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  int ok = 0;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    cairo_t* cr = cairo_create(surface);
    const RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
    ok = rsvg_handle_render_document(handle, cr, &viewport, &error) && cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    g_clear_error(&error);
    cairo_destroy(cr);
    // Pending drawing must reach the surface's memory before its pixels are read directly.
    cairo_surface_flush(surface);
  }
  if (ok) {
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
      // Cairo's stride may exceed width * 4, while the output rows are packed.
      const unsigned char* row = data + static_cast<size_t>(y) * stride;
      uint8_t* out = rgba + static_cast<size_t>(y) * width * 4;
      for (int x = 0; x < width; ++x) {
        uint32_t p;
        std::memcpy(&p, row + x * 4, 4);
        const unsigned a = p >> 24;
        const unsigned c[3] = {(p >> 16) & 255u, (p >> 8) & 255u, p & 255u};
        // Divides the alpha back out, rounding to nearest: colour 64 at alpha 128 gives (16320 +
        // 64) / 128 = 128. Alpha 0 is handled apart, as it would divide by zero.
        for (int i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(a == 0 ? 0 : (c[i] * 255u + a / 2) / a);
        out[3] = static_cast<uint8_t>(a);
        out += 4;
      }
    }
  }
  cairo_surface_destroy(surface);
  g_object_unref(handle);
  return ok;
}
