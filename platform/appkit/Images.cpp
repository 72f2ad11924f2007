// NSImage, NSImageRep and NSBitmapImageRep, and the codecs behind them: PNG
// written through libpng's simplified API (read by ImageReader.cpp, with
// .icns files), JPEG written through libjpeg-turbo's libjpeg interface with
// the encoder's defaults (quality 75, 4:2:0, baseline, or progressive when
// asked).
//
// A bitmap representation shares its decoded pixels (vostrel::images::Bitmap)
// with whoever made them, so an icon taken from the icon service's cache costs
// no copy. JPEG has no alpha: the pixels are composited onto white a row at
// a time as the encoder takes them, so that no second copy of an icon's
// pixels is made; each bitmap's JPEG file is kept, since its pixels never
// change. An image made by the workspace asks its source (SizedSource) for
// a representation of the size it is drawn at.
//
// Left out: reading JPEG, TIFF, BMP and GIF; writing TIFF, BMP and GIF; the
// compression factor, colour profiles and EXIF properties; representations
// other than bitmaps; drawing.
#include <platform/AppKit.h>

#include "Bitmap.h"

#include <files/FileStamp.h>

#include <sys/stat.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <new>

// libjpeg's header needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

NSString* const NSImageInterlaced = NSString::constant("NSImageInterlaced");

