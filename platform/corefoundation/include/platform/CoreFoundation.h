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
// dictionaries, CFString calls, CFNumber, CFData, URLs of schemes other than
// file. File references (FSRef) and the URL calls on them are in Files.h.
#pragma once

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


// ---------------------------------------------------------------------------
// Base

CFTypeRef CFRetain(CFTypeRef object) noexcept;
void CFRelease(CFTypeRef object) noexcept;
// The retain count; immortal objects (constant strings, the booleans) give
// a very large number, as the platform's do.
CFIndex CFGetRetainCount(CFTypeRef object) noexcept;
Boolean CFEqual(CFTypeRef a, CFTypeRef b) noexcept;
CFHashCode CFHash(CFTypeRef object) noexcept;

// ---------------------------------------------------------------------------
// Booleans: two immortal objects, the same as NSNumber::numberWithBool.

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
Boolean CFBooleanGetValue(CFBooleanRef boolean) noexcept;

// ---------------------------------------------------------------------------
// Arrays

using CFArrayRetainCallBack = const void* (*)(CFAllocatorRef, const void*);
using CFArrayReleaseCallBack = void (*)(CFAllocatorRef, const void*);
using CFArrayCopyDescriptionCallBack = CFStringRef (*)(const void*);
using CFArrayEqualCallBack = Boolean (*)(const void*, const void*);
struct CFArrayCallBacks {
  CFIndex version;
  CFArrayRetainCallBack retain;
  CFArrayReleaseCallBack release;
  CFArrayCopyDescriptionCallBack copyDescription;
  CFArrayEqualCallBack equal;
};
// Values are objects; the array retains them.
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks) noexcept;
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks) noexcept;
void CFArrayAppendValue(CFMutableArrayRef array, const void* value) noexcept;
CFIndex CFArrayGetCount(CFArrayRef array) noexcept;
// NULL, with a log line, for an index out of range.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) noexcept;

// ---------------------------------------------------------------------------
// Dictionaries

using CFDictionaryRetainCallBack = const void* (*)(CFAllocatorRef, const void*);
using CFDictionaryReleaseCallBack = void (*)(CFAllocatorRef, const void*);
using CFDictionaryCopyDescriptionCallBack = CFStringRef (*)(const void*);
using CFDictionaryEqualCallBack = Boolean (*)(const void*, const void*);
using CFDictionaryHashCallBack = CFHashCode (*)(const void*);
struct CFDictionaryKeyCallBacks {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
  CFDictionaryHashCallBack hash;
};
struct CFDictionaryValueCallBacks {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
};
// Keys and values are objects; the dictionary retains them and compares
// keys with CFEqual (strings by their text).
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

// An immutable dictionary of numValues keys and values; a key given twice
// keeps its last value. NULL when a key or value is NULL.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) noexcept;
// The value for the key (borrowed), or NULL.
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) noexcept;
CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) noexcept;

// ---------------------------------------------------------------------------
// URLs (file URLs)

enum CFURLPathStyle : CFIndex { kCFURLPOSIXPathStyle = 0 };

// A file URL of the path bytes as written, made absolute against the
// current directory; a directory URL (its string ends in "/") when
// isDirectory is true. NULL for no bytes, or bytes that are not UTF-8 or
// hold a NUL (the platform would percent-encode such bytes; this one has no
// URL for them).
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8* buffer, CFIndex bufLen,
                                                 Boolean isDirectory) noexcept;
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath, CFURLPathStyle pathStyle,
                                       Boolean isDirectory) noexcept;
// The URL's string ("file:///tmp/a%20b"), borrowed: it lives as long as the
// URL.
CFStringRef CFURLGetString(CFURLRef url) noexcept;
// The decoded POSIX path, without a trailing slash except for "/".
CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle pathStyle) noexcept;
// The path as zero-terminated bytes; false when it does not fit in maxBufLen.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer,
                                         CFIndex maxBufLen) noexcept;
Boolean CFURLHasDirectoryPath(CFURLRef url) noexcept;
