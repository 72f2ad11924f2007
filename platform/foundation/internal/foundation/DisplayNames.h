// Where NSFileManager's displayNameAtPath: gets its names.
//
// Foundation knows files, not bundles: on its own it names an item by its
// file name. Launch Services, which reads bundles, installs the source that
// knows localized names and hides ".app" (it does so when the platform
// library is loaded), so the names the user sees come from the bundle
// registry without Foundation knowing it.
//
// Internal to the platform: the components that may use it link
// vostrel-foundation-internal.
#pragma once

#include <platform/Foundation.h>

#include <string_view>

namespace vostrel {

// The display name of a path that is neither nil nor empty, autoreleased.
using DisplayNameSource = NSString* (*)(NSString* path);

// Installs the source (nullptr: the file name) for every later call.
void setDisplayNameSource(DisplayNameSource source);

// What displayNameAtPath: keeps within the calling thread's current pool:
// the name kept for `path`, or nil; and keeping `name` (an object of that
// pool) as path's name, for a caller that found it as the source would, so
// that the pool's later questions about the path are answered from it.
// keepDisplayName answers the name kept for the path: one kept before
// stays. With no pool nothing is kept (and `name` is answered).
NSString* keptDisplayName(std::string_view path);
NSString* keepDisplayName(std::string_view path, NSString* name);

}  // namespace vostrel
