// Core Foundation: its types are Foundation's objects (toll-free bridging),
// so a CFArrayRef handed out by one library is an NSArray to another.
// Left out for now: every Core Foundation call but CFRelease.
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

inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

inline constexpr OSErr paramErr = -50;

// The objects all derive from NSObject by single inheritance, so a pointer
// that came from these types converts back soundly.
inline void CFRelease(CFTypeRef object) {
  if (object) const_cast<NSObject*>(static_cast<const NSObject*>(object))->release();
}
