// The toolkit as AppKit's window calls see it: the module (ToolkitModule.h)
// loaded on the first call that needs a window, never when the library is.
//
// Without DISPLAY (unset or empty) no window can be shown (the toolkit only
// speaks X11), so nothing is loaded and the answer is NoDisplay, each time
// until a DISPLAY is there. Otherwise the first such call opens the module
// beside libvostrel-platform.so (with dlopen, for the rest of the process)
// and from then on each call asks it. A module that cannot be opened, or that
// lacks the table, is remembered: every window call then answers NoModule
// and logs why, as "<caller>: no window can be shown, the toolkit module
// cannot be loaded: <reason>".
//
// Private to AppKit.
#pragma once

#include "ToolkitModule.h"

#include <foundation/Seam.h>

#include <memory>
#include <string>

namespace vostrel::toolkit {

struct Toolkit {
  State state = State::NoDisplay;
  const Calls* calls = nullptr;  // set when state is Up
};

// Brings the toolkit up for a window call of `caller` (the name its log line
// starts with). Any thread.
Toolkit bringUp(const char* caller);

// The module's table when the module is in the process already (loaded here
// or by anyone else), else nullptr; never loads it.
const Calls* loaded();

// Whether the calling thread is the UI thread: false while the module is not
// loaded, since the UI thread is the module's.
bool onUIThread();

// Where the module is, as a seam (foundation/Seam.h), so that a test can make
// the load fail the way a broken installation does.
class ModuleCalls {
 public:
  virtual ~ModuleCalls() = default;
  // The module's file: libvostrel-appkit-gtk.so in the folder of
  // libvostrel-platform.so (links resolved), in the build as when installed.
  virtual std::string path();
};

std::shared_ptr<ModuleCalls> moduleCalls();
std::shared_ptr<ModuleCalls> setModuleCalls(std::shared_ptr<ModuleCalls> calls);
using ScopedModuleCalls = ScopedCalls<ModuleCalls, setModuleCalls>;

}  // namespace vostrel::toolkit
