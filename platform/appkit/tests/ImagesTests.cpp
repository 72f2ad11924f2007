// NSImage, NSBitmapImageRep and their codecs: what the icon method relies on
// (the representation chosen for a size, JPEG bytes that decode at that
// representation's pixel size, alpha on white, baseline unless interlaced is
// asked for, the encoder's default quality) and PNG and .icns reading, on
// images written and read back with libpng and libjpeg themselves; and
// hostile files (a FIFO, a device, images past the pixel bound) read each in
// a process of its own, so that one that blocks or blows up fails its own
// row.
#include <platform/AppKit.h>

#include "ImageFixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using vostrel::ScopedAutoreleasePool;
using namespace vostrel::test;
using vostrel::testing::writeFile;

namespace {

NSData* dataOf(const std::string& bytes) { return NSData::dataWithBytes_length(bytes.data(), bytes.size()); }

NSBitmapImageRep* repOf(const std::string& bytes) { return NSBitmapImageRep::imageRepWithData(dataOf(bytes)); }

std::array<NSUInteger, 4> pixel(NSBitmapImageRep* rep, NSInteger x, NSInteger y) {
  std::array<NSUInteger, 4> p{};
  rep->getPixel_atX_y(p.data(), x, y);
  return p;
}

NSDictionary* interlaced(BOOL value) {
  return NSDictionary::dictionaryWithObject_forKey(NSNumber::numberWithBool(value), NSImageInterlaced);
}

Decoded jpegOf(NSImageRep* rep, NSDictionary* properties) {
  NSData* data = rep->representationUsingType_properties(NSJPEGFileType, properties);
  if (!data) return {};
  return decodeJpeg(data->bytes(), data->length());
}

}  // namespace

TEST(NSBitmapImageRep, ReadsPNGOfEveryColourType) {
  ScopedAutoreleasePool pool;
  const std::uint16_t full = 0xffff;
  auto bytes16 = [](std::vector<std::uint16_t> v) {
    std::vector<std::uint8_t> out(v.size() * 2);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  };
  struct Case {
    const char* what;
    png_uint_32 format;
    std::vector<std::uint8_t> pixel;
    std::array<NSUInteger, 4> expected;
  } cases[] = {
      {"RGBA", PNG_FORMAT_RGBA, {0, 128, 128, 200}, {0, 128, 128, 200}},
      {"RGB", PNG_FORMAT_RGB, {0, 128, 128}, {0, 128, 128, 255}},
      {"BGRA", PNG_FORMAT_BGRA, {128, 64, 0, 255}, {0, 64, 128, 255}},
      {"grey", PNG_FORMAT_GRAY, {90}, {90, 90, 90, 255}},
      {"grey and alpha", PNG_FORMAT_GA, {90, 30}, {90, 90, 90, 30}},
      {"palette", PNG_FORMAT_RGB_COLORMAP, {0, 128, 128}, {0, 128, 128, 255}},
      {"palette with alpha", PNG_FORMAT_RGBA_COLORMAP, {10, 20, 30, 255}, {10, 20, 30, 255}},
      // 16-bit linear light: only black and full stay the same numbers in sRGB.
      {"16-bit linear", PNG_FORMAT_LINEAR_RGB, bytes16({0, full, full}), {0, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    NSBitmapImageRep* rep = repOf(pngIn(c.format, 6, 4, c.pixel));
    ASSERT_NE(rep, nil) << c.what;
    EXPECT_EQ(rep->pixelsWide(), 6) << c.what;
    EXPECT_EQ(rep->pixelsHigh(), 4) << c.what;
    EXPECT_EQ(rep->size().width, 6) << c.what;
    EXPECT_EQ(rep->size().height, 4) << c.what;
    EXPECT_EQ(rep->samplesPerPixel(), 4);
    EXPECT_EQ(pixel(rep, 5, 3), c.expected) << c.what;
  }
}

TEST(NSBitmapImageRep, RefusesWhatIsNoReadablePNG) {
  ScopedAutoreleasePool pool;
  const std::string good = png(4, 4, {255, 0, 0, 255});
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "not an image at all"},
      {"signature only", good.substr(0, 8)},
      {"cut short", good.substr(0, good.size() / 2)},
      {"a chunk that claims more bytes than the file holds",
       good.substr(0, 33) + std::string("\x69\x4e\x6e\xcc" "sPLT", 8) + good.substr(33)},
      {"wider than 8192", png(8193, 1, {0, 0, 0, 255})},
  };
  for (const auto& c : cases) EXPECT_EQ(repOf(c.bytes), nil) << c.what;
  EXPECT_EQ(NSBitmapImageRep::imageRepWithData(nil), nil);
  EXPECT_NE(repOf(png(8192, 1, {0, 0, 0, 255})), nil) << "8192 is still allowed";
}

