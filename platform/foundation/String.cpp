// NSString: immutable text held as well-formed UTF-8, with the conversions
// from UTF-16, the comparisons and the path utilities the library uses.
//
// compare: needs canonical equivalence; the decomposition comes from
// StringNormalization.cpp (ICU; StringCodeUnits.cpp in builds without
// it). Strings that are both ASCII, the common
// case for paths and names, are compared bytewise without it.
#include <platform/Foundation.h>
#include <platform/Unicode.h>

#include "StringInternal.h"

#include <foundation/StringOrder.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

using vostrel::RetainPtr;

namespace {

bool isASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Text of a string argument, or nullopt-like empty pointer for nil.
std::string_view textOf(NSString* s) { return s ? s->utf8() : std::string_view(); }

// The path without its trailing slashes ("/" stays "/").
std::string_view withoutTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// Offset of the extension's dot in the last component, or npos.
std::size_t extensionDot(std::string_view p) {
  std::size_t slash = p.rfind('/');
  std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t dot = p.rfind('.');
  if (dot == std::string_view::npos || dot <= start) return std::string_view::npos;
  return dot;
}

}  // namespace

void vostrel::appendPercentEscaped(std::string& out, std::string_view raw) {
  static const char hex[] = "0123456789ABCDEF";
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || c < 0x20 || c == 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
}

// The codecs are those of platform/Unicode.h; these are Foundation's forms
// of them.

void vostrel::appendUTF8(std::string& out, char32_t c) {
  char bytes[4];
  out.append(bytes, utf::encodeUTF8(c, bytes));
}

std::optional<std::string> vostrel::utf8FromUTF16(std::string_view bytes, bool bigEndian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  auto unit = [&](std::size_t i) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[2 * i]);
    auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return bigEndian ? (char32_t{a} << 8 | b) : (char32_t{b} << 8 | a);
  };
  std::string out;
  out.reserve(bytes.size());
  bool nul = false;
  const bool paired = utf::forEachUTF16(bytes.size() / 2, unit, [&](char32_t c) {
    nul = nul || c == 0;
    appendUTF8(out, c);
  });
  if (!paired || nul) return std::nullopt;
  return out;
}

bool vostrel::isValidUTF8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t at = 0; at < bytes.size();) {
    // Most text is ASCII: eight bytes at a time while none is a NUL or
    // has its high bit set.
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    std::uint64_t word;
    if (bytes.size() - at >= sizeof word) {
      std::memcpy(&word, p + at, sizeof word);
      if (((word | ((word - kOnes) & ~word)) & kHighs) == 0) {
        at += sizeof word;
        continue;
      }
    }
    if (p[at] == 0) return false;
    if (p[at] < 0x80) {
      ++at;
      continue;
    }
    char32_t cp;
    if (!utf::decodeUTF8(p, bytes.size(), at, cp)) return false;
  }
  return true;
}

NSString* NSString::alloc() { return new NSString(); }

NSString* NSString::withValidUTF8(std::string_view text) {
  NSString* s = new NSString();
  s->text_.assign(text);
  return vostrel::autoreleased(s);
}

NSString* NSString::constant(std::string_view text) {
  NSString* s = new NSString();
  s->text_.assign(text);
  s->makeImmortal();
  return s;
}

NSString* NSString::string() { return withValidUTF8({}); }

NSString* NSString::stringWithUTF8String(const char* bytes) {
  return vostrel::autoreleased(alloc()->initWithUTF8String(bytes));
}

NSString* NSString::stringWithString(NSString* other) { return other ? withValidUTF8(other->text_) : nil; }

NSString* NSString::stringWithBytes_length_encoding(const void* bytes, NSUInteger length,
                                                    NSStringEncoding encoding) {
  return vostrel::autoreleased(alloc()->initWithBytes_length_encoding(bytes, length, encoding));
}

NSString* NSString::stringWithFormat(NSString* format, ...) {
  if (!format) return nil;
  va_list args;
  va_start(args, format);
  std::string text = vostrel::formatString(format->utf8(), args);
  va_end(args);
  // %s of bytes that are not UTF-8 leaves no well-formed text.
  return vostrel::isValidUTF8(text) ? withValidUTF8(text) : nil;
}

NSString* NSString::initWithUTF8String(const char* bytes) {
  if (!bytes) {
    release();
    return nil;
  }
  return initWithBytes_length_encoding(bytes, std::strlen(bytes), NSUTF8StringEncoding);
}

NSString* NSString::initWithBytes_length_encoding(const void* bytes, NSUInteger length,
                                                  NSStringEncoding encoding) {
  if (!bytes && length > 0) {
    release();
    return nil;
  }
  std::string_view in(static_cast<const char*>(bytes), bytes ? length : 0);
  bool ok = false;
  switch (encoding) {
    case NSASCIIStringEncoding:
      ok = isASCII(in) && in.find('\0') == std::string_view::npos;
      if (ok) text_.assign(in);
      break;
    case NSUTF8StringEncoding:
      if (in.size() >= 3 && in.substr(0, 3) == "\xEF\xBB\xBF") in.remove_prefix(3);
      ok = vostrel::isValidUTF8(in);
      if (ok) text_.assign(in);
      break;
    case NSUTF16StringEncoding:
    case NSUTF16BigEndianStringEncoding:
    case NSUTF16LittleEndianStringEncoding: {
      bool big = encoding != NSUTF16LittleEndianStringEncoding;
      if (encoding == NSUTF16StringEncoding && in.size() >= 2) {
        // The byte order mark decides and is dropped; without one the text
        // is read big-endian.
        if (in.substr(0, 2) == "\xFE\xFF") {
          in.remove_prefix(2);
        } else if (in.substr(0, 2) == "\xFF\xFE") {
          in.remove_prefix(2);
          big = false;
        }
      }
      auto text = vostrel::utf8FromUTF16(in, big);
      ok = text.has_value();
      if (ok) text_ = std::move(*text);
      break;
    }
    default:
      break;
  }
  if (!ok) {
    release();
    return nil;
  }
  return this;
}

