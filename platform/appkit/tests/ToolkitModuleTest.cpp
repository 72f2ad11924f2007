// The toolkit module as AppKit loads it (../Toolkit.h): neither the platform
// library's load nor the calls that need no window map it or GTK, and the
// first call that needs a window does. Where the module cannot be loaded (a
// missing file, a library that is not the module), every window call gives
// the answer it gives without a display and logs why, each time, and nothing
// crashes. The test links neither the module nor GTK.
#include <platform/AppKit.h>

#include "../Toolkit.h"

#include <gtest/gtest.h>
#include <vostrel-testing/Isolated.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace toolkit = vostrel::toolkit;

// Under the sanitizers: their leak check follows the thread-local storage of
// libraries loaded with dlopen (the module and GTK, here) through glibc's
// __tls_get_addr, which it reads wrongly on this glibc and crashes in at
// exit. It is left to the static thread-local storage, which it reads right.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace {

// A DISPLAY that names no display at all: the toolkit is tried, and no
// connection is made.
constexpr const char* noSuchDisplay = "no-such-host-and-no-colon";

// Whether a shared object whose file name starts with `name` is mapped.
bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash != std::string::npos && line.compare(slash + 1, name.size(), name) == 0) return true;
  }
  return false;
}

// The log lines written while it lives.
class Log {
 public:
  Log() {
    vostrel::setLogSink([this](std::string_view text) { lines.emplace_back(text); });
  }
  ~Log() { vostrel::setLogSink(nullptr); }
  // The lines written so far, taken.
  std::vector<std::string> take() { return std::exchange(lines, {}); }
  std::vector<std::string> lines;
};

NSInteger runPanel() {
  vostrel::ScopedAutoreleasePool pool;
  NSOpenPanel* panel = NSOpenPanel::openPanel();
  NSInteger answer = panel->runModalForDirectory_file_types(CFSTR("/"), nil, NSArray::arrayWithObject(CFSTR("app")));
  EXPECT_EQ(panel->filename(), nil);
  return answer;
}

}  // namespace

TEST(ToolkitModule, NotLoadedUntilTheFirstCallThatNeedsAWindow) {
  unsetenv("DISPLAY");
  Log log;
  {
    // What needs no window: the workspace, images, the panel and pop-up as
    // plain objects, the application object.
    vostrel::ScopedAutoreleasePool pool;
    NSWorkspace* workspace = NSWorkspace::sharedWorkspace();
    EXPECT_EQ(workspace->isFilePackageAtPath(CFSTR("/")), NO);
    EXPECT_EQ(workspace->fullPathForApplication(CFSTR("No Such Application")), nil);
    EXPECT_NE(workspace->iconForFileType(CFSTR("txt")), nil);
    auto popup = vostrel::adopt(NSPopUpButton::alloc()->initWithFrame_pullsDown(NSRect{}, NO));
    popup->addItemWithTitle(CFSTR("All"));
    NSOpenPanel* panel = NSOpenPanel::openPanel();
    panel->setAccessoryView(popup.get());
    panel->setDirectoryURL(NSURL::fileURLWithPath(CFSTR("/")));
    EXPECT_FALSE(panel->shownEntries().empty());
    NSApplication::sharedApplication()->cancelUserAttentionRequest(1);
  }
  EXPECT_FALSE(mapped("libvostrel-appkit-gtk.so"));

  // Window calls without DISPLAY: none can be shown, so nothing is loaded.
  EXPECT_EQ(NSApplicationLoad(), NO);
  EXPECT_EQ(NSApplication::sharedApplication()->requestUserAttention(NSCriticalRequest), 0);
  EXPECT_EQ(runPanel(), NSCancelButton);
  EXPECT_EQ(log.take(), std::vector<std::string>{"NSOpenPanel: no display, the panel cannot be shown"});
  EXPECT_FALSE(mapped("libvostrel-appkit-gtk.so"));
  EXPECT_FALSE(mapped("libgtk-3.so"));
  EXPECT_EQ(toolkit::loaded(), nullptr);

  // With a DISPLAY the first window call loads the toolkit, though this
  // display does not open.
  setenv("DISPLAY", noSuchDisplay, 1);
  EXPECT_EQ(NSApplicationLoad(), NO);
  EXPECT_TRUE(mapped("libvostrel-appkit-gtk.so"));
  EXPECT_TRUE(mapped("libgtk-3.so"));
  EXPECT_NE(toolkit::loaded(), nullptr);
  EXPECT_EQ(NSApplication::sharedApplication()->requestUserAttention(NSInformationalRequest), 0);
  EXPECT_EQ(log.take(), std::vector<std::string>{});
  unsetenv("DISPLAY");
}

namespace {

struct BrokenModule {
  const char* what;
  const char* path;
  const char* reason;  // what the log line's reason holds
};

const BrokenModule brokenModules[] = {
    {"a missing file", "/nonexistent/libvostrel-appkit-gtk.so", "cannot open shared object file"},
    {"a library that is not the module", "libc.so.6", "no vostrel_appkit_gtk_calls_1"},
};

class ModuleAt : public toolkit::ModuleCalls {
 public:
  explicit ModuleAt(std::string path) : path_(std::move(path)) {}
  std::string path() override { return path_; }

 private:
  std::string path_;
};

}  // namespace

TEST(ToolkitModule, WithoutTheModuleWindowCallsAnswerAsWithoutADisplayAndSayWhy) {
  // The module is opened once a process: each case in a process of its own.
  for (std::size_t i = 0; i < std::size(brokenModules); ++i) {
    auto run = vostrel::testing::runIsolated("ToolkitModule.OneBrokenModule", {{"BROKEN_MODULE", std::to_string(i)}});
    EXPECT_TRUE(run.passed()) << brokenModules[i].what << ": " << run.describe();
  }
}

TEST(ToolkitModule, OneBrokenModule) {
  const char* row = std::getenv("BROKEN_MODULE");
  if (row == nullptr) GTEST_SKIP() << "run by WithoutTheModuleWindowCallsAnswerAsWithoutADisplayAndSayWhy";
  const BrokenModule& broken = brokenModules[std::stoul(row)];
  SCOPED_TRACE(broken.what);
  toolkit::ScopedModuleCalls where(std::make_shared<ModuleAt>(broken.path));
  setenv("DISPLAY", noSuchDisplay, 1);
  const long census = vostrel::liveObjectCount();
  Log log;
  auto said = [&](const char* caller) {
    std::vector<std::string> lines = log.take();
    const std::string start = std::string(caller) + ": no window can be shown, the toolkit module cannot be loaded: ";
    ASSERT_EQ(lines.size(), 1u) << caller;
    EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(broken.reason), std::string::npos) << lines[0];
  };

  // Each call says why, not only the first.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(NSApplicationLoad(), NO);
    said("NSApplicationLoad");
    EXPECT_EQ(runPanel(), NSCancelButton);
    said("NSOpenPanel");
    EXPECT_EQ(NSApplication::sharedApplication()->requestUserAttention(NSInformationalRequest), 0);
    said("NSApplication");
  }
  NSApplication::sharedApplication()->cancelUserAttentionRequest(1);
  EXPECT_EQ(log.take(), std::vector<std::string>{});
  EXPECT_EQ(toolkit::loaded(), nullptr);
  EXPECT_FALSE(mapped("libgtk-3.so"));
  EXPECT_EQ(vostrel::liveObjectCount(), census);
}
