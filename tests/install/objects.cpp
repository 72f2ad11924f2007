// A C++ caller of the installed platform library: its Foundation classes,
// pools and holders through the installed headers, and a Core Foundation
// call on what they make, so that the C++ interface the headers declare is
// what the installed library exports. Exits 0 when every answer holds.
#include <platform/CoreFoundation.h>

#include <cstdio>
#include <cstring>

int main() {
  vostrel::ScopedAutoreleasePool pool;
  NSString* path = NSString::stringWithUTF8String("/tmp/a folder");
  NSURL* url = NSURL::fileURLWithPath(path);
  auto copy = vostrel::adopt(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle));
  NSString* back = const_cast<NSString*>(copy.get());
  NSArray* both = NSArray::arrayWithObjects(path, back);
  const bool ok = url && back && path->isEqualToString(back) && both->count() == 2 &&
                  std::strcmp(path->lastPathComponent()->UTF8String(), "a folder") == 0 &&
                  CFEqual(both->objectAtIndex(0), both->objectAtIndex(1));
  if (!ok) std::fprintf(stderr, "objects: the Foundation objects did not answer as they should\n");
  return ok ? 0 : 1;
}
