// NSApplicationLoad and windows under a real X server, run by `xvfb-run -a`:
// there is no window manager. Also the pattern later window tests follow: a
// window built and shown on the UI thread through call(), driven from outside
// with xdotool (keyboard after the window has the input focus, pointer at root
// coordinates taken from the widget), with waits on GTK's own signals, never on
// a time, and its picture read back from the X server with GDK.
//
// Tests an internal piece: the UI thread (../UIThread.h).
#include <platform/AppKit.h>

#include "../UIThread.h"
#include "ProcessState.h"

#include <vostrel-fixtures/Programs.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ui = vostrel::ui;
using vostrel::test::ProcessState;
using vostrel::testing::run;

namespace {

ProcessState* const processState = [] {
  auto* state = new ProcessState;
  testing::AddGlobalTestEnvironment(state);
  return state;
}();

// A one-shot event raised on the UI thread and awaited by the test.
struct Event {
  std::promise<void> promise;
  std::future<void> future = promise.get_future();
  bool raised = false;  // UI thread only.
  void raise() {
    if (!raised) {
      raised = true;
      promise.set_value();
    }
  }
  void wait() { future.wait(); }
};

TEST(NSApplicationLoad, SucceedsUnderXAndWindowsAreMadeOnTheUIThread) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "run this test under xvfb-run -a";
  EXPECT_EQ(NSApplicationLoad(), YES);
  EXPECT_EQ(NSApplicationLoad(), YES);

  struct Made {
    std::string display;
    unsigned long xid;
  };
  Made made = ui::call<Made>([] {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_realize(window);
    Made m{gdk_display_get_name(gtk_widget_get_display(window)),
           gdk_x11_window_get_xid(gtk_widget_get_window(window))};
    gtk_widget_destroy(window);
    return m;
  });
  EXPECT_EQ(made.display, display);
  EXPECT_NE(made.xid, 0u);

  // GTK's start replaced the SIGPIPE handler and would have set the locale.
  processState->expectUnchanged();
}

