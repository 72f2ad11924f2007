// The chooser's controller on real entries: every row of its filter table
// with its log lines, the ownership of its two fields, and the pop-up's
// action reaching the panel.
#include "OpenPanelController.h"

#include <platform/AppKit.h>

#include <vostrel-fixtures/Bundles.h>
#include <vostrel-fixtures/Files.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace fs = std::filesystem;
using vostrel::adopt;
using vostrel::ScopedAutoreleasePool;
using vostrel::testing::writeFile;

namespace {

// A bundle of this package type that views files of this extension.
void makeBundle(const fs::path& bundle, const std::string& packageType, const std::string& extension) {
  // The bundle's information file declares a single document type, with the role Viewer for the
  // given extension. That claim is what the filter can match against the file to be opened.
  vostrel::testing::makeBundle(bundle, vostrel::testing::InfoPlist()
                                           .string("CFBundlePackageType", packageType)
                                           .documentTypes({{.extensions = {extension}, .role = "Viewer"}}));
}

class Controller : public ::testing::Test {
 protected:
  // The entries are made once for the suite. The tests look at them without changing them, so they
  // can share the folder.
  static void SetUpTestSuite() {
    folder.emplace();
    dir = folder->path();
    fs::create_directories(dir / "Folder");
    makeBundle(dir / "Reader.app", "APPL", "txt");
    makeBundle(dir / "Painter.app", "APPL", "png");
    makeBundle(dir / "Kit.bundle", "BNDL", "txt");  // claims the file, but is no application
    writeFile(dir / "x.app", "a plain file named like an application");
    writeFile(dir / "notes.txt", "the file to open");
    // Both variables point into the test folder, so the applications made above are the
    // candidates. The CoreServices folder is named but not created here.
    setenv("VOSTREL_APPLICATION_DIRS", dir.c_str(), 1);
    setenv("VOSTREL_CORESERVICES_DIR", (dir / "CoreServices").c_str(), 1);
  }
  static void TearDownTestSuite() { folder.reset(); }

  void SetUp() override {
    // The sink holds a pointer to this fixture and adds to its log, so it must be taken away again
    // in TearDown before the fixture is destroyed.
    vostrel::setLogSink([this](std::string_view text) { log.emplace_back(text); });
    census = vostrel::liveObjectCount();
    pool.emplace();
  }
  void TearDown() override {
    vostrel::setLogSink(nullptr);
    // Ended before the count is compared, so that objects still waiting to be autoreleased are not
    // taken for leaks.
    pool.reset();
    EXPECT_EQ(vostrel::liveObjectCount(), census);
  }

  static NSString* S(const fs::path& p) { return NSString::stringWithUTF8String(p.c_str()); }

  // A panel whose accessory view is a pop-up of `titles` with `selected` chosen.
  NSOpenPanel* panelWithPopup(std::vector<const char*> titles, const char* selected) {
    NSOpenPanel* panel = NSOpenPanel::openPanel();
    auto popup = adopt(NSPopUpButton::alloc()->initWithFrame_pullsDown(NSMakeRect(0, 0, 280, 40), NO));
    // The list and the pop-up are adopted, so this function's own references end when it returns.
    // The pop-up lives on as the panel's accessory view.
    auto list = adopt(NSMutableArray::alloc()->init());
    for (const char* t : titles) list->addObject(NSString::stringWithUTF8String(t));
    popup->addItemsWithTitles(list.get());
    // A title that is not in the list leaves nothing selected, which gives index -1. The table
    // below uses "neither" for this.
    popup->selectItemWithTitle(NSString::stringWithUTF8String(selected));
    panel->setAccessoryView(popup.get());
    return panel;
  }

  std::optional<ScopedAutoreleasePool> pool;
  static inline std::optional<vostrel::testing::TempDir> folder;
  static inline fs::path dir;
  std::vector<std::string> log;
  long census = 0;
};

}  // namespace

