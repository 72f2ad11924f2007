// CFURL's calls on file URLs, on the platform's NSURL.
//
// URLs are made from paths through NSURL, which makes them absolute and
// decides the trailing slash. CFURLGetString hands out the string the URL
// keeps with itself (NSURL caches its string on first use), so the borrowed
// string lives exactly as long as the URL.
//
// Left out: URLs with a base, schemes other than file, path styles other
// than POSIX, and path bytes that are not UTF-8 (see CoreFoundation.h).
#include <platform/CoreFoundation.h>

#include <cstring>
#include <new>

namespace {

bool posixStyle(CFURLPathStyle style, const char* function) {
  if (style == kCFURLPOSIXPathStyle) return true;
  NSLog(CFSTR("*** %s: only kCFURLPOSIXPathStyle is supported"), function);
  return false;
}

}  // namespace

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8* buffer, CFIndex bufLen,
                                                 Boolean isDirectory) noexcept {
  if (allocator != kCFAllocatorDefault || !buffer || bufLen <= 0) return nullptr;
  std::string_view path(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(bufLen));
  if (!vostrel::isValidUTF8(path)) return nullptr;
  try {
    return NSURL::alloc()->initFileURLWithUTF8Path_isDirectory(path, isDirectory ? YES : NO);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath, CFURLPathStyle pathStyle,
                                       Boolean isDirectory) noexcept {
  if (allocator != kCFAllocatorDefault || !filePath || !posixStyle(pathStyle, "CFURLCreateWithFileSystemPath"))
    return nullptr;
  try {
    return NSURL::alloc()->initFileURLWithPath_isDirectory(const_cast<NSString*>(filePath), isDirectory ? YES : NO);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

CFStringRef CFURLGetString(CFURLRef url) noexcept {
  if (!url) {
    NSLog(CFSTR("*** CFURLGetString() called with NULL"));
    return nullptr;
  }
  try {
    // absoluteString hands out the URL's own cached string, autoreleased:
    // once this pool is gone the URL's reference is the one left.
    vostrel::ScopedAutoreleasePool pool;
    return url->absoluteString();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle pathStyle) noexcept {
  if (!url || !posixStyle(pathStyle, "CFURLCopyFileSystemPath")) return nullptr;
  try {
    vostrel::ScopedAutoreleasePool pool;
    return vostrel::RetainPtr(NSString::withValidUTF8(url->filePath())).leak();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen) noexcept {
  if (!url || !buffer || maxBufLen <= 0) return false;
  std::string_view path = url->filePath();
  if (path.size() >= static_cast<std::size_t>(maxBufLen)) return false;
  std::memcpy(buffer, path.data(), path.size());
  buffer[path.size()] = 0;
  return true;
}

Boolean CFURLHasDirectoryPath(CFURLRef url) noexcept {
  if (!url) {
    NSLog(CFSTR("*** CFURLHasDirectoryPath() called with NULL"));
    return false;
  }
  return url->hasDirectoryPath() ? true : false;
}