namespace vostrel::images {

// --- Bitmap ----------------------------------------------------------------

std::shared_ptr<const std::vector<std::uint8_t>> Bitmap::jpeg(bool progressive) const {
  {
    std::lock_guard lock(jpegMutex_);
    if (jpeg_[progressive]) return jpeg_[progressive];
  }
  // Encoded outside the lock; two threads at once may both encode, and the
  // first kept is the one every later call answers.
  auto bytes = encodeJPEG(*this, progressive);
  if (!bytes) return nullptr;
  try {
    auto made = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
    std::lock_guard lock(jpegMutex_);
    if (!jpeg_[progressive]) jpeg_[progressive] = std::move(made);
    return jpeg_[progressive];
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void BitmapAccess::setSource(NSImage* image, std::shared_ptr<const SizedSource> source) {
  if (image) image->source_ = std::move(source);
}

// --- PNG -------------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> encodePNG(const Bitmap& bitmap) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(bitmap.width);
  image.height = static_cast<png_uint_32>(bitmap.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // First the size, then the bytes.
  const std::vector<std::uint8_t>& rgba = bitmap.rgba();
  if (rgba.empty() || !png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr)) return std::nullopt;
  try {
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr))
      return std::nullopt;
    out.resize(size);
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// --- JPEG ------------------------------------------------------------------

namespace {

// Everything the encoder touches lives here, outside the frame that calls
// setjmp, so nothing it changed is indeterminate after a longjmp.
struct JpegJob {
  jpeg_compress_struct cinfo;
  struct Error {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
  } error;
  // The output goes straight into the vector the data object takes over.
  struct Destination {
    jpeg_destination_mgr manager;
    std::vector<std::uint8_t>* bytes;
  } destination;
  const std::uint8_t* pixels = nullptr;
  // One row of the pixels on white, four bytes a pixel (the fourth is 255),
  // the layout libjpeg takes as JCS_EXT_RGBX.
  std::uint8_t* row = nullptr;
  int width = 0, height = 0;
  bool progressive = false;
};

// c·a + 255·(1 − a), rounded, in 8-bit fixed point: an opaque pixel keeps
// its colour.
void onWhite(const std::uint8_t* rgba, std::uint8_t* out, int width) {
  for (int x = 0; x < width; ++x, rgba += 4, out += 4) {
    const unsigned a = rgba[3];
    for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((rgba[c] * a + 255u * (255u - a) + 127u) / 255u);
    out[3] = 255;
  }
}

extern "C" void jpegFailed(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegJob::Error*>(cinfo->err)->jump, 1);
}
extern "C" void jpegQuiet(j_common_ptr, int) {}

JpegJob::Destination& destinationOf(j_compress_ptr cinfo) {
  return *reinterpret_cast<JpegJob::Destination*>(cinfo->dest);
}

// Grows the vector to `size` and points libjpeg past what it has written;
// out of memory is libjpeg's own failure, so no exception crosses its frames.
void growTo(j_compress_ptr cinfo, std::size_t written, std::size_t size) {
  JpegJob::Destination& d = destinationOf(cinfo);
  try {
    d.bytes->resize(size);
  } catch (...) {
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
  }
  d.manager.next_output_byte = d.bytes->data() + written;
  d.manager.free_in_buffer = size - written;
}

extern "C" void jpegStart(j_compress_ptr cinfo) {
  // About what an icon's JPEG takes, so that one allocation usually does.
  const std::size_t guess = std::size_t{cinfo->image_width} * cinfo->image_height / 2 + 2048;
  growTo(cinfo, 0, guess);
}
extern "C" boolean jpegFull(j_compress_ptr cinfo) {
  const std::size_t size = destinationOf(cinfo).bytes->size();
  growTo(cinfo, size, size * 2);
  return TRUE;
}
extern "C" void jpegDone(j_compress_ptr cinfo) {
  JpegJob::Destination& d = destinationOf(cinfo);
  d.bytes->resize(d.bytes->size() - d.manager.free_in_buffer);
}

// Plain C from here to the end: no object with a destructor, so a longjmp
// out of libjpeg skips nothing.
bool compress(JpegJob* job) {
  job->cinfo.err = jpeg_std_error(&job->error.manager);
  job->error.manager.error_exit = jpegFailed;
  job->error.manager.emit_message = jpegQuiet;
  if (setjmp(job->error.jump)) {
    jpeg_destroy_compress(&job->cinfo);
    return false;
  }
  jpeg_create_compress(&job->cinfo);
  job->destination.manager.init_destination = jpegStart;
  job->destination.manager.empty_output_buffer = jpegFull;
  job->destination.manager.term_destination = jpegDone;
  job->cinfo.dest = &job->destination.manager;
  job->cinfo.image_width = static_cast<JDIMENSION>(job->width);
  job->cinfo.image_height = static_cast<JDIMENSION>(job->height);
  job->cinfo.input_components = 4;
  job->cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&job->cinfo);
  if (job->progressive) jpeg_simple_progression(&job->cinfo);
  jpeg_start_compress(&job->cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(job->width) * 4;
  JSAMPROW row = job->row;
  while (job->cinfo.next_scanline < job->cinfo.image_height) {
    onWhite(job->pixels + job->cinfo.next_scanline * stride, job->row, job->width);
    jpeg_write_scanlines(&job->cinfo, &row, 1);
  }
  jpeg_finish_compress(&job->cinfo);
  jpeg_destroy_compress(&job->cinfo);
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encodeJPEG(const Bitmap& bitmap, bool progressive) {
  const std::vector<std::uint8_t>& rgba = bitmap.rgba();
  if (bitmap.width <= 0 || bitmap.height <= 0 || rgba.empty()) return std::nullopt;
  try {
    std::vector<std::uint8_t> bytes, row(static_cast<std::size_t>(bitmap.width) * 4);
    JpegJob job;
    job.destination.bytes = &bytes;
    job.pixels = rgba.data();
    job.row = row.data();
    job.width = bitmap.width;
    job.height = bitmap.height;
    job.progressive = progressive;
    if (!compress(&job)) return std::nullopt;
    // The encoder's room for its output is a guess, larger than an icon's
    // JPEG: what is kept is the file's own size.
    bytes.shrink_to_fit();
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace vostrel::images

namespace images = vostrel::images;

// --- NSImageRep --------------------------------------------------------------

NSData* NSImageRep::representationUsingType_properties(NSBitmapImageFileType, NSDictionary*) const {
  return nil;
}

// --- NSBitmapImageRep ----------------------------------------------------------

NSBitmapImageRep* NSBitmapImageRep::withBitmap(std::shared_ptr<const images::Bitmap> bitmap) {
  if (!bitmap) return nil;
  auto* rep = new NSBitmapImageRep();
  rep->pixelsWide_ = bitmap->width;
  rep->pixelsHigh_ = bitmap->height;
  rep->size_ = NSMakeSize(bitmap->width, bitmap->height);
  rep->bitmap_ = std::move(bitmap);
  return vostrel::autoreleased(rep);
}

NSBitmapImageRep* NSBitmapImageRep::imageRepWithData(NSData* data) {
  if (!data) return nil;
  return withBitmap(images::decodePNG(
      std::string_view(static_cast<const char*>(data->bytes()), data->length())));
}

void NSBitmapImageRep::getPixel_atX_y(NSUInteger pixel[4], NSInteger x, NSInteger y) const {
  const bool inside = x >= 0 && y >= 0 && x < pixelsWide_ && y < pixelsHigh_;
  if (!inside)
    NSLog(CFSTR("*** -[NSBitmapImageRep getPixel:atX:y:]: pixel (%ld, %ld) outside %ld by %ld"), x, y,
          pixelsWide_, pixelsHigh_);
  const std::vector<std::uint8_t>* rgba = inside ? &bitmap_->rgba() : nullptr;
  if (!rgba || rgba->empty()) {
    for (int i = 0; i < 4; ++i) pixel[i] = 0;
    return;
  }
  const std::uint8_t* p = rgba->data() + (static_cast<std::size_t>(y) * bitmap_->width + x) * 4;
  for (int i = 0; i < 4; ++i) pixel[i] = p[i];
}

NSData* NSBitmapImageRep::representationUsingType_properties(NSBitmapImageFileType type,
                                                             NSDictionary* properties) const {
  std::optional<std::vector<std::uint8_t>> bytes;
  if (type == NSJPEGFileType) {
    auto* interlaced = properties ? vostrel::as<NSNumber>(properties->objectForKey(NSImageInterlaced)) : nil;
    const auto kept = bitmap_->jpeg(interlaced && interlaced->boolValue());
    if (!kept) return nil;
    try {
      bytes.emplace(*kept);
    } catch (const std::bad_alloc&) {
      return nil;
    }
  } else if (type == NSPNGFileType) {
    bytes = images::encodePNG(*bitmap_);
  }
  if (!bytes) return nil;
  return NSData::withBytes(std::move(*bytes));
}

// --- NSImage -------------------------------------------------------------------

NSImage* NSImage::alloc() { return new NSImage(); }

NSImage* NSImage::initWithSize(NSSize size) {
  size_ = size;
  return this;
}

NSImage* NSImage::initWithData(NSData* data) {
  return initWithImageFile(data ? std::string_view(static_cast<const char*>(data->bytes()), data->length())
                                : std::string_view());
}

NSImage* NSImage::initWithContentsOfFile(NSString* path) {
  std::string bytes;
  struct stat st;
  if (path && !vostrel::files::readFile(std::string(path->utf8()).c_str(), bytes, st, images::kMaxFileBytes))
    bytes.clear();
  return initWithImageFile(bytes);
}

NSImage* NSImage::initWithImageFile(std::string_view file) {
  for (auto& bitmap : images::decodeImageFile(file)) addRepresentation(images::BitmapAccess::representation(std::move(bitmap)));
  if (reps_.empty()) {
    release();
    return nil;
  }
  size_ = reps_.front()->size();
  return this;
}

void NSImage::addRepresentation(NSImageRep* rep) {
  if (rep) reps_.emplace_back(rep);
}

NSArray* NSImage::representations() const {
  std::vector<id> reps;
  for (const auto& rep : reps_) reps.push_back(rep.get());
  return NSArray::arrayWithVector(std::move(reps));
}

NSImageRep* NSImage::bestRepresentationForDevice(NSDictionary*) const {
  if (reps_.empty()) return nil;
  // Pixels wanted at scale 1; a size of zero or less (or not a number) asks
  // for nothing in that direction.
  auto wanted = [](CGFloat points) { return points > 0 ? points : 0.0; };
  const CGFloat width = wanted(size_.width), height = wanted(size_.height);
  if (source_ && width > 0 && height > 0) {
    // Whole pixels, at most what a source makes.
    auto pixels = [](CGFloat points) {
      return static_cast<int>(std::ceil(std::min<CGFloat>(points, images::kMaxRenderSide)));
    };
    const int w = pixels(width), h = pixels(height);
    bool exact = false;
    for (const auto& held : reps_) exact = exact || (held->pixelsWide() == w && held->pixelsHigh() == h);
    if (!exact) {
      if (sized_ && sized_->pixelsWide() == w && sized_->pixelsHigh() == h) return sized_.get();
      if (auto made = source_->at(w, h)) {
        if (NSBitmapImageRep* rep = images::BitmapAccess::representation(std::move(made))) {
          sized_ = vostrel::RetainPtr<NSImageRep>(rep);
          return rep;
        }
      }
    }
  }
  auto area = [](const NSImageRep* r) { return static_cast<double>(r->pixelsWide()) * r->pixelsHigh(); };
  NSImageRep* fitting = nil;
  NSImageRep* largest = nil;
  for (const auto& held : reps_) {
    NSImageRep* rep = held.get();
    if (rep->pixelsWide() >= width && rep->pixelsHigh() >= height && (!fitting || area(rep) < area(fitting)))
      fitting = rep;
    if (!largest || area(rep) > area(largest)) largest = rep;
  }
  return fitting ? fitting : largest;
}
