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

namespace vostrel {

// The display name of a path that is neither nil nor empty, autoreleased.
using DisplayNameSource = NSString* (*)(NSString* path);

// Installs the source (nullptr: the file name) for every later call.
void setDisplayNameSource(DisplayNameSource source);

}  // namespace vostrel
