// The platform's UI thread and the toolkit's start (see UIThread.h), in the
// toolkit module. Posted work goes into one queue that a GSource of our own
// drains on GLib's default main context; GTK is initialised there with
// gtk_init_check, again at each request until it succeeds. The thread runs
// the module's code to the end of the process: AppKit opens the module never
// to be unloaded (Toolkit.cpp), and with it the platform library it links.
//
// At process exit the thread is parked, not joined: libX11 frees its global
// lock in a library destructor, and an Xlib call made by GDK after that
// crashes, so an exit handler stops the UI thread between two pieces of work
// before the destructors run.
//
// Left out: stopping the thread otherwise (it lives as long as the process),
// GTK's command-line options (none are passed), and any backend but X11.
#include "UIThread.h"

#include <platform/Foundation.h>

#include <gtk/gtk.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace vostrel::ui {
namespace {

thread_local bool onUIThread = false;

// Set once GTK has come up; read without a lock by every later request.
std::atomic<bool> toolkitUp{false};

// How long exit waits for the UI thread to finish the piece of work it is in.
constexpr std::chrono::milliseconds parkWait{500};

// Everything the UI thread shares with its callers. Made once and never
// destroyed, so that no destructor at process exit pulls the queue or the
// source from under a thread that is still running.
struct UIThread {
  std::mutex lock;
  std::deque<std::function<void()>> queue;
  bool exiting = false;  // The process is exiting: no more work is taken.
  bool parked = false;   // The UI thread has stopped for good.
  std::condition_variable parkedChanged;
  GMainContext* context = nullptr;
  GSource* source = nullptr;
};

std::atomic<UIThread*> started{nullptr};

struct WorkSource {
  GSource base;
  UIThread* thread;
};

void logLine(const char* what, const char* detail) {
  NSLog(CFSTR("UI thread: %s%s%s"), what, detail ? ": " : "", detail ? detail : "");
}

bool hasWork(GSource* source) {
  UIThread* thread = reinterpret_cast<WorkSource*>(source)->thread;
  std::lock_guard<std::mutex> hold(thread->lock);
  return thread->exiting || !thread->queue.empty();
}

gboolean prepareWork(GSource* source, gint* timeout) {
  *timeout = -1;
  return hasWork(source);
}

gboolean checkWork(GSource* source) { return hasWork(source); }

void runGuarded(std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    logLine("posted work threw", e.what());
  } catch (...) {
    logLine("posted work threw", "an exception of unknown type");
  }
}

// Called with the lock held once the process is exiting: says so to the
// exiting thread and never comes back, so GTK and Xlib are not entered again.
[[noreturn]] void park(UIThread* thread, std::unique_lock<std::mutex>& hold) {
  thread->parked = true;
  thread->parkedChanged.notify_all();
  hold.unlock();
  for (;;) pause();  // Every signal that could end a pause is blocked here.
}

// Runs the pieces that were queued when the dispatch began; those posted
// meanwhile wait for the next iteration, so GTK's own events and redraws keep
// their turn. One piece at a time leaves the lock free for posters, and lets a
// nested main loop inside a piece (the source may recurse) take the next ones.
gboolean dispatchWork(GSource* source, GSourceFunc, gpointer) {
  UIThread* thread = reinterpret_cast<WorkSource*>(source)->thread;
  std::size_t pending;
  {
    std::unique_lock<std::mutex> hold(thread->lock);
    if (thread->exiting) park(thread, hold);
    pending = thread->queue.size();
  }
  while (pending-- > 0) {
    std::function<void()> work;
    {
      std::unique_lock<std::mutex> hold(thread->lock);
      if (thread->exiting) park(thread, hold);
      if (thread->queue.empty()) break;
      work = std::move(thread->queue.front());
      thread->queue.pop_front();
    }
    runGuarded(work);
  }
  return G_SOURCE_CONTINUE;
}

GSourceFuncs workSourceFuncs = {prepareWork, checkWork, dispatchWork, nullptr, nullptr, nullptr};

// Exit handler: stops the UI thread before the libraries' destructors run.
// Work still queued is dropped, so a call() waiting for it (or made from a
// later exit handler) throws std::future_error instead of waiting forever.
void parkForExit() {
  UIThread* thread = started.load(std::memory_order_acquire);
  if (thread == nullptr) return;
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock<std::mutex> hold(thread->lock);
    thread->exiting = true;
    dropped.swap(thread->queue);
    // Exit on the UI thread itself: nothing else will run there.
    if (!onUIThread) {
      g_main_context_wakeup(thread->context);
      // A piece of work that does not end in time is left running.
      thread->parkedChanged.wait_for(hold, parkWait, [thread] { return thread->parked; });
    }
  }
}