TEST(NSBitmapImageRep, JPEGIsBaselineAtTheDefaultQualityWithAlphaOnWhite) {
  ScopedAutoreleasePool pool;
  // Left: half-transparent pure red; right: fully transparent blue.
  NSBitmapImageRep* rep = repOf(png(32, 16, {255, 0, 0, 128}, {0, 0, 255, 1}));
  ASSERT_NE(rep, nil);
  // Nearly transparent right half: the blue must not show through.
  Decoded d = jpegOf(rep, interlaced(NO));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.width, 32);
  EXPECT_EQ(d.height, 16);
  EXPECT_FALSE(d.progressive);
  // libjpeg's quality 75 scales the luminance DC step 16 to 8.
  EXPECT_EQ(d.lumaDC, 8);
  EXPECT_TRUE(near(d.at(4, 8), {255, 127, 127})) << "red at half alpha over white";
  EXPECT_TRUE(near(d.at(28, 8), {254, 254, 255})) << "transparent over white";

  // No properties, or no interlace entry, is baseline too; YES is progressive.
  EXPECT_FALSE(jpegOf(rep, nil).progressive);
  EXPECT_FALSE(jpegOf(rep, NSDictionary::dictionary()).progressive);
  Decoded p = jpegOf(rep, interlaced(YES));
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.progressive);
  EXPECT_TRUE(near(p.at(4, 8), {255, 127, 127}));
}

TEST(NSBitmapImageRep, OpaquePixelsAndOddSizesSurviveJPEG) {
  ScopedAutoreleasePool pool;
  for (int side : {1, 7, 17, 512}) {
    NSBitmapImageRep* rep = repOf(png(side, side, {20, 200, 60, 255}));
    Decoded d = jpegOf(rep, interlaced(NO));
    ASSERT_TRUE(d.ok) << side;
    EXPECT_EQ(d.width, side);
    EXPECT_EQ(d.height, side);
    EXPECT_TRUE(near(d.at(side / 2, side / 2), {20, 200, 60})) << side;
  }
}

