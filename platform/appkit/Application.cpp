// NSApplication: the shared application object and its attention requests.
// A request brings the toolkit up first (Toolkit.h): the urgency hint it
// sets lives on the X server, and the toolkit module makes it (Attention.cpp).
//
// Left out: NSApplication's run loop, events, windows list and delegate.
#include <platform/AppKit.h>

#include "Toolkit.h"

namespace toolkit = vostrel::toolkit;

NSApplication* NSApplication::sharedApplication() {
  static NSApplication* const shared = [] {
    auto* app = new NSApplication();
    app->makeImmortal();
    return app;
  }();
  return shared;
}

// Both types set the one hint X11 has (Attention.cpp).
NSInteger NSApplication::requestUserAttention(NSRequestUserAttentionType) {
  // No display: nothing is shown, and the next request tries again.
  toolkit::Toolkit gtk = toolkit::bringUp("NSApplication");
  return gtk.calls != nullptr ? gtk.calls->requestAttention() : 0;
}

void NSApplication::cancelUserAttentionRequest(NSInteger number) {
  // Request numbers come from the module only: without it there is none.
  if (number <= 0) return;
  if (const toolkit::Calls* gtk = toolkit::loaded()) gtk->cancelAttention(number);
}
