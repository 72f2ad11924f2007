// Images for the image and icon tests, made and read back with the codecs'
// own libraries rather than with the platform's: PNG files of one colour (or
// two, split left and right) written with libpng, .icns files holding them,
// and JPEG bytes decoded with libjpeg; a temporary folder to put them in,
// and tables of hostile rows run each in a process of its own.
#pragma once

#include <vostrel-testing/Isolated.h>

#include <gtest/gtest.h>

#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// libjpeg's header needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>
#include <vostrel-fixtures/Files.h>
#include <stdlib.h>

namespace vostrel::test {

using vostrel::testing::isolatedRow;

// runRowsIsolated for rows that carry a `name`.
template <class Rows>
void runRowsIsolated(const std::string& child, const Rows& rows,
                     std::vector<std::pair<std::string, std::string>> environment = {},
                     vostrel::testing::IsolatedLimits limits = {std::size_t{512} << 20, std::chrono::seconds(60)}) {
  vostrel::testing::runRowsIsolated(child, rows, [](const auto& row) { return row.name; }, std::move(environment),
                                    limits);
}

struct RGBA {
  std::uint8_t r, g, b, a;
};

namespace detail {
// The pixels, laid out as `format` says, written as PNG by libpng's
// simplified API (`colormap` with `entries` for a colormapped format).
inline std::string encodePng(png_uint_32 format, int width, int height, const std::vector<std::uint8_t>& pixels,
                             const void* colormap = nullptr, png_uint_32 entries = 0) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  image.colormap_entries = entries;
  png_alloc_size_t size = 0;
  png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, colormap);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, colormap);
  out.resize(size);
  return out;
}
}  // namespace detail

// A PNG of the size in the colour; `right`, when its alpha is not zero,
// fills the right half (so that a test can tell left from right).
inline std::string png(int width, int height, RGBA colour, RGBA right = {0, 0, 0, 0}) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const RGBA& c = (right.a != 0 && x >= width / 2) ? right : colour;
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  return detail::encodePng(PNG_FORMAT_RGBA, width, height, rgba);
}

// A PNG of the size in one colour written a row at a time, so that an image
// of 8192 by 8192 costs one row of memory to make (its file is a few
// hundred kilobytes; decoded, it would be 256 MiB).
inline std::string largePNG(int width, int height, RGBA colour) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
  for (int x = 0; x < width; ++x) std::memcpy(&row[static_cast<std::size_t>(x) * 4], &colour, 4);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the fixture";
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t size) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), size);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Rows unfiltered: choosing a filter for each row is most of the time.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A PNG of one pixel value repeated, in a format of libpng's simplified API
// (its bytes per pixel as that format lays them out); for a colormapped
// format, `pixel` is the colormap's one entry and every index is 0.
inline std::string pngIn(png_uint_32 format, int width, int height, const std::vector<std::uint8_t>& pixel) {
  if (format & PNG_FORMAT_FLAG_COLORMAP) {
    const std::vector<std::uint8_t> indexes(static_cast<std::size_t>(width) * height, 0);
    return detail::encodePng(format, width, height, indexes, pixel.data(), 1);
  }
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), pixel.begin(), pixel.end());
  return detail::encodePng(format, width, height, pixels);
}

// An .icns file of these members (type, data), lengths big-endian.
inline std::string icns(const std::vector<std::pair<std::string, std::string>>& members) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string body;
  for (const auto& [type, data] : members) body += type + be32(static_cast<std::uint32_t>(data.size() + 8)) + data;
  return "icns" + be32(static_cast<std::uint32_t>(body.size() + 8)) + body;
}

// A JPEG decoded by libjpeg: its size, mode and RGB pixels.
struct Decoded {
  bool ok = false;
  int width = 0, height = 0;
  bool progressive = false;
  int lumaDC = 0;  // the first entry of the luminance quantization table
  std::vector<std::uint8_t> rgb;
  std::array<int, 3> at(int x, int y) const {
    const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

namespace detail {
struct JpegReadError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};
extern "C" inline void jpegReadFailed(j_common_ptr c) {
  std::longjmp(reinterpret_cast<JpegReadError*>(c->err)->jump, 1);
}
struct JpegRead {
  jpeg_decompress_struct cinfo;
  JpegReadError error;
};
inline bool readJpeg(JpegRead* job, const unsigned char* bytes, unsigned long size, Decoded* out) {
  job->cinfo.err = jpeg_std_error(&job->error.manager);
  job->error.manager.error_exit = jpegReadFailed;
  if (setjmp(job->error.jump)) {
    jpeg_destroy_decompress(&job->cinfo);
    return false;
  }
  jpeg_create_decompress(&job->cinfo);
  jpeg_mem_src(&job->cinfo, bytes, size);
  jpeg_read_header(&job->cinfo, TRUE);
  out->progressive = job->cinfo.progressive_mode;
  out->lumaDC = job->cinfo.quant_tbl_ptrs[0] ? job->cinfo.quant_tbl_ptrs[0]->quantval[0] : -1;
  job->cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&job->cinfo);
  out->width = static_cast<int>(job->cinfo.output_width);
  out->height = static_cast<int>(job->cinfo.output_height);
  out->rgb.resize(static_cast<std::size_t>(out->width) * out->height * 3);
  while (job->cinfo.output_scanline < job->cinfo.output_height) {
    JSAMPROW row = out->rgb.data() + static_cast<std::size_t>(job->cinfo.output_scanline) * out->width * 3;
    jpeg_read_scanlines(&job->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&job->cinfo);
  jpeg_destroy_decompress(&job->cinfo);
  return true;
}
}  // namespace detail

inline Decoded decodeJpeg(const void* bytes, std::size_t size) {
  Decoded out;
  auto job = std::make_unique<detail::JpegRead>();
  out.ok = size > 0 && detail::readJpeg(job.get(), static_cast<const unsigned char*>(bytes), size, &out);
  return out;
}

// Whether a colour is within `tolerance` of another in every channel (JPEG
// is lossy).
inline ::testing::AssertionResult near(std::array<int, 3> got, std::array<int, 3> want, int tolerance = 6) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > tolerance)
      return ::testing::AssertionFailure() << "got (" << got[0] << ", " << got[1] << ", " << got[2]
                                           << "), want (" << want[0] << ", " << want[1] << ", " << want[2] << ")";
  return ::testing::AssertionSuccess();
}

}  // namespace vostrel::test
