// NSApplication's attention requests under a real X server (run by
// `xvfb-run -a`; there is no window manager): which windows get the urgency
// hint, that their other hints stay, that activating the application (the
// input focus entering one of its windows) clears it, that a request made
// while active shows nothing, and cancelling. The test's windows come from a
// connection of its own, as the Java VM's AWT windows do; one window is
// GTK's, made on the platform's UI thread. Every wait is on an X event,
// never on a time.
//
// Tests an internal piece: the UI thread (../UIThread.h).
#include <platform/AppKit.h>

#include "../UIThread.h"

// Before Xlib's headers, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace ui = vostrel::ui;

namespace {

std::string hostName() {
  char host[HOST_NAME_MAX + 1] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

class Attention : public ::testing::Test {
 protected:
  struct Kind {
    unsigned long pid = static_cast<unsigned long>(getpid());
    std::string machine = hostName();
    bool overrideRedirect = false;
    bool mapped = true;
    bool iconic = false;  // unmapped, WM_STATE says IconicState
  };

  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run this test under xvfb-run -a";
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    root = DefaultRootWindow(dpy);
    wmHints = XInternAtom(dpy, "WM_HINTS", False);
    focus(root);
  }
  void TearDown() override {
    for (Window w : made) XDestroyWindow(dpy, w);
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }

  Window make(const Kind& kind) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = kind.overrideRedirect;
    attributes.event_mask = PropertyChangeMask | FocusChangeMask;
    Window w = XCreateWindow(dpy, root, 10, 10, 100, 60, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWEventMask, &attributes);
    const unsigned long pid = kind.pid;
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XChangeProperty(dpy, w, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kind.machine.data()), int(kind.machine.size()));
    XWMHints hints{};
    hints.flags = InputHint | StateHint;
    hints.input = True;
    hints.initial_state = NormalState;
    XSetWMHints(dpy, w, &hints);
    if (kind.iconic) {
      const Atom state = XInternAtom(dpy, "WM_STATE", False);
      const unsigned long value[2] = {IconicState, None};
      XChangeProperty(dpy, w, state, state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(value), 2);
    }
    if (kind.mapped) XMapWindow(dpy, w);
    XSync(dpy, False);
    made.push_back(w);
    return w;
  }

  bool urgent(Window w) {
    XWMHints* h = XGetWMHints(dpy, w);
    if (!h) return false;
    const bool on = h->flags & XUrgencyHint;
    XFree(h);
    return on;
  }

  // Reads events until WM_HINTS of the window changed and `done` holds.
  void waitForHints(Window w, const std::function<bool()>& done) {
    while (!done()) {
      XEvent e;
      XWindowEvent(dpy, w, PropertyChangeMask, &e);
      (void)e;
    }
  }

  void focus(Window w) {
    XSetInputFocus(dpy, w, RevertToPointerRoot, CurrentTime);
    XSync(dpy, False);
  }

  NSInteger request(NSRequestUserAttentionType type) {
    return NSApplication::sharedApplication()->requestUserAttention(type);
  }

  Display* dpy = nullptr;
  Window root = None;
  Atom wmHints = None;
  std::vector<Window> made;
};

}  // namespace

