// Core Foundation: the C calls on the platform's objects.
//
// The Core Foundation types are the Foundation objects themselves
// (toll-free bridging, as on the platform): a CFArrayRef is an NSArray, a
// CFURLRef an NSURL, a CFBooleanRef one of the two NSNumber booleans, and
// CFRetain/CFRelease are retain/release. The Create/Copy rule (stated at
// vostrel::RetainPtr in Foundation.h) holds: what a Create or Copy function
// gives is the caller's, to give back with CFRelease or to keep in a
// holder; a Get function's result is borrowed and lives as long as the
// object it came from.
//
// A CFTypeRef is a `const void*`. Every object behind one derives from
// NSObject by single inheritance, so static_cast<const NSObject*> of a
// pointer that came from one of these types (or from a Foundation object)
// gives the object back; nothing else may be passed where a CFTypeRef is
// taken.
//
// NULL where the platform would crash (CFRelease(NULL), a NULL array or
// dictionary) logs a line and answers NULL, 0 or false instead, because no
// crash may reach the Java VM. These calls need no autorelease pool.
//
// Left out: allocators other than the default, collections with callbacks
// other than the kCFType ones (asking for them logs and gives NULL), array
// capacity limits (a capacity is taken as a hint: exceeding it is a
// programming error the platform does not report either), mutable
// dictionaries, CFString calls beyond making and reading UTF-8, CFNumber,
// CFData, URLs of schemes other than file. File references (FSRef) and the URL calls on them are in Files.h.
#pragma once

// A C compiler reads this header too: there the object types are opaque
// pointers and the calls below the same functions (C linkage).
#ifdef __cplusplus
#include <platform/Foundation.h>

using CFTypeRef = const void*;
using CFStringRef = const NSString*;
using CFArrayRef = const NSArray*;
using CFMutableArrayRef = NSMutableArray*;
using CFDictionaryRef = const NSDictionary*;
using CFURLRef = const NSURL*;
using CFBooleanRef = const NSNumber*;
using CFAllocatorRef = const void*;
using CFIndex = long;
using CFHashCode = unsigned long;

inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
#else
#include <platform/ObjCTypes.h>

typedef const void* CFTypeRef;
typedef const struct NSString* CFStringRef;
typedef const struct NSArray* CFArrayRef;
typedef struct NSMutableArray* CFMutableArrayRef;
typedef const struct NSDictionary* CFDictionaryRef;
typedef const struct NSURL* CFURLRef;
typedef const struct NSNumber* CFBooleanRef;
typedef const void* CFAllocatorRef;
typedef long CFIndex;
typedef unsigned long CFHashCode;

#define kCFAllocatorDefault ((CFAllocatorRef)0)
#endif

VOSTREL_EXTERN_C_BEGIN

// ---------------------------------------------------------------------------
// Base

CFTypeRef CFRetain(CFTypeRef object) VOSTREL_NOEXCEPT;
void CFRelease(CFTypeRef object) VOSTREL_NOEXCEPT;
// The retain count; immortal objects (constant strings, the booleans) give
// a very large number, as the platform's do.
CFIndex CFGetRetainCount(CFTypeRef object) VOSTREL_NOEXCEPT;
Boolean CFEqual(CFTypeRef a, CFTypeRef b) VOSTREL_NOEXCEPT;
CFHashCode CFHash(CFTypeRef object) VOSTREL_NOEXCEPT;

// ---------------------------------------------------------------------------
// Booleans: two immortal objects, the same as NSNumber::numberWithBool.

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
Boolean CFBooleanGetValue(CFBooleanRef boolean) VOSTREL_NOEXCEPT;

// ---------------------------------------------------------------------------
// Arrays

typedef const void* (*CFArrayRetainCallBack)(CFAllocatorRef, const void*);
typedef void (*CFArrayReleaseCallBack)(CFAllocatorRef, const void*);
typedef CFStringRef (*CFArrayCopyDescriptionCallBack)(const void*);
typedef Boolean (*CFArrayEqualCallBack)(const void*, const void*);
typedef struct CFArrayCallBacks {
  CFIndex version;
  CFArrayRetainCallBack retain;
  CFArrayReleaseCallBack release;
  CFArrayCopyDescriptionCallBack copyDescription;
  CFArrayEqualCallBack equal;
} CFArrayCallBacks;
// Values are objects; the array retains them.
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks) VOSTREL_NOEXCEPT;
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks) VOSTREL_NOEXCEPT;
void CFArrayAppendValue(CFMutableArrayRef array, const void* value) VOSTREL_NOEXCEPT;
CFIndex CFArrayGetCount(CFArrayRef array) VOSTREL_NOEXCEPT;
// NULL, with a log line, for an index out of range.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) VOSTREL_NOEXCEPT;