TEST(NSBitmapImageRep, PNGRoundTripsAndOtherTypesAreNil) {
  ScopedAutoreleasePool pool;
  NSBitmapImageRep* rep = repOf(png(5, 3, {10, 20, 30, 40}, {200, 100, 50, 255}));
  NSData* again = rep->representationUsingType_properties(NSPNGFileType, nil);
  ASSERT_NE(again, nil);
  NSBitmapImageRep* back = NSBitmapImageRep::imageRepWithData(again);
  ASSERT_NE(back, nil);
  for (int x = 0; x < 5; ++x) EXPECT_EQ(pixel(back, x, 2), pixel(rep, x, 2)) << x;
  for (auto type : {NSTIFFFileType, NSBMPFileType, NSGIFFileType, static_cast<NSBitmapImageFileType>(99)})
    EXPECT_EQ(rep->representationUsingType_properties(type, nil), nil) << type;

  std::vector<std::string> logged;
  auto previous = vostrel::setLogSink([&](std::string_view line) { logged.emplace_back(line); });
  EXPECT_EQ(pixel(rep, 5, 0), (std::array<NSUInteger, 4>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(rep, 0, -1), (std::array<NSUInteger, 4>{0, 0, 0, 0}));
  vostrel::setLogSink(previous);
  EXPECT_EQ(logged.size(), 2u);
}

TEST(NSImage, BestRepresentationForTheSize) {
  ScopedAutoreleasePool pool;
  NSImage* image = NSImage::alloc()->initWithSize(NSMakeSize(32, 32));
  // Added out of order: the choice is by size, not by position.
  NSBitmapImageRep* rep512 = repOf(png(512, 512, {0, 0, 0, 255}));
  NSBitmapImageRep* rep16 = repOf(png(16, 16, {0, 0, 0, 255}));
  NSBitmapImageRep* rep48 = repOf(png(48, 48, {0, 0, 0, 255}));
  NSBitmapImageRep* rep32 = repOf(png(32, 32, {0, 0, 0, 255}));
  NSBitmapImageRep* wide = repOf(png(64, 16, {0, 0, 0, 255}));
  for (NSImageRep* r : {(NSImageRep*)rep512, (NSImageRep*)rep16, (NSImageRep*)rep48, (NSImageRep*)rep32, (NSImageRep*)wide})
    image->addRepresentation(r);
  image->addRepresentation(nil);
  EXPECT_EQ(image->representations()->count(), 5u);

  struct Case {
    NSSize size;
    NSImageRep* expected;
  } cases[] = {
      {{0, 0}, rep16},       {{-1, -1}, rep16},    {{-512, -512}, rep16}, {{1, 1}, rep16},
      {{16, 16}, rep16},     {{17, 17}, rep32},    {{32, 32}, rep32},     {{33, 33}, rep48},
      {{48, 48}, rep48},     {{49, 49}, rep512},   {{128, 128}, rep512},  {{512, 512}, rep512},
      {{513, 513}, rep512},  {{100000, 100000}, rep512},
      {{60, 10}, wide},      // only the wide one is 60 across without being larger
      {{0, 40}, rep48},      // nothing asked across
      {{INFINITY, 1}, rep512}, {{NAN, NAN}, rep16},
  };
  for (const auto& c : cases) {
    image->setSize(c.size);
    const NSSize kept = image->size();
    EXPECT_TRUE(std::memcmp(&kept, &c.size, sizeof kept) == 0) << "setSize keeps the size as given";
    NSImageRep* best = image->bestRepresentationForDevice(nil);
    EXPECT_EQ(best, c.expected) << c.size.width << " by " << c.size.height << " gave "
                                << (best ? best->pixelsWide() : 0) << " by " << (best ? best->pixelsHigh() : 0);
    // A device description changes nothing.
    EXPECT_EQ(image->bestRepresentationForDevice(NSDictionary::dictionary()), c.expected);
  }

  // A tie goes to the first added.
  NSImage* twins = NSImage::alloc()->initWithSize(NSMakeSize(10, 10));
  NSBitmapImageRep* first = repOf(png(16, 16, {1, 1, 1, 255}));
  twins->addRepresentation(first);
  twins->addRepresentation(repOf(png(16, 16, {2, 2, 2, 255})));
  EXPECT_EQ(twins->bestRepresentationForDevice(nil), first);
  twins->release();

  NSImage* empty = NSImage::alloc()->initWithSize(NSMakeSize(16, 16));
  EXPECT_EQ(empty->bestRepresentationForDevice(nil), nil);
  EXPECT_EQ(empty->representations()->count(), 0u);
  empty->release();
  image->release();
}

TEST(NSImage, ReadsPNGAndTheImagesOfAnIcnsFile) {
  ScopedAutoreleasePool pool;
  const std::string p16 = png(16, 16, {255, 0, 0, 255}), p32 = png(32, 32, {0, 255, 0, 255});
  const std::string icon = icns({
      {"TOC ", std::string(16, '\0')},
      {"icp4", p16},
      {"ic07", "\x00\x00\x00\x0cjP  " + std::string(20, 'x')},  // JPEG 2000: skipped
      {"is32", std::string(700, '\x7f')},                         // raw RGB: skipped
      {"ic11", p32},
      {"icp5", png(32, 32, {0, 0, 255, 255})},                    // a second 32: the first is kept
  });
  NSImage* image = NSImage::alloc()->initWithData(dataOf(icon));
  ASSERT_NE(image, nil);
  NSArray* reps = image->representations();
  ASSERT_EQ(reps->count(), 2u);
  auto* a = vostrel::as<NSBitmapImageRep>(reps->objectAtIndex(0));
  auto* b = vostrel::as<NSBitmapImageRep>(reps->objectAtIndex(1));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->pixelsWide(), 16);
  EXPECT_EQ(pixel(a, 0, 0)[0], 255u);
  EXPECT_EQ(b->pixelsWide(), 32);
  EXPECT_EQ(pixel(b, 0, 0)[1], 255u) << "the first member of a size wins";
  EXPECT_EQ(image->size().width, 16) << "sized as its first representation";
  image->release();

  // A member whose length runs past the end ends the list; what came before
  // it stays.
  std::string cut = icns({{"icp4", p16}, {"ic11", p32}});
  cut.resize(cut.size() - 10);
  NSImage* partial = NSImage::alloc()->initWithData(dataOf(cut));
  ASSERT_NE(partial, nil);
  EXPECT_EQ(partial->representations()->count(), 1u);
  partial->release();

  for (const std::string& bad : {std::string(), std::string("icns"), icns({{"is32", std::string(50, 'x')}}),
                                 std::string("GIF89a")}) {
    EXPECT_EQ(NSImage::alloc()->initWithData(dataOf(bad)), nil) << bad.size();
  }
  EXPECT_EQ(NSImage::alloc()->initWithData(nil), nil);
  EXPECT_EQ(NSImage::alloc()->initWithContentsOfFile(nil), nil);
  EXPECT_EQ(NSImage::alloc()->initWithContentsOfFile(CFSTR("/nonexistent/icon.png")), nil);
  EXPECT_EQ(NSImage::alloc()->initWithContentsOfFile(CFSTR("/")), nil) << "a folder is no image file";
}

