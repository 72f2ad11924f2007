// NSApplicationLoad: brings the toolkit up on the platform's UI thread (GTK 3
// on X11) and says whether windows can be shown. What the platform's function
// also does for a program without an application object (the shared
// application, a menu bar, a Dock icon) has no counterpart here.
#include <platform/AppKit.h>

#include "UIThread.h"

BOOL NSApplicationLoad() {
  try {
    return vostrel::ui::ensureToolkit() ? YES : NO;
  } catch (...) {
    // The UI thread could not be started, or the process is exiting and the
    // thread takes no more work; no exception may reach the VM.
    return NO;
  }
}