// ---------------------------------------------------------------------------
// Dictionaries

typedef const void* (*CFDictionaryRetainCallBack)(CFAllocatorRef, const void*);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef, const void*);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void*);
typedef Boolean (*CFDictionaryEqualCallBack)(const void*, const void*);
typedef CFHashCode (*CFDictionaryHashCallBack)(const void*);
typedef struct CFDictionaryKeyCallBacks {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
  CFDictionaryHashCallBack hash;
} CFDictionaryKeyCallBacks;
typedef struct CFDictionaryValueCallBacks {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
} CFDictionaryValueCallBacks;
// Keys and values are objects; the dictionary retains them and compares
// keys with CFEqual (strings by their text).
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

// An immutable dictionary of numValues keys and values; a key given twice
// keeps its last value. NULL when a key or value is NULL.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) VOSTREL_NOEXCEPT;
// The value for the key (borrowed), or NULL.
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) VOSTREL_NOEXCEPT;
CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) VOSTREL_NOEXCEPT;

// ---------------------------------------------------------------------------
// Strings: made from and read as UTF-8, for a C caller (C++ has CFSTR and
// NSString).

typedef UInt32 CFStringEncoding;
VOSTREL_CONSTANT(CFStringEncoding, kCFStringEncodingUTF8, 0x08000100);

// A new string of the zero-terminated text; NULL for NULL, for an encoding
// other than UTF-8 (with a log line) or for bytes that are not UTF-8.
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* cStr,
                                      CFStringEncoding encoding) VOSTREL_NOEXCEPT;
// The text, zero-terminated, into a buffer of bufferSize bytes; false (and
// an empty buffer when it has room for the zero) when it does not fit, for
// NULL or for an encoding other than UTF-8.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) VOSTREL_NOEXCEPT;
// The immortal string of the zero-terminated UTF-8 text: the same object
// for the same text on every call, so CFSTR in a loop makes one string. NULL
// for NULL or bytes that are not UTF-8. In C, CFSTR("URL") calls it.
CFStringRef CFStringMakeConstantString(const char* cStr) VOSTREL_NOEXCEPT;
#ifndef __cplusplus
#define CFSTR(literal) CFStringMakeConstantString("" literal "")
#endif

// ---------------------------------------------------------------------------
// URLs (file URLs)

#ifdef __cplusplus
enum CFURLPathStyle : CFIndex { kCFURLPOSIXPathStyle = 0 };
#else
typedef CFIndex CFURLPathStyle;
enum { kCFURLPOSIXPathStyle = 0 };
#endif

// A file URL of the path bytes as written, made absolute against the
// current directory; a directory URL (its string ends in "/") when
// isDirectory is true. NULL for no bytes, or bytes that are not UTF-8 or
// hold a NUL (the platform would percent-encode such bytes; this one has no
// URL for them).
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8* buffer, CFIndex bufLen,
                                                 Boolean isDirectory) VOSTREL_NOEXCEPT;
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath, CFURLPathStyle pathStyle,
                                       Boolean isDirectory) VOSTREL_NOEXCEPT;
// The URL's string ("file:///tmp/a%20b"), borrowed: it lives as long as the
// URL.
CFStringRef CFURLGetString(CFURLRef url) VOSTREL_NOEXCEPT;
// The decoded POSIX path, without a trailing slash except for "/".
CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle pathStyle) VOSTREL_NOEXCEPT;
// The path as zero-terminated bytes; false when it does not fit in maxBufLen.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer,
                                         CFIndex maxBufLen) VOSTREL_NOEXCEPT;
Boolean CFURLHasDirectoryPath(CFURLRef url) VOSTREL_NOEXCEPT;

VOSTREL_EXTERN_C_END