void runLoop(UIThread* thread) {
  onUIThread = true;
  pthread_setname_np(pthread_self(), "vostrel-ui");
  if (!g_main_context_acquire(thread->context))
    logLine("another thread runs GLib's default main context; waiting for it", nullptr);
  GMainLoop* loop = g_main_loop_new(thread->context, FALSE);
  g_main_loop_run(loop);  // Never quits.
}

UIThread* startUIThread() {
  auto* thread = new UIThread;
  thread->context = g_main_context_default();
  thread->source = g_source_new(&workSourceFuncs, sizeof(WorkSource));
  reinterpret_cast<WorkSource*>(thread->source)->thread = thread;
  g_source_set_name(thread->source, "vostrel posted work");
  g_source_set_priority(thread->source, G_PRIORITY_DEFAULT);
  g_source_set_can_recurse(thread->source, TRUE);
  g_source_attach(thread->source, thread->context);

  // The new thread inherits the signal mask in force here: every signal that
  // is sent to the process rather than raised by a fault is blocked, so the
  // host's threads (the VM's signal dispatcher, a sigwait loop) receive them.
  sigset_t blocked, previous;
  sigfillset(&blocked);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
    sigdelset(&blocked, fault);
  pthread_sigmask(SIG_SETMASK, &blocked, &previous);
  try {
    std::thread(runLoop, thread).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    g_source_destroy(thread->source);
    g_source_unref(thread->source);
    delete thread;
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  started.store(thread, std::memory_order_release);
  std::atexit(parkForExit);
  return thread;
}

UIThread& uiThread() {
  // A failed start throws out of the initialiser and is tried again next time.
  static UIThread* const thread = startUIThread();
  return *thread;
}

// Puts one signal's disposition back as it was when the guard was made.
class KeepDisposition {
 public:
  explicit KeepDisposition(int signal) : signal_(signal) {
    saved_ = sigaction(signal_, nullptr, &action_) == 0;
  }
  ~KeepDisposition() {
    if (saved_) sigaction(signal_, &action_, nullptr);
  }
  KeepDisposition(const KeepDisposition&) = delete;
  KeepDisposition& operator=(const KeepDisposition&) = delete;

 private:
  int signal_;
  struct sigaction action_ {};
  bool saved_;
};

// One attempt to bring GTK up; UI thread only.
//
// gtk_init_check after a failed attempt is undefined according to GTK's
// documentation; GTK 3.24 in fact skips the argument parsing it has done and
// only tries to open the default display again, reading DISPLAY anew, and a
// display opened then gets GTK's full setup. The platform's tests hold it to
// that (a failure without a display, then success in the same process).
bool attemptToolkit() {
  static bool configured = false;
  if (!configured) {
    configured = true;
    // X11 only: windows live on DISPLAY, and without it there are none, even
    // where a Wayland compositor would accept a connection.
    gdk_set_allowed_backends("x11");
    // The C locale belongs to the host.
    gtk_disable_setlocale();
    if (g_get_prgname() == nullptr) g_set_prgname(program_invocation_short_name);
  }
  {
    // GTK's argument parsing (its first run only) sets SIGPIPE to SIG_IGN.
    KeepDisposition hostSigpipe(SIGPIPE);
    if (!gtk_parse_args(nullptr, nullptr)) return false;
  }
  KeepDisposition hostSigpipe(SIGPIPE);
  return gtk_init_check(nullptr, nullptr);
}

bool bringUpToolkit() {
  if (toolkitUp.load(std::memory_order_acquire)) return true;
  if (!attemptToolkit()) return false;
  toolkitUp.store(true, std::memory_order_release);
  return true;
}

}  // namespace

void post(std::function<void()> work) {
  UIThread& thread = uiThread();
  bool queued = false;
  {
    std::lock_guard<std::mutex> hold(thread.lock);
    if (!thread.exiting) {
      thread.queue.push_back(std::move(work));
      queued = true;
    }
  }
  // While the process exits the work is dropped, here, outside the lock.
  if (queued) g_main_context_wakeup(thread.context);
}

bool isUIThread() { return onUIThread; }

bool ensureToolkit() {
  if (toolkitUp.load(std::memory_order_acquire)) return true;
  return call<bool>(bringUpToolkit);
}

}  // namespace vostrel::ui
