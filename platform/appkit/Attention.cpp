// NSApplication's attention requests, in the toolkit module: they set the
// urgency hint (XUrgencyHint in WM_HINTS) of the process's top-level X11
// windows, as a window manager or a task bar shows it.
//
// The process's windows are found on the X server, not in GTK: the Java VM's
// AWT draws its frames through a connection of its own. A top-level window
// is a child of the root (or, under a reparenting window manager, the client
// window inside its frame) that carries _NET_WM_PID with this process's id
// and, when it says, WM_CLIENT_MACHINE with this host's name, as AWT and GDK
// both set them; override-redirect windows (menus, tooltips) and withdrawn
// ones are not. Every Xlib call goes through GDK's connection on the
// platform's UI thread, inside GDK's error trap, because a window of another
// connection can go away at any moment. For GDK's own windows the hint goes
// through GDK, so that GDK does not write it back.
//
// A request ends when the application is activated: one of its windows gets
// the input focus, seen as a FocusIn event (selected on the foreign windows,
// which GDK's event filter hands us before GDK drops them; for GDK's own
// windows, the X Input extension's focus event GDK selects). The platform's
// informational request bounces once and its critical one until then; X11
// has one hint, which both set and activation clears.
//
// Left out: the Dock's bounce, badge and menu.
#include "Attention.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// UI thread only.
struct Requests {
  NSInteger next = 1;
  std::map<NSInteger, std::vector<Window>> windows;  // request -> the windows it marked
  std::map<Window, std::set<NSInteger>> holders;     // marked window -> its requests
  bool filtering = false;
};

Requests& requests() {
  static Requests* const r = new Requests;
  return *r;
}

// The 32-bit items of a property, or nothing when it is missing or of
// another kind.
std::vector<unsigned long> cardinals(Display* dpy, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(dpy, w, property, 0, 16, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      actual == type && format == 32 && data) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::optional<std::string> text(Display* dpy, Window w, Atom property) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> out;
  if (XGetWindowProperty(dpy, w, property, 0, 256, False, AnyPropertyType, &actual, &format, &count, &after,
                         &data) == Success &&
      actual != None && format == 8 && data)
    out.emplace(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  return out;
}

std::vector<Window> children(Display* dpy, Window w) {
  Window root = None, parent = None, *list = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(dpy, w, &root, &parent, &list, &count) && list) out.assign(list, list + count);
  if (list) XFree(list);
  return out;
}

Window parentOf(Display* dpy, Window w) {
  Window root = None, parent = None, *list = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &list, &count)) return None;
  if (list) XFree(list);
  return parent;
}

// The top-level windows of this process on the display.
std::vector<Window> processWindows(Display* dpy) {
  const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
  const Atom stateAtom = XInternAtom(dpy, "WM_STATE", False);
  const Atom machineAtom = XA_WM_CLIENT_MACHINE;
  char host[HOST_NAME_MAX + 1] = {};
  gethostname(host, sizeof host - 1);
  const auto pid = static_cast<unsigned long>(getpid());

  std::vector<Window> out;
  // A window with a process id is a client's top level; one without may be
  // a window manager's frame around one, so its children are looked at.
  auto visit = [&](auto& self, Window w, int depth) -> void {
    auto pids = cardinals(dpy, w, pidAtom, XA_CARDINAL);
    if (pids.empty()) {
      if (depth < 2)
        for (Window c : children(dpy, w)) self(self, c, depth + 1);
      return;
    }
    if (pids.front() != pid) return;
    if (auto machine = text(dpy, w, machineAtom); machine && *machine != host) return;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(dpy, w, &attributes) || attributes.override_redirect) return;
    if (attributes.map_state != IsViewable) {
      auto state = cardinals(dpy, w, stateAtom, stateAtom);
      if (state.empty() || state.front() != IconicState) return;
    }
    out.push_back(w);
  };
  for (Window w : children(dpy, DefaultRootWindow(dpy))) visit(visit, w, 0);
  return out;
}

// Whether the input focus is in one of the windows (or below one).
bool holdsFocus(Display* dpy, const std::vector<Window>& windows) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  const Window root = DefaultRootWindow(dpy);
  for (int depth = 0; focus != None && focus != PointerRoot && focus != root && depth < 64; ++depth) {
    for (Window w : windows)
      if (w == focus) return true;
    focus = parentOf(dpy, focus);
  }
  return false;
}