TEST_F(Attention, TheProcessTopLevelWindowsGetTheHintUntilActivated) {
  Window ours = make({});
  Window iconic = make({.mapped = false, .iconic = true});
  Window other = make({.pid = static_cast<unsigned long>(getpid()) + 100000});
  Window elsewhere = make({.machine = "another-host"});
  Window menu = make({.overrideRedirect = true});
  Window withdrawn = make({.mapped = false});

  const NSInteger number = request(NSInformationalRequest);
  EXPECT_GT(number, 0);
  EXPECT_TRUE(urgent(ours));
  EXPECT_TRUE(urgent(iconic)) << "an iconified window is where the hint matters most";
  EXPECT_FALSE(urgent(other)) << "another process's window";
  EXPECT_FALSE(urgent(elsewhere)) << "a window of another host";
  EXPECT_FALSE(urgent(menu)) << "override-redirect";
  EXPECT_FALSE(urgent(withdrawn));

  // The window's own hints stay as they were.
  XWMHints* h = XGetWMHints(dpy, ours);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->flags & (InputHint | StateHint), InputHint | StateHint);
  EXPECT_EQ(h->input, True);
  EXPECT_EQ(h->initial_state, NormalState);
  XFree(h);

  // The application is activated: every request ends.
  focus(ours);
  waitForHints(ours, [&] { return !urgent(ours); });
  waitForHints(iconic, [&] { return !urgent(iconic); });

  // Active now: a request shows nothing.
  EXPECT_EQ(request(NSInformationalRequest), 0);
  EXPECT_EQ(request(NSCriticalRequest), 0);
  EXPECT_FALSE(urgent(ours));

  // Inactive again: a critical request is ended by activation too, and the
  // numbers go on.
  focus(root);
  const NSInteger critical = request(NSCriticalRequest);
  EXPECT_GT(critical, number);
  EXPECT_TRUE(urgent(ours));
  focus(ours);
  waitForHints(ours, [&] { return !urgent(ours); });
}

TEST_F(Attention, CancellingEndsARequestWhenNoOtherHoldsTheWindow) {
  Window ours = make({});
  const NSInteger first = request(NSCriticalRequest);
  const NSInteger second = request(NSInformationalRequest);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, first);
  NSApplication* app = NSApplication::sharedApplication();
  app->cancelUserAttentionRequest(first);
  EXPECT_TRUE(urgent(ours)) << "the second request still holds it";
  app->cancelUserAttentionRequest(second);
  EXPECT_FALSE(urgent(ours));
  // Finished, unknown and impossible numbers change nothing.
  for (NSInteger n : {second, NSInteger{0}, NSInteger{-1}, std::numeric_limits<NSInteger>::max()}) app->cancelUserAttentionRequest(n);
  EXPECT_FALSE(urgent(ours));

  // A window that goes away while marked takes nothing down with it.
  Window gone = make({});
  const NSInteger third = request(NSInformationalRequest);
  EXPECT_TRUE(urgent(gone));
  XDestroyWindow(dpy, gone);
  XSync(dpy, False);
  made.erase(std::find(made.begin(), made.end(), gone));
  app->cancelUserAttentionRequest(third);
  EXPECT_FALSE(urgent(ours));
  EXPECT_EQ(NSApplication::sharedApplication(), app);
}

TEST_F(Attention, TheProcessGtkWindowsToo) {
  // A GTK window of this process, shown without a window manager.
  ASSERT_EQ(NSApplicationLoad(), YES);
  const Window gtkWindow = ui::call<unsigned long>([] {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Vostrel attention test");
    gtk_widget_show(window);
    gdk_display_sync(gtk_widget_get_display(window));
    return gdk_x11_window_get_xid(gtk_widget_get_window(window));
  });
  ASSERT_NE(gtkWindow, 0u);
  XSelectInput(dpy, gtkWindow, PropertyChangeMask);
  focus(root);
  ASSERT_GT(request(NSInformationalRequest), 0);
  EXPECT_TRUE(urgent(gtkWindow));
  const bool gdkAgrees = ui::call<bool>([gtkWindow] {
    GdkWindow* w = gdk_x11_window_lookup_for_display(gdk_display_get_default(), gtkWindow);
    return w != nullptr;
  });
  EXPECT_TRUE(gdkAgrees) << "the window is GDK's own";
  focus(gtkWindow);
  waitForHints(gtkWindow, [&] { return !urgent(gtkWindow); });
  ui::call<void>([gtkWindow] {
    if (GdkWindow* w = gdk_x11_window_lookup_for_display(gdk_display_get_default(), gtkWindow)) {
      gpointer widget = nullptr;
      gdk_window_get_user_data(w, &widget);
      if (widget) gtk_widget_destroy(GTK_WIDGET(widget));
    }
  });
}