TEST(NSImage, LeavesNothingBehind) {
  const long before = vostrel::liveObjectCount();
  {
    ScopedAutoreleasePool pool;
    NSImage* image = NSImage::alloc()->initWithData(dataOf(png(8, 8, {1, 2, 3, 255})));
    ASSERT_NE(image, nil);
    image->setSize(NSMakeSize(8, 8));
    NSImageRep* rep = image->bestRepresentationForDevice(nil);
    EXPECT_NE(rep->representationUsingType_properties(NSJPEGFileType, interlaced(NO)), nil);
    image->release();
    EXPECT_EQ(NSImage::alloc()->initWithData(dataOf("junk")), nil);
  }
  EXPECT_EQ(vostrel::liveObjectCount(), before);
}

// Image files that could hurt the host, each read by NSImage.OneHostileFile
// in a process of its own, so that a hang or a blow-up fails its own row:
// files that are no regular file (opening a FIFO without O_NONBLOCK waits
// for a writer that never comes), and images whose pixels would pass
// kMaxFilePixels (Bitmap.h), which are not decoded at all.
struct HostileFile {
  const char* name;
  std::function<void(const std::string& path)> make;
  std::vector<long> widths;  // of the image's representations, in order; none: nil
};

// A PNG of 8192 by 8192 pixels, made once.
const std::string& hugePNG() {
  static const std::string bytes = largePNG(8192, 8192, {0, 0, 0, 255});
  return bytes;
}

const HostileFile kHostileFiles[] = {
    {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, {}},
    {"a link to a FIFO",
     [](const std::string& path) {
       ASSERT_EQ(::mkfifo((path + ".fifo").c_str(), 0600), 0);
       std::filesystem::create_symlink(path + ".fifo", path);
     },
     {}},
    {"a link to a device", [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }, {}},
    {"a PNG of 8192 by 8192", [](const std::string& path) { writeFile(path, hugePNG()); }, {}},
    {"an .icns of 200 such members, then one of 16 by 16",
     [](const std::string& path) {
       std::vector<std::pair<std::string, std::string>> members(200, {"ic10", hugePNG()});
       members.emplace_back("icp4", png(16, 16, {0, 0, 0, 255}));
       writeFile(path, icns(members));
     },
     {16}},
    {"an .icns of 10 sizes from 2048 by 2048 down",
     [](const std::string& path) {
       std::vector<std::pair<std::string, std::string>> members;
       for (int side = 2048; side > 2038; --side) members.emplace_back("ic10", largePNG(side, side, {0, 0, 0, 255}));
       writeFile(path, icns(members));
     },
     {2048}},
    {"an .icns of every icon size",
     [](const std::string& path) {
       std::vector<std::pair<std::string, std::string>> members;
       for (int side : {16, 32, 64, 128, 256, 512, 1024}) members.emplace_back("ic10", png(side, side, {0, 0, 0, 255}));
       writeFile(path, icns(members));
     },
     {16, 32, 64, 128, 256, 512, 1024}},
    {"a PNG of 2048 by 2048", [](const std::string& path) { writeFile(path, largePNG(2048, 2048, {0, 0, 0, 255})); },
     {2048}},
    {"a PNG of 2049 by 2048", [](const std::string& path) { writeFile(path, largePNG(2049, 2048, {0, 0, 0, 255})); },
     {}},
};

TEST(NSImage, HostileFilesInAProcessOfTheirOwn) {
  vostrel::testing::TempDir folder;
  for (std::size_t i = 0; i < std::size(kHostileFiles); ++i)
    kHostileFiles[i].make(folder / std::to_string(i));
  runRowsIsolated("NSImage.OneHostileFile", kHostileFiles, {{"VOSTREL_HOSTILE_FOLDER", folder.path()}});
}

TEST(NSImage, OneHostileFile) {
  const auto row = isolatedRow();
  if (!row) GTEST_SKIP() << "run by NSImage.HostileFilesInAProcessOfTheirOwn";
  const std::string path = std::string(std::getenv("VOSTREL_HOSTILE_FOLDER")) + "/" + std::to_string(*row);
  ScopedAutoreleasePool pool;
  NSImage* image = NSImage::alloc()->initWithContentsOfFile(NSString::stringWithUTF8String(path.c_str()));
  std::vector<long> widths;
  if (image)
    for (id rep : image->representations()->items()) widths.push_back(vostrel::as<NSImageRep>(rep)->pixelsWide());
  EXPECT_EQ(widths, kHostileFiles[*row].widths);
  if (image) image->release();
}
