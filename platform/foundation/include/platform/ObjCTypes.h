// The platform's basic types, as Mac OS X spells them: BOOL, NSInteger,
// OSStatus, four-character codes and the like. Every other platform header
// includes this one.
//
// A C compiler (C11) reads it too, for the headers a C caller of the login
// item module includes: the integer types and result codes are the same in
// both languages; the Objective-C names (id, nil, YES, NO), the geometry
// and FOUR_CHAR_CODE are C++ only.
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#endif

// VOSTREL_CONSTANT(type, name, value): a named constant of the type in C++,
// an enumerator (an int, so for values that fit one) in C.
#ifdef __cplusplus
#define VOSTREL_CONSTANT(type, name, value) inline constexpr type name = value
#else
#define VOSTREL_CONSTANT(type, name, value) enum { name = (value) }
#endif

// VOSTREL_NOEXCEPT: the platform's C calls never throw; C has no word for it.
#ifdef __cplusplus
#define VOSTREL_NOEXCEPT noexcept
#define VOSTREL_EXTERN_C_BEGIN extern "C" {
#define VOSTREL_EXTERN_C_END }
#else
#define VOSTREL_NOEXCEPT
#define VOSTREL_EXTERN_C_BEGIN
#define VOSTREL_EXTERN_C_END
#endif

#ifdef __cplusplus
class NSObject;
class NSString;

using id = NSObject*;
using BOOL = signed char;
#define YES (static_cast<BOOL>(1))
#define NO (static_cast<BOOL>(0))
#ifndef nil
#define nil nullptr
#endif
#endif

typedef long NSInteger;
typedef unsigned long NSUInteger;

typedef unsigned char Boolean;
typedef int32_t OSStatus;
typedef int16_t OSErr;
typedef uint32_t OSType;
typedef uint32_t FourCharCode;
typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef int16_t SInt16;
typedef int32_t SInt32;

VOSTREL_CONSTANT(OSStatus, noErr, 0);

// The platform's general result codes.
VOSTREL_CONSTANT(OSErr, ioErr, -36);
VOSTREL_CONSTANT(OSErr, bdNamErr, -37);           // bad file name
VOSTREL_CONSTANT(OSErr, fnfErr, -43);             // file not found
VOSTREL_CONSTANT(OSErr, paramErr, -50);
VOSTREL_CONSTANT(OSErr, permErr, -54);
VOSTREL_CONSTANT(OSErr, memFullErr, -108);
VOSTREL_CONSTANT(OSStatus, coreFoundationUnknownErr, -4960);

#ifdef __cplusplus
inline constexpr NSInteger NSNotFound = static_cast<NSInteger>(~0UL >> 1);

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
#endif
