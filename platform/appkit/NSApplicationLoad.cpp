// NSApplicationLoad: brings the toolkit up (GTK 3 on X11, on the toolkit
// module's UI thread; the module is loaded by the first call that needs it,
// see Toolkit.h) and says whether windows can be shown. What the platform's
// function also does for a program without an application object (the shared
// application, a menu bar, a Dock icon) has no counterpart here.
#include <platform/AppKit.h>

#include "Toolkit.h"

BOOL NSApplicationLoad() {
  // No display, a UI thread that cannot start or takes no more work (the
  // process exits), a module that cannot be loaded: no windows.
  return vostrel::toolkit::bringUp("NSApplicationLoad").state == vostrel::toolkit::State::Up ? YES : NO;
}
