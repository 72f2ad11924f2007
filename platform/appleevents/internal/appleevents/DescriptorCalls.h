// The descriptor calls of the Apple Event Manager that a test makes fail
// the way the real ones can (an attachment to an event that runs out of
// memory, a disposal that reports an error), as one replaceable set: the
// seam of foundation/Seam.h.
//
// AEPutParamDesc and AEDisposeDesc ask the slot first: with no set
// installed they make the real call themselves (one relaxed load more than
// the call), with one they call the installed set's method. A caller, the
// login item module say, keeps calling the C functions by name. Calls the
// component makes inside itself do not go through the set.
//
// Internal to the platform: tests link vostrel-appleevents-internal.
// Left out: the other descriptor calls; a set grows a method when a test
// needs that call to fail.
#pragma once

#include <platform/AppleEvents.h>

#include <foundation/Seam.h>

#include <memory>

namespace vostrel::ae {

// The default methods are the real calls; a test derives, overrides what it
// makes fail and forwards the rest here.
class DescriptorCalls {
 public:
  virtual ~DescriptorCalls();
  virtual OSErr putParamDesc(AppleEvent* event, AEKeyword keyword, const AEDesc* desc);
  virtual OSErr disposeDesc(AEDesc* desc);
};

// Installs calls (nullptr: the real ones) and returns the ones in place.
std::shared_ptr<DescriptorCalls> setDescriptorCalls(std::shared_ptr<DescriptorCalls> calls);
std::shared_ptr<DescriptorCalls> descriptorCalls();
using ScopedDescriptorCalls = ScopedCalls<DescriptorCalls, &setDescriptorCalls>;

}  // namespace vostrel::ae
