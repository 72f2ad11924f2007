// The platform's basic types, as Mac OS X spells them: BOOL, NSInteger,
// OSStatus, four-character codes and the like. Every other platform header
// includes this one.
#pragma once

#include <cstddef>
#include <cstdint>

class NSObject;
class NSString;

using id = NSObject*;
using BOOL = signed char;
#define YES (static_cast<BOOL>(1))
#define NO (static_cast<BOOL>(0))
#ifndef nil
#define nil nullptr
#endif

using NSInteger = long;
using NSUInteger = unsigned long;
inline constexpr NSInteger NSNotFound = static_cast<NSInteger>(~0UL >> 1);

using Boolean = unsigned char;
using OSStatus = std::int32_t;
using OSErr = std::int16_t;
using OSType = std::uint32_t;
using FourCharCode = std::uint32_t;
using UInt8 = std::uint8_t;
using UInt16 = std::uint16_t;
using UInt32 = std::uint32_t;
using SInt16 = std::int16_t;
using SInt32 = std::int32_t;

inline constexpr OSStatus noErr = 0;

// The platform's general result codes.
inline constexpr OSErr ioErr = -36;
inline constexpr OSErr bdNamErr = -37;           // bad file name
inline constexpr OSErr fnfErr = -43;             // file not found
inline constexpr OSErr paramErr = -50;
inline constexpr OSErr permErr = -54;
inline constexpr OSErr memFullErr = -108;
inline constexpr OSStatus coreFoundationUnknownErr = -4960;

// 'abcd' as a value: the first character in the most significant byte on
// every processor, so codes read the same on big- and little-endian builds.
constexpr FourCharCode FOUR_CHAR_CODE(const char (&s)[5]) {
  return (static_cast<FourCharCode>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<FourCharCode>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<FourCharCode>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<FourCharCode>(static_cast<unsigned char>(s[3]));
}

enum NSComparisonResult : NSInteger {
  NSOrderedAscending = -1,
  NSOrderedSame = 0,
  NSOrderedDescending = 1,
};

using CGFloat = double;
struct NSSize { CGFloat width; CGFloat height; };
struct NSPoint { CGFloat x; CGFloat y; };
struct NSRect { NSPoint origin; NSSize size; };
inline NSSize NSMakeSize(CGFloat w, CGFloat h) { return {w, h}; }
inline NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h) { return {{x, y}, {w, h}}; }
