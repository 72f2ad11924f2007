// AppKit's images and the application object: NSImage with its
// representations, NSBitmapImageRep (PNG read through libpng, JPEG and PNG
// written through libjpeg-turbo and libpng), and NSApplication's attention
// requests (the urgency hint of the process's top-level X11 windows).
//
// Images here are bitmaps only: every representation is an
// NSBitmapImageRep of 8-bit RGBA pixels, its size in points equal to its
// pixel size (the current device has scale 1). Left out: drawing, vector
// and PDF representations, colour spaces and profiles (pixels are taken as
// sRGB), NSColor, TIFF, BMP and GIF.
#pragma once

// Included at the end of AppKit.h, which declares NSWorkspace and includes
// Foundation before it.
#include <platform/Foundation.h>

#include <memory>
#include <string_view>

namespace vostrel::images {
struct Bitmap;         // the decoded pixels a bitmap representation shares
struct BitmapAccess;   // how AppKit's own code makes and reads them
class SizedSource;     // where an icon's representations at any size come from
}

enum NSBitmapImageFileType : NSUInteger {
  NSTIFFFileType = 0,
  NSBMPFileType = 1,
  NSGIFFileType = 2,
  NSJPEGFileType = 3,
  NSPNGFileType = 4,
};

// A key of representationUsingType:properties:, an immortal constant
// string. Its value, a boolean number: YES writes a progressive JPEG, NO
// (or no entry) a baseline one. PNG is written without interlacing either
// way.
extern NSString* const NSImageInterlaced;

// ---------------------------------------------------------------------------
// NSImageRep: one rendition of an image at one pixel size.

class NSImageRep : public NSObject {
 public:
  NSInteger pixelsWide() const { return pixelsWide_; }
  NSInteger pixelsHigh() const { return pixelsHigh_; }
  // The size in points; the pixel size unless set otherwise.
  NSSize size() const { return size_; }
  void setSize(NSSize size) { size_ = size; }

  // The representation encoded as a file of the type, or nil when this
  // representation cannot write that type. NSImageRep itself writes none;
  // NSBitmapImageRep writes JPEG and PNG. Declared here so that a caller
  // can ask whatever representation an image gives back.
  virtual NSData* representationUsingType_properties(NSBitmapImageFileType type,
                                                     NSDictionary* properties) const;

  const char* className() const override { return "NSImageRep"; }

 protected:
  NSImageRep() = default;
  NSInteger pixelsWide_ = 0;
  NSInteger pixelsHigh_ = 0;
  NSSize size_{0, 0};
};

// ---------------------------------------------------------------------------
// NSBitmapImageRep: 8-bit RGBA pixels with straight (not premultiplied)
// alpha, rows top to bottom.

class NSBitmapImageRep : public NSImageRep {
 public:
  // A representation decoded from PNG data (any colour type, bit depth and
  // interlacing libpng reads), autoreleased; nil for nil, data that is not
  // a PNG image, a damaged one, or one wider or higher than 8192 pixels.
  static NSBitmapImageRep* imageRepWithData(NSData* data);

  NSInteger samplesPerPixel() const { return 4; }
  NSInteger bitsPerSample() const { return 8; }
  BOOL hasAlpha() const { return YES; }
  // The samples of the pixel at column x, row y (0,0 top left): red, green,
  // blue and alpha, 0 to 255. Out of range: all four are 0, with a log line;
  // the same, without one, for an icon's pixels that turn out damaged when
  // first decoded.
  void getPixel_atX_y(NSUInteger pixel[4], NSInteger x, NSInteger y) const;

  // JPEG (NSJPEGFileType): the pixels composited onto white (JPEG has no
  // alpha), the encoder's default quality (75) and 4:2:0 chroma
  // subsampling; baseline unless NSImageInterlaced is YES, then
  // progressive. PNG (NSPNGFileType): RGBA, 8 bits per sample, never
  // interlaced. Every other type: nil. A new autoreleased data object.
  NSData* representationUsingType_properties(NSBitmapImageFileType type,
                                             NSDictionary* properties) const override;