const char* NSString::UTF8String() const {
  // The characters live in the string; keeping the string alive until the
  // pool goes gives the pointer the platform's lifetime.
  RetainPtr(const_cast<NSString*>(this)).autorelease();
  return text_.c_str();
}

NSUInteger NSString::length() const {
  NSUInteger cached = utf16Length_.load(std::memory_order_relaxed);
  if (cached != ~NSUInteger{0}) return cached;
  NSUInteger n = 0;
  for (unsigned char c : text_) {
    if ((c & 0xC0) != 0x80) ++n;  // a lead byte starts a code point
    if (c >= 0xF0) ++n;           // beyond the BMP: two UTF-16 units
  }
  utf16Length_.store(n, std::memory_order_relaxed);
  return n;
}

NSComparisonResult NSString::compare(NSString* other) const {
  if (!other) return NSOrderedDescending;
  std::string_view a = text_, b = other->text_;
  int r = 0;
  if (auto byBytes = vostrel::orderByBytes(a, b)) {
    r = *byBytes;
  } else {
    r = vostrel::compareKey(a).compare(vostrel::compareKey(b));
  }
  return r < 0 ? NSOrderedAscending : r > 0 ? NSOrderedDescending : NSOrderedSame;
}

std::optional<int> vostrel::orderByBytes(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (isASCII(a) && isASCII(b)) return a.compare(b);
  // Where the first bytes that differ are both ASCII, they decide: an ASCII
  // character is a starter that decomposes to itself, so the bytes before
  // it decompose alike in both strings and no mark moves across it.
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ia != a.end() && ib != b.end() && static_cast<unsigned char>(*ia) < 0x80 &&
      static_cast<unsigned char>(*ib) < 0x80) {
    return static_cast<unsigned char>(*ia) < static_cast<unsigned char>(*ib) ? -1 : 1;
  }
  return std::nullopt;
}

std::u16string vostrel::compareKey(std::string_view utf8) { return vostrel::detail::canonicalDecomposition(utf8); }

BOOL NSString::isEqualToString(NSString* other) const {
  return other && (other == this || other->text_ == text_) ? YES : NO;
}

BOOL NSString::hasPrefix(NSString* prefix) const {
  return prefix && !prefix->text_.empty() && text_.starts_with(prefix->text_) ? YES : NO;
}

BOOL NSString::hasSuffix(NSString* suffix) const {
  return suffix && !suffix->text_.empty() && text_.ends_with(suffix->text_) ? YES : NO;
}

NSString* NSString::stringByAppendingString(NSString* other) const {
  std::string joined = text_;
  joined += textOf(other);
  return withValidUTF8(joined);
}

NSString* NSString::lastPathComponent() const {
  std::string_view p = withoutTrailingSlashes(text_);
  if (p == "/") return withValidUTF8(p);
  std::size_t slash = p.rfind('/');
  return withValidUTF8(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

NSString* NSString::pathExtension() const {
  std::string_view p = withoutTrailingSlashes(text_);
  std::size_t dot = extensionDot(p);
  return withValidUTF8(dot == std::string_view::npos ? std::string_view() : p.substr(dot + 1));
}

NSString* NSString::stringByDeletingLastPathComponent() const {
  std::string_view p = withoutTrailingSlashes(text_);
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return withValidUTF8({});
  if (slash == 0) return withValidUTF8("/");
  return withValidUTF8(withoutTrailingSlashes(p.substr(0, slash)));
}

NSString* NSString::stringByDeletingPathExtension() const {
  std::string_view p = withoutTrailingSlashes(text_);
  std::size_t dot = extensionDot(p);
  return withValidUTF8(dot == std::string_view::npos ? p : p.substr(0, dot));
}

NSString* NSString::stringByAppendingPathComponent(NSString* component) const {
  std::string joined(withoutTrailingSlashes(text_));
  std::string_view c = textOf(component);
  while (!c.empty() && c.front() == '/') c.remove_prefix(1);
  if (!joined.empty() && joined != "/" && !c.empty()) joined += '/';
  if (joined == "/" && c.empty()) return withValidUTF8(joined);
  joined += c;
  return withValidUTF8(withoutTrailingSlashes(joined));
}

NSUInteger NSString::hash() const { return std::hash<std::string_view>{}(text_); }

BOOL NSString::isEqual(id other) const {
  auto* s = dynamic_cast<NSString*>(other);
  return isEqualToString(s);
}

NSString* NSString::description() const { return const_cast<NSString*>(this); }
