// UTF-8 and UTF-16, one decoder and one encoder each, for the whole
// platform and the library: Foundation's strings (isValidUTF8, appendUTF8,
// utf8FromUTF16 in Foundation.h are made of these), the Apple Event
// coercions between the two, the \U escapes of strings files, and the JNI
// frame's modified UTF-8.
//
// Header-only and of the standard library alone, so that every build has
// it as it stands: the core build without ICU, and the fuzz target that
// compiles the Apple Event sources by themselves with only Foundation's and
// their own include folders on its path.
//
// Left out: other encodings, normalization (ICU's, in Foundation), and
// replacement characters: ill-formed text is refused, never repaired.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vostrel::utf {

constexpr bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
constexpr bool isSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// The code point of a high and a low surrogate.
constexpr char32_t combineSurrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// The bytes of a code point in UTF-8, the code units in UTF-16.
constexpr std::size_t utf8Length(char32_t cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}
constexpr std::size_t utf16Length(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

// Writes `cp` as UTF-8 at `out` (room for utf8Length(cp) bytes) and answers
// the end. `cp` is not checked: a surrogate comes out as the three bytes
// modified UTF-8 and CESU-8 write for it.
template <class Byte>
Byte* encodeUTF8(char32_t cp, Byte* out) {
  if (cp < 0x80) {
    *out++ = static_cast<Byte>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<Byte>(0xC0 | (cp >> 6));
    *out++ = static_cast<Byte>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<Byte>(0xE0 | (cp >> 12));
    *out++ = static_cast<Byte>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<Byte>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<Byte>(0xF0 | (cp >> 18));
    *out++ = static_cast<Byte>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<Byte>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<Byte>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Gives `unit` the UTF-16 code units of `cp`, one or two (a surrogate pair
// beyond the Basic Multilingual Plane).
template <class Unit>
void encodeUTF16(char32_t cp, Unit&& unit) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
    unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    unit(static_cast<char16_t>(cp));
  }
}

// Decodes the strict UTF-8 sequence at bytes[at] (at < size): sets `cp`
// and moves `at` past it. False, with `at` left alone, for an ill-formed
// one: a stray continuation byte, an overlong form, a surrogate, a code
// point beyond U+10FFFF, or a sequence cut short. U+0000 is a code point
// like any other here.
inline bool decodeUTF8(const unsigned char* bytes, std::size_t size, std::size_t& at, char32_t& cp) {
  const unsigned char c = bytes[at];
  if (c < 0x80) {
    cp = c;
    ++at;
    return true;
  }
  std::size_t n;
  char32_t v;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1, v = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2, v = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3, v = c & 0x07u;
  } else {
    return false;
  }
  if (size - at <= n) return false;
  for (std::size_t k = 1; k <= n; ++k) {
    const unsigned char t = bytes[at + k];
    if ((t & 0xC0) != 0x80) return false;
    v = (v << 6) | (t & 0x3Fu);
  }
  if ((n == 2 && v < 0x800) || (n == 3 && (v < 0x10000 || v > 0x10FFFF))) return false;
  if (isSurrogate(v)) return false;
  cp = v;
  at += n + 1;
  return true;
}

// Every code point of strict UTF-8 in turn to `put`; false at the first
// ill-formed sequence (those before it were given).
template <class Put>
bool forEachUTF8(const unsigned char* bytes, std::size_t size, Put&& put) {
  for (std::size_t at = 0; at < size;) {
    char32_t cp;
    if (!decodeUTF8(bytes, size, at, cp)) return false;
    put(cp);
  }
  return true;
}

// Every code point of `count` UTF-16 code units, the i-th given by
// unit(i), in turn to `put`; false at an unpaired surrogate.
template <class UnitAt, class Put>
bool forEachUTF16(std::size_t count, UnitAt&& unit, Put&& put) {
  for (std::size_t i = 0; i < count;) {
    char32_t u = unit(i++);
    if (isHighSurrogate(u)) {
      if (i == count) return false;
      const char32_t low = unit(i++);
      if (!isLowSurrogate(low)) return false;
      u = combineSurrogates(u, low);
    } else if (isLowSurrogate(u)) {
      return false;
    }
    put(u);
  }
  return true;
}

}  // namespace vostrel::utf