void setUrgency(GdkDisplay* display, Window w, bool urgent) {
  if (GdkWindow* own = gdk_x11_window_lookup_for_display(display, w)) {
    gdk_window_set_urgency_hint(own, urgent ? TRUE : FALSE);
    return;
  }
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  XWMHints hints{};
  if (XWMHints* kept = XGetWMHints(dpy, w)) {
    hints = *kept;
    XFree(kept);
  }
  if (urgent) {
    hints.flags |= XUrgencyHint;
  } else {
    hints.flags &= ~XUrgencyHint;
  }
  XSetWMHints(dpy, w, &hints);
  // Activation is seen through the window's focus events; its end through
  // DestroyNotify. GDK's own windows select these already, and their mask
  // must not be replaced.
  XSelectInput(dpy, w, urgent ? FocusChangeMask | StructureNotifyMask : NoEventMask);
}

// Ends every request: the application was activated.
void endAll(GdkDisplay* display) {
  Requests& r = requests();
  gdk_x11_display_error_trap_push(display);
  for (const auto& [w, holders] : r.holders) setUrgency(display, w, false);
  XFlush(GDK_DISPLAY_XDISPLAY(display));
  gdk_x11_display_error_trap_pop_ignored(display);
  r.holders.clear();
  r.windows.clear();
}

// The window an event says the input focus came into, or None.
Window focusedWindow(const XEvent* e) {
  if (e->type == FocusIn && e->xfocus.detail != NotifyPointer) return e->xfocus.window;
  // GDK takes its own windows' focus events through the X Input extension.
  static const int inputOpcode = [dpy = e->xany.display] {
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) ? opcode : -1;
  }();
  if (e->type == GenericEvent && e->xcookie.extension == inputOpcode && e->xcookie.evtype == XI_FocusIn &&
      e->xcookie.data) {
    const auto* focus = static_cast<const XIFocusInEvent*>(e->xcookie.data);
    if (focus->detail != NotifyPointer) return focus->event;
  }
  return None;
}

GdkFilterReturn watchActivation(GdkXEvent* native, GdkEvent*, gpointer) {
  const auto* e = static_cast<const XEvent*>(native);
  Requests& r = requests();
  if (r.holders.empty()) return GDK_FILTER_CONTINUE;
  if (const Window focused = focusedWindow(e); focused != None && r.holders.count(focused)) {
    endAll(gdk_display_get_default());
  } else if (e->type == DestroyNotify) {
    const auto it = r.holders.find(e->xdestroywindow.window);
    if (it != r.holders.end()) {
      for (NSInteger n : it->second) {
        auto& marked = r.windows[n];
        marked.erase(std::remove(marked.begin(), marked.end(), it->first), marked.end());
      }
      r.holders.erase(it);
    }
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

namespace vostrel::attention {

NSInteger request() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return 0;
  Requests& r = requests();
  if (!r.filtering) {
    gdk_window_add_filter(nullptr, watchActivation, nullptr);
    r.filtering = true;
  }
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  gdk_x11_display_error_trap_push(display);
  std::vector<Window> windows = processWindows(dpy);
  NSInteger number = 0;
  if (!windows.empty() && !holdsFocus(dpy, windows)) {
    number = r.next++;
    for (Window w : windows) {
      setUrgency(display, w, true);
      r.holders[w].insert(number);
    }
    r.windows[number] = std::move(windows);
  }
  // Done on the server when the request returns, so that whoever looks at
  // the windows next sees the hint.
  XSync(dpy, False);
  gdk_x11_display_error_trap_pop_ignored(display);
  return number;
}

void cancel(NSInteger number) {
  GdkDisplay* display = gdk_display_get_default();
  Requests& r = requests();
  const auto it = r.windows.find(number);
  if (display == nullptr || it == r.windows.end()) return;
  gdk_x11_display_error_trap_push(display);
  for (Window w : it->second) {
    auto holder = r.holders.find(w);
    if (holder == r.holders.end()) continue;
    holder->second.erase(number);
    if (holder->second.empty()) {
      setUrgency(display, w, false);
      r.holders.erase(holder);
    }
  }
  XSync(GDK_DISPLAY_XDISPLAY(display), False);
  gdk_x11_display_error_trap_pop_ignored(display);
  r.windows.erase(it);
}

}  // namespace vostrel::attention