  const char* className() const override { return "NSBitmapImageRep"; }

 private:
  friend struct vostrel::images::BitmapAccess;
  // A representation of pixels already decoded, shared with whoever else
  // holds them (the icon service's cache); autoreleased, nil for null.
  static NSBitmapImageRep* withBitmap(std::shared_ptr<const vostrel::images::Bitmap> bitmap);
  const std::shared_ptr<const vostrel::images::Bitmap>& bitmap() const { return bitmap_; }

  NSBitmapImageRep() = default;
  std::shared_ptr<const vostrel::images::Bitmap> bitmap_;
};

// ---------------------------------------------------------------------------
// NSImage: a size in points and the representations that render it.

class NSImage : public NSObject {
 public:
  static NSImage* alloc();
  // An image of that size with no representations.
  NSImage* initWithSize(NSSize size);
  // An image of the PNG data or file, sized as its pixels; nil (the
  // receiver released) when there is nothing a representation can be read
  // from.
  NSImage* initWithData(NSData* data);
  NSImage* initWithContentsOfFile(NSString* path);

  void setSize(NSSize size) { size_ = size; }
  NSSize size() const { return size_; }

  // Retains the representation; nil is ignored.
  void addRepresentation(NSImageRep* rep);
  // The representations in the order they were added; autoreleased.
  NSArray* representations() const;

  // The representation to draw the image with on a device. nil means the
  // current device, at scale 1: the smallest representation (by pixel area)
  // whose pixels are at least the image's size in both directions, else the
  // largest one; the first added wins a tie. A size of zero or less in a
  // direction asks nothing of it, so an image sized 0 by 0 or negative gives
  // its smallest representation. An image made by the workspace (an icon)
  // besides makes a representation of exactly its size when it has none:
  // a scalable icon rendered at that size, or a bitmap scaled down from the
  // nearest larger one; the image keeps it. Otherwise nothing is scaled or
  // allocated for the size. A device description dictionary is read for
  // nothing but its being there: the answer is the same. nil when the image
  // has no representations.
  NSImageRep* bestRepresentationForDevice(NSDictionary* deviceDescription) const;

  const char* className() const override { return "NSImage"; }

 private:
  NSImage() = default;
  // Ends both initializers: the representations of an image file's bytes.
  NSImage* initWithImageFile(std::string_view file);
  NSSize size_{0, 0};
  std::vector<vostrel::RetainPtr<NSImageRep>> reps_;
  friend struct vostrel::images::BitmapAccess;
  std::shared_ptr<const vostrel::images::SizedSource> source_;
  mutable vostrel::RetainPtr<NSImageRep> sized_;  // the last one made for a size
};

// ---------------------------------------------------------------------------
// NSApplication: the process's application object.

enum NSRequestUserAttentionType : NSUInteger {
  NSCriticalRequest = 0,
  NSInformationalRequest = 10,
};

class NSApplication : public NSObject {
 public:
  // The shared application, immortal; made on first use from any thread.
  static NSApplication* sharedApplication();

  // Asks for the user's attention: sets the urgency hint (WM_HINTS) on the
  // process's top-level X11 windows, found by _NET_WM_PID and
  // WM_CLIENT_MACHINE (the Java VM's AWT windows and the platform's own GTK
  // windows alike), those shown or iconified. Brings the toolkit up first
  // when it is not (GTK on the platform's UI thread). Answers a request
  // number, from 1 up, or 0 when nothing was shown: no display, no window
  // of this process, or one of its windows already has the input focus (the
  // application is active). X11 has one urgency hint, so both types set
  // it; either request ends when the application is activated (one of its
  // windows gets the input focus), which clears the hint of every request.
  NSInteger requestUserAttention(NSRequestUserAttentionType type);
  // Ends a request: clears the hint on its windows unless another request
  // still holds them. Unknown and finished numbers are ignored.
  void cancelUserAttentionRequest(NSInteger request);

  const char* className() const override { return "NSApplication"; }

 private:
  NSApplication() = default;
};
