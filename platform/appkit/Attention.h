// NSApplication's attention requests on the X server (Attention.cpp), part of
// the toolkit module. UI thread only, with the toolkit up.
//
// Private to the toolkit module.
#pragma once

#include <platform/ObjCTypes.h>

namespace vostrel::attention {

// Marks the process's top-level windows; the request's number, or 0 when
// nothing was marked (no such window, or the application is active).
NSInteger request();
// Ends a request unless another still holds its windows; unknown numbers
// are ignored.
void cancel(NSInteger number);

}  // namespace vostrel::attention
