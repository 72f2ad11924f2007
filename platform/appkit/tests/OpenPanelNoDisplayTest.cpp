// NSOpenPanel's modal run where no dialog can be shown: without a display,
// and on the UI thread itself (which must never wait). Either way the run
// answers NSCancelButton at once with one line saying why, asks the delegate
// nothing and leaves no file name and no object behind.
//
// Tests an internal piece: the UI thread (../UIThread.h).
#include <platform/AppKit.h>

#include "../UIThread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ui = vostrel::ui;

namespace {

const bool noDisplay = [] {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  return true;
}();

class Delegate : public NSObject, public NSOpenSavePanelDelegate {
 public:
  static Delegate* make() { return new Delegate; }
  BOOL panel_shouldShowFilename(id, NSString*) override {
    ++asked;
    return YES;
  }
  int asked = 0;
};

}  // namespace

TEST(OpenPanelWithoutDialog, AnswersCancelAndSaysWhy) {
  struct Case {
    const char* what;
    bool onUIThread;
    const char* line;
  } cases[] = {
      {"no display", false, "NSOpenPanel: no display, the panel cannot be shown"},
      {"called on the UI thread", true,
       "NSOpenPanel: a modal run cannot be made on the UI thread, the panel cannot be shown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> log;
    vostrel::setLogSink([&](std::string_view text) { log.emplace_back(text); });
    long census = vostrel::liveObjectCount();
    {
      vostrel::ScopedAutoreleasePool pool;
      auto delegate = vostrel::adopt(Delegate::make());
      NSOpenPanel* panel = NSOpenPanel::openPanel();
      panel->setDelegate(delegate.get());
      NSArray* types = NSArray::arrayWithObject(CFSTR("app"));
      auto runIt = [&] { return panel->runModalForDirectory_file_types(CFSTR("/"), nil, types); };
      NSInteger answer = c.onUIThread ? ui::call<NSInteger>(runIt) : runIt();
      EXPECT_EQ(answer, NSCancelButton);
      EXPECT_EQ(panel->filename(), nil);
      EXPECT_EQ(delegate->asked, 0);
    }
    vostrel::setLogSink(nullptr);
    EXPECT_EQ(log, std::vector<std::string>{c.line});
    EXPECT_EQ(vostrel::liveObjectCount(), census);
  }
}