TEST_F(Controller, FilterTable) {
  // The order is shared by three things: these values, the names below and the six flags of a row.
  // An entry added to one must be added at the same place in the others.
  enum Entry { Folder, Reader, Painter, Kit, FakeApp, Gone };
  const char* names[] = {"Folder", "Reader.app", "Painter.app", "Kit.bundle", "x.app", "gone"};
  struct Row {
    const char* what;
    std::vector<const char*> titles;  // empty: no panel at all
    const char* selected;
    bool withFile;
    std::array<bool, 6> shown;
    const char* line;  // logged once for each entry that exists (or for every entry: "url is NULL!!")
  } rows[] = {
      {"selection 0", {"Can open", "All"}, "Can open", true, {true, true, false, false, false, false}, nullptr},
      {"selection 1", {"Can open", "All"}, "All", true, {true, true, true, false, true, false}, nullptr},
      {"selection -1", {"Can open", "All"}, "neither", true, {false, false, false, false, false, false}, "unknown index!!"},
      {"selection 2", {"a", "b", "c"}, "c", true, {false, false, false, false, false, false}, "unknown index!!"},
      {"nil panel", {}, "", true, {true, true, false, false, false, false}, nullptr},
      {"no file URL", {"Can open", "All"}, "Can open", false, {false, false, false, false, false, false}, "url is NULL!!"},
  };
  for (const auto& row : rows) {
    OpenPanelController* controller = OpenPanelController::alloc();
    // A fresh controller for each row, so no panel or URL carries over. A nil file leaves the
    // controller without a URL.
    controller->initWithFile(row.withFile ? S(dir / "notes.txt") : nil);
    // Without titles the controller gets no panel. Its row expects the same result as "selection
    // 0", so a missing panel counts as the first choice.
    if (!row.titles.empty()) controller->setPanel(panelWithPopup(row.titles, row.selected));
    std::vector<std::string> expectedLog;
    for (int e = Folder; e <= Gone; ++e) {
      // Emptied for each entry, because the comparison below is with the lines of this one
      // question.
      log.clear();
      BOOL shown = controller->panel_shouldShowFilename(nil, S(dir / names[e]));
      EXPECT_EQ(shown != NO, row.shown[e]) << row.what << ": " << names[e];
      // The entry "gone" tells the order of the filter's checks. It logs the missing URL but not
      // the unknown index, so the URL is looked at first, then whether the entry exists, then the
      // selection.
      bool logs = row.line && (e != Gone || std::string(row.line) == "url is NULL!!");
      EXPECT_EQ(log, logs ? std::vector<std::string>{row.line} : std::vector<std::string>{}) << row.what << ": " << names[e];
    }
    controller->release();
  }
}

TEST_F(Controller, OwnsItsURLAndNotItsPanel) {
  NSOpenPanel* panel = NSOpenPanel::openPanel();
  OpenPanelController* controller = OpenPanelController::alloc();
  // The initializer must hand back the object it was sent to, as the other tests ignore its result
  // and go on with the pointer from alloc.
  EXPECT_EQ(controller->initWithFile(S(dir / "notes.txt")), controller);
  controller->setPanel(panel);
  EXPECT_EQ(panel->retainCount(), 1u) << "setPanel: does not retain";

  // The URL it already holds survives being set again: retain comes first.
  auto url = adopt(NSURL::alloc()->initFileURLWithPath(S(dir / "notes.txt")));
  // The test's own reference counts 1 and the controller's makes 2. Setting the same URL again
  // keeps it at 2, and setting nil brings it back to 1.
  controller->setFileURL(url.get());
  EXPECT_EQ(url->retainCount(), 2u);
  controller->setFileURL(url.get());
  EXPECT_EQ(url->retainCount(), 2u);
  controller->setFileURL(nil);
  EXPECT_EQ(url->retainCount(), 1u);
  // Set once more so that the controller holds a reference when it is released; otherwise the
  // count after dealloc would prove nothing.
  controller->setFileURL(url.get());
  controller->release();  // dealloc gives the URL up, leaves the panel alone
  EXPECT_EQ(url->retainCount(), 1u);
  EXPECT_EQ(panel->retainCount(), 1u);
}

TEST_F(Controller, ThePopUpsActionRefiltersThePanel) {
  OpenPanelController* controller = OpenPanelController::alloc();
  controller->initWithFile(S(dir / "notes.txt"));
  NSOpenPanel* panel = panelWithPopup({"Can open", "All"}, "Can open");
  auto* popup = vostrel::as<NSPopUpButton>(panel->accessoryView());
  popup->setTarget(controller);
  // The wiring runs from the pop-up's action to updatePanel, from there to the panel, and from the
  // panel back to the controller as its delegate, which is asked about each entry.
  popup->setAction(vostrel::selector(&OpenPanelController::updatePanel));
  controller->setPanel(panel);
  panel->setDelegate(controller);
  panel->setDirectoryURL(NSURL::fileURLWithPath(S(dir)));

  // Reduces the panel's paths to file names, so the expected lists do not depend on where the test
  // folder lies.
  auto shown = [&] {
    std::vector<std::string> names;
    for (const auto& p : panel->shownEntries()) names.push_back(fs::path(p).filename());
    return names;
  };
  EXPECT_EQ(shown(), (std::vector<std::string>{"Folder", "Reader.app"}));
  // Picking sends the action as a user's choice would. The test does not call updatePanel itself
  // before the next check, so the new list shows that the action arrived.
  popup->pickItemAtIndex(1);
  // Under "All" the plain file x.app and the Painter join in. Kit.bundle and notes.txt stay out
  // under both choices.
  EXPECT_EQ(shown(), (std::vector<std::string>{"Folder", "Painter.app", "Reader.app", "x.app"}));
  controller->updatePanel(nil);  // asking again changes nothing
  EXPECT_EQ(shown().size(), 4u);

  controller->openPanelDidEnd_returnCode_contextInfo(panel, 1, nullptr);
  EXPECT_EQ(log.back(), "panel did end");
  controller->release();
}
