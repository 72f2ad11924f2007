// The boundary between AppKit (in libvostrel-platform.so) and its toolkit
// module, libvostrel-appkit-gtk.so: the UI thread with GTK 3 on it, the open
// panel's dialog and the attention requests through Xlib. The module is
// loaded on the first call that needs a window (Toolkit.h), so that a host
// that never shows one never maps GTK and the libraries it brings.
//
// The module exports one object with C linkage, the table below, under a
// name that carries the table's version: a module of another version has no
// such symbol and is refused like a missing one. Both sides are built from
// these headers in one build, so the table's functions take the panel's
// plain C++ values (OpenPanel.h) as they are. No exception crosses the
// table: each function gives its answer or its failure value.
//
// Private to AppKit and its module.
#pragma once

#include "OpenPanel.h"

#include <platform/ObjCTypes.h>

#include <memory>

namespace vostrel::toolkit {

// Whether windows can be shown, as the toolkit's start answers it.
enum class State {
  Up,          // GTK is up on the UI thread
  NoDisplay,   // no DISPLAY, or one that does not open: the next call tries again
  NoUIThread,  // the UI thread cannot start, or takes no more work (the process exits)
  NoModule,    // the module cannot be loaded (never answered by the module itself)
};

struct Calls {
  // Brings GTK up on the UI thread (UIThread.h's ensureToolkit). Any thread.
  State (*load)() noexcept;
  // Whether the calling thread is the UI thread.
  bool (*onUIThread)() noexcept;

  // The open panel's dialog (OpenPanel.h), with the toolkit up. Each is
  // posted to the UI thread and returns at once. A dialog that cannot be
  // posted answers Cancel to its session, so that the run does not wait.
  void (*showPanel)(std::shared_ptr<panel::Session> session, panel::Setup setup, panel::Listing listing) noexcept;
  void (*applyListing)(std::shared_ptr<panel::Session> session, panel::Listing listing) noexcept;
  void (*closePanel)(std::shared_ptr<panel::Session> session) noexcept;

  // NSApplication's attention requests (Attention.h), made on the UI thread
  // with the toolkit up; 0 when the UI thread takes no more work.
  NSInteger (*requestAttention)() noexcept;
  // Brings the toolkit up first when it is not, as a request does.
  void (*cancelAttention)(NSInteger number) noexcept;
};

}  // namespace vostrel::toolkit

#define VOSTREL_APPKIT_GTK_CALLS "vostrel_appkit_gtk_calls_1"
extern "C" const vostrel::toolkit::Calls vostrel_appkit_gtk_calls_1;
