// The platform's UI thread: the one thread on which every GTK call of the
// platform is made. GTK 3 wants all its calls on one thread, and the library's
// callers (JNI threads of the VM) are many, so the platform keeps a thread of
// its own, started on first use, that runs GLib's default main context for the
// rest of the process. It is detached and never joined: the VM may exit while
// it runs, and nothing it owns is destroyed at exit. An exit handler parks it
// between two pieces of work (waiting up to half a second for the current
// one), because GTK must not enter Xlib once libX11's destructor has run; from
// then on posted work is dropped and call() throws std::future_error.
//
// The thread owns GLib's global default main context, because GDK attaches its
// X11 event source there. A host that runs that context itself (its own
// gtk_main) is not supported: the UI thread would wait for it forever.
//
// Part of the toolkit module (ToolkitModule.h); AppKit reaches it through
// the module's table only. Not part of any public header.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <utility>

namespace vostrel::ui {

// Queues `work` to run on the UI thread and returns at once, also when the UI
// thread is busy and also from the UI thread itself (the work then runs after
// the current piece of work, never inside post). Work runs in the order it was
// posted. An exception that escapes `work` is logged on standard error and
// dropped: it never reaches GLib or the thread that posted.
void post(std::function<void()> work);

// True on the UI thread only; never starts it.
bool isUIThread();

// Runs `work` on the UI thread, waits for it and gives its result; an exception
// thrown by `work` is thrown again here. On the UI thread itself `work` runs
// inline, so that code reached from a GTK callback may call it too. The UI
// thread never waits for another thread, so `work` must not either.
template <class T>
T call(std::function<T()> work) {
  if (isUIThread()) return work();
  // The posted closure alone owns the task: it outlives the moment the
  // waiting caller wakes up and returns, and work dropped unrun (at exit)
  // breaks the promise, so the caller is not left waiting.
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
  std::future<T> result = task->get_future();
  post([task = std::move(task)] { (*task)(); });
  return result.get();
}

// Brings GTK up on the UI thread (X11 only, through gtk_init_check). True once
// it has succeeded, and from then on answered from an atomic flag with no round
// trip to the UI thread. While it fails (no DISPLAY, a display that cannot be
// opened) each call tries again. Safe to call from any thread at once.
//
// The attempt leaves the host's process state as it was: GTK does not set the
// C locale (gtk_disable_setlocale), and the SIGPIPE disposition that GTK's
// argument parsing replaces with SIG_IGN is put back at once. The UI thread
// blocks every asynchronous signal, SIGPIPE included, so a write to a closed
// connection made by GTK or Xlib gives EPIPE there whatever the disposition.
bool ensureToolkit();

}  // namespace vostrel::ui