TEST(Windows, KeyboardAndPointerReachAWindowWithoutAWindowManager) {
  const char* xdotool = std::getenv("VOSTREL_XDOTOOL");
  if (xdotool == nullptr || *xdotool == '\0') GTEST_SKIP() << "xdotool is not installed";
  ASSERT_EQ(NSApplicationLoad(), YES);

  struct Spike {
    GtkWidget* window = nullptr;
    GtkWidget* entry = nullptr;
    GtkWidget* button = nullptr;
    Event focused, typed, clicked, painted;
  } spike;
  Spike* s = &spike;

  unsigned long xid = ui::call<unsigned long>([s] {
    s->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(s->window), "Vostrel window test");
    gtk_window_set_default_size(GTK_WINDOW(s->window), 320, 120);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    s->entry = gtk_entry_new();
    s->button = gtk_button_new_with_label("Choose");
    gtk_box_pack_start(GTK_BOX(box), s->entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), s->button, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(s->window), box);

    g_signal_connect_swapped(s->window, "focus-in-event", G_CALLBACK(+[](Spike* s) -> gboolean {
                               s->focused.raise();
                               return FALSE;
                             }),
                             s);
    g_signal_connect_swapped(s->entry, "changed", G_CALLBACK(+[](Spike* s) {
                               if (std::string(gtk_entry_get_text(GTK_ENTRY(s->entry))) == "hello")
                                 s->typed.raise();
                             }),
                             s);
    g_signal_connect_swapped(s->button, "clicked", G_CALLBACK(+[](Spike* s) { s->clicked.raise(); }),
                             s);
    gtk_widget_show_all(s->window);
    gtk_widget_grab_focus(s->entry);
    gtk_window_present(GTK_WINDOW(s->window));
    return gdk_x11_window_get_xid(gtk_widget_get_window(s->window));
  });
  // The handlers point into `spike`: the window goes before it does, also
  // when an assertion ends the test early.
  struct DestroyWindow {
    Spike* s;
    ~DestroyWindow() {
      ui::call<void>([s = s] { gtk_widget_destroy(s->window); });
    }
  } destroyWindow{s};
  ASSERT_NE(xid, 0u);

  // A window shown is mapped at once without a window manager, but nothing
  // gives it the input focus: gtk_window_present does (GDK sets the X input
  // focus itself when no window manager takes the request), and the window
  // has it once GTK reports focus-in.
  spike.focused.wait();

  // Keys go through XTEST to the focused window; `--window` would send
  // synthetic events instead.
  ASSERT_EQ(run({xdotool, "type", "--delay", "10", "hello"}), 0);
  spike.typed.wait();

  // Root coordinates of the button's centre: the toplevel's origin (where
  // the X server put it: 0,0 without a window manager) plus the button's
  // position inside it.
  auto [x, y] = ui::call<std::pair<int, int>>([s] {
    int originX = 0, originY = 0, inX = 0, inY = 0;
    gdk_window_get_origin(gtk_widget_get_window(s->window), &originX, &originY);
    gtk_widget_translate_coordinates(s->button, s->window,
                                     gtk_widget_get_allocated_width(s->button) / 2,
                                     gtk_widget_get_allocated_height(s->button) / 2, &inX, &inY);
    return std::pair{originX + inX, originY + inY};
  });
  ASSERT_EQ(run({xdotool, "mousemove", std::to_string(x), std::to_string(y), "click", "1"}), 0);
  spike.clicked.wait();

  // The picture, taken after the next paint so that the typed text is in it.
  ui::call<void>([s] {
    GdkFrameClock* clock = gdk_window_get_frame_clock(gtk_widget_get_window(s->window));
    g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](Spike* s) { s->painted.raise(); }),
                             s);
    gtk_widget_queue_draw(s->window);
  });
  spike.painted.wait();
  struct Picture {
    int width, height, windowWidth, windowHeight;
    std::size_t colours;
    std::string saved;
  };
  Picture picture = ui::call<Picture>([s] {
    GdkWindow* window = gtk_widget_get_window(s->window);
    int width = gdk_window_get_width(window), height = gdk_window_get_height(window);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
    Picture p{0, 0, width, height, 0, {}};
    if (pixbuf == nullptr) return p;
    p.width = gdk_pixbuf_get_width(pixbuf);
    p.height = gdk_pixbuf_get_height(pixbuf);
    std::set<std::uint32_t> colours;
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    for (int row = 0; row < p.height; ++row)
      for (int col = 0; col < p.width; ++col) {
        const guchar* px = pixels + row * stride + col * channels;
        colours.insert(px[0] << 16 | px[1] << 8 | px[2]);
      }
    p.colours = colours.size();
    if (const char* dir = std::getenv("VOSTREL_SCREENSHOT_DIR")) {
      std::string path = std::string(dir) + "/window-test.png";
      if (gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr)) p.saved = path;
    }
    g_object_unref(pixbuf);
    return p;
  });
  EXPECT_EQ(picture.width, picture.windowWidth);
  EXPECT_EQ(picture.height, picture.windowHeight);
  EXPECT_GT(picture.colours, 2u) << "the window shows nothing drawn";
  if (!picture.saved.empty()) std::printf("window picture: %s\n", picture.saved.c_str());
}

TEST(Windows, ProcessExitsWhileAWindowIsShown) {
  // libX11 frees its global lock at exit; GDK entering Xlib after that
  // crashes. The exit races the UI thread, so it is tried a number of times.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EXIT(
        {
          if (NSApplicationLoad() != YES) std::_Exit(2);
          ui::call<void>([] { gtk_widget_show_all(gtk_window_new(GTK_WINDOW_TOPLEVEL)); });
          std::thread([] {
            try {
              for (;;) ui::call<void>([] { gtk_main_iteration_do(FALSE); });
            } catch (const std::future_error&) {  // Dropped at exit.
            }
          }).detach();
          std::exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
