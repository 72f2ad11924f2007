// Core Foundation's string calls for a C caller: a string made from UTF-8,
// its text read back as UTF-8, and the constant strings CFSTR gives in C.
//
// A CFStringRef is an NSString (toll-free bridging). Constant strings are
// kept in one table for the process's life, one immortal string a text, so
// that CFSTR called in a loop makes no new object.
//
// Left out: every encoding but UTF-8, and the rest of CFString's calls.
#include <platform/CoreFoundation.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

bool utf8Only(CFStringEncoding encoding, const char* function) {
  if (encoding == kCFStringEncodingUTF8) return true;
  NSLog(CFSTR("*** %s: only kCFStringEncodingUTF8 exists on this platform (asked for 0x%08x)"), function,
        static_cast<unsigned>(encoding));
  return false;
}

}  // namespace

CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* cStr,
                                      CFStringEncoding encoding) noexcept {
  if (allocator != kCFAllocatorDefault) {
    NSLog(CFSTR("*** CFStringCreateWithCString: only the default allocator exists on this platform"));
    return nullptr;
  }
  if (!cStr || !utf8Only(encoding, "CFStringCreateWithCString")) return nullptr;
  try {
    return NSString::alloc()->initWithUTF8String(cStr);  // nil for bytes that are not UTF-8
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) noexcept {
  if (buffer && bufferSize > 0) buffer[0] = '\0';
  if (!string || !buffer || bufferSize <= 0 || !utf8Only(encoding, "CFStringGetCString")) return false;
  const std::string_view text = string->utf8();
  if (text.size() >= static_cast<std::size_t>(bufferSize)) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

CFStringRef CFStringMakeConstantString(const char* cStr) noexcept {
  if (!cStr || !vostrel::isValidUTF8(cStr)) return nullptr;
  static std::mutex lock;
  static auto* table = new std::unordered_map<std::string, NSString*>();  // for the process's life
  try {
    std::lock_guard guard(lock);
    auto [at, added] = table->try_emplace(cStr, nullptr);
    if (added) at->second = NSString::constant(at->first);
    return at->second;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
