// NSOpenPanel's modal run on screen, under `xvfb-run -a`: the dialog the UI
// thread shows, driven the way a user drives it (GTK calls posted to the UI
// thread that click, activate rows and pick pop-up items; the keyboard and
// the pointer through xdotool), and checked against what the dialog paints
// (the pictures OpenPanel.h hands out) and against what the delegate and the
// pop-up's target were asked, and on which thread.
//
// Tests internal pieces: the dialog's pictures (../OpenPanel.h) and the UI
// thread (../UIThread.h).
#include <platform/AppKit.h>

#include "../OpenPanel.h"
#include "../UIThread.h"
#include "ImageFixtures.h"

#include <vostrel-fixtures/Bundles.h>
#include <vostrel-fixtures/Files.h>
#include <vostrel-fixtures/Programs.h>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace ui = vostrel::ui;
namespace panel = vostrel::panel;
using vostrel::adopt;
using vostrel::ScopedAutoreleasePool;
using vostrel::testing::InfoPlist;
using vostrel::testing::makeBundle;
using vostrel::testing::run;
using vostrel::testing::writeFile;

namespace {

std::string base(const std::string& path) { return fs::path(path).filename().string(); }

NSString* S(const std::string& text) { return NSString::stringWithUTF8String(text.c_str()); }

// Every question the delegate was asked, with the thread that asked it.
// Under the second item of `filter` it shows only *.app entries and plain
// folders, as the chooser's controller does; `refused` names are never shown.
class Delegate : public NSObject, public NSOpenSavePanelDelegate {
 public:
  static Delegate* make() { return new Delegate; }
  BOOL panel_shouldShowFilename(id, NSString* filename) override {
    std::string path(filename->utf8());
    {
      std::lock_guard<std::mutex> hold(lock);
      asked.push_back({std::this_thread::get_id(), path});
    }
    if (onAsk) onAsk(path);
    std::string name = base(path);
    if (refused.count(name)) return NO;
    if (filter && filter->indexOfSelectedItem() == 1)
      return name.ends_with(".app") ||
             (fs::is_directory(path) && !NSWorkspace::sharedWorkspace()->isFilePackageAtPath(filename));
    return YES;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::thread::id> t;
    for (auto& a : asked) t.push_back(a.first);
    return t;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> hold(lock);
    return asked.size();
  }

  NSPopUpButton* filter = nullptr;
  std::set<std::string> refused;
  std::function<void(const std::string&)> onAsk;
  std::mutex lock;
  std::vector<std::pair<std::thread::id, std::string>> asked;
};

// The pop-up's target: records each action and has the panel ask again.
class Target : public NSObject {
 public:
  static Target* make() { return new Target; }
  void changed(id sender) {
    std::lock_guard<std::mutex> hold(lock);
    auto* popup = vostrel::as<NSPopUpButton>(sender);
    actions.push_back({std::this_thread::get_id(), sender, popup ? popup->indexOfSelectedItem() : -2});
    if (panel) panel->validateVisibleColumns();
  }
  struct Action {
    std::thread::id thread;
    id sender;
    NSInteger selected;  // the sender's selection when the action came
  };
  NSOpenPanel* panel = nullptr;
  std::mutex lock;
  std::vector<Action> actions;
};

// The pictures the dialog hands out, awaited by the test.
class Pictures {
 public:
  Pictures() {
    panel::setPictureObserver([this](const panel::Picture& p) {
      std::lock_guard<std::mutex> hold(lock_);
      all_.push_back(p);
      arrived_.notify_all();
    });
  }
  ~Pictures() { panel::setPictureObserver(nullptr); }

  // Leaves the pictures that came so far unseen by later waits.
  void skip() {
    std::lock_guard<std::mutex> hold(lock_);
    seen_ = all_.size();
  }

  // The first picture from here on that satisfies `wanted`. No time limit of
  // its own: CTest's ends a run that never gets there; meanwhile the latest
  // picture is printed now and then, to show where it stands. A run that
  // has answered shows nothing more: that ends the wait with an exception,
  // which fails the test.
  panel::Picture await(const std::function<bool(const panel::Picture&)>& wanted, const char* what,
                       const std::future<NSInteger>& run) {
    std::unique_lock<std::mutex> hold(lock_);
    for (int rounds = 1;; ++rounds) {
      for (; seen_ < all_.size(); ++seen_)
        if (wanted(all_[seen_])) return all_[seen_++];
      if (arrived_.wait_for(hold, std::chrono::milliseconds(100), [this] { return seen_ < all_.size(); })) continue;
      if (run.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        throw std::runtime_error(std::string("the run answered while the test waited for ") + what);
      if (rounds % 100 == 0)
        std::fprintf(stderr, "still waiting for %s; the latest picture:\n%s\n", what,
                     all_.empty() ? "(none)" : panel::describe(all_.back()).c_str());
    }
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<panel::Picture> all_;
  std::size_t seen_ = 0;
};

std::vector<std::string> names(const panel::Picture& p) {
  std::vector<std::string> n;
  for (auto& r : p.rows) n.push_back(r.name);
  return n;
}

std::string selectedName(const panel::Picture& p) {
  for (auto& r : p.rows)
    if (r.selected) return r.name;
  return {};
}

// --- The user, emulated on the UI thread -------------------------------------

GtkWidget* findNamed(GtkWidget* widget, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = findNamed(GTK_WIDGET(c->data), name);
  g_list_free(children);
  return found;
}

// The panel's window, or nullptr when none is up.
GtkWidget* panelWindow() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = all; w && !found; w = w->next)
    if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(w->data)), "vostrel-open-panel") == 0 &&
        gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_WIDGET(w->data);
  g_list_free(all);
  return found;
}

// Runs `act` with the named widget of the panel that is up.
void user(const char* widget, std::function<void(GtkWidget*)> act) {
  ui::call<void>([&] {
    GtkWidget* window = panelWindow();
    ASSERT_NE(window, nullptr) << "no panel is up";
    GtkWidget* w = findNamed(window, widget);
    ASSERT_NE(w, nullptr) << "the panel has no widget named " << widget;
    act(w);
  });
}

void click(const char* button) {
  user(button, [](GtkWidget* b) { gtk_button_clicked(GTK_BUTTON(b)); });
}

// The row's path in the list, by name.
GtkTreePath* rowNamed(GtkWidget* list, const std::string& name) {
  GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(list));
  int column = gtk_tree_view_get_search_column(GTK_TREE_VIEW(list));
  GtkTreeIter iter;
  for (bool more = gtk_tree_model_get_iter_first(model, &iter); more; more = gtk_tree_model_iter_next(model, &iter)) {
    gchar* n = nullptr;
    gtk_tree_model_get(model, &iter, column, &n, -1);
    bool same = name == (n ? n : "");
    g_free(n);
    if (same) return gtk_tree_model_get_path(model, &iter);
  }
  return nullptr;
}

// What a double click (or Return) on the row does.
void activateRow(const std::string& name) {
  user("open-panel-list", [&](GtkWidget* list) {
    GtkTreePath* path = rowNamed(list, name);
    ASSERT_NE(path, nullptr) << name << " is not listed";
    gtk_tree_view_row_activated(GTK_TREE_VIEW(list), path, gtk_tree_view_get_column(GTK_TREE_VIEW(list), 0));
    gtk_tree_path_free(path);
  });
}

void selectRow(const std::string& name) {
  user("open-panel-list", [&](GtkWidget* list) {
    GtkTreePath* path = rowNamed(list, name);
    ASSERT_NE(path, nullptr) << name << " is not listed";
    gtk_tree_view_set_cursor(GTK_TREE_VIEW(list), path, nullptr, FALSE);
    gtk_tree_path_free(path);
  });
}

void pickPopupItem(int index) {
  user("open-panel-popup", [&](GtkWidget* combo) { gtk_combo_box_set_active(GTK_COMBO_BOX(combo), index); });
}

// Waits until everything posted to the UI thread so far has run, twice, so
// that work the first round posted has run as well.
void drainUIThread() {
  ui::call<void>([] {});
  ui::call<void>([] {});
}

bool panelIsUp() {
  return ui::call<bool>([] { return panelWindow() != nullptr; });
}

// --- The fixture ---------------------------------------------------------------

class OpenPanelOnScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run this test under xvfb-run -a";
    ASSERT_EQ(NSApplicationLoad(), YES);
    dir.emplace();
    root = dir->path();
    const InfoPlist application = InfoPlist().string("CFBundlePackageType", "APPL");
    makeBundle(root / "Folder/Inner.app", application);
    writeFile(root / "Folder/deep.txt", "text");
    makeBundle(root / "Reader.app", application);
    makeBundle(root / "Kit.bundle", application);
    writeFile(root / "x.app", "a plain file named like an application");
    writeFile(root / "notes.txt", "text");
    writeFile(root / ".hidden", "not listed");
  }
  static void TearDownTestSuite() { dir.reset(); }

  void SetUp() override {
    vostrel::setLogSink([this](std::string_view text) {
      std::lock_guard<std::mutex> hold(logLock);
      log.emplace_back(text);
    });
    census = vostrel::liveObjectCount();
    pool.emplace();
    delegate = adopt(Delegate::make());
    target = adopt(Target::make());
    panel = NSOpenPanel::openPanel();
    popup = adopt(NSPopUpButton::alloc()->initWithFrame_pullsDown(NSMakeRect(0, 0, 280, 40), NO));
    popup->addItemsWithTitles(NSArray::arrayWithObjects(S("Everything"), S("Applications"), nil));
    popup->setTarget(target.get());
    popup->setAction(vostrel::selector(&Target::changed));
    target->panel = panel;
    delegate->filter = popup.get();
    panel->setAccessoryView(popup.get());
    panel->setDelegate(delegate.get());
  }
  void TearDown() override {
    delegate = {};
    target = {};
    popup = {};
    pool.reset();
    vostrel::setLogSink(nullptr);
    EXPECT_EQ(vostrel::liveObjectCount(), census) << "the run left objects behind";
    EXPECT_EQ(log, std::vector<std::string>{}) << "the on-screen run logs nothing";
  }

  // Starts the modal run on a thread of its own, as a Java thread calls it.
  std::future<NSInteger> start(NSString* directory, NSString* file, NSArray* types) {
    pictures.skip();
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    auto answer = std::async(std::launch::async, [=, this, started = std::move(started)]() mutable {
      started.set_value(std::this_thread::get_id());
      ScopedAutoreleasePool callPool;
      return panel->runModalForDirectory_file_types(directory, file, types);
    });
    runThread = id.get();
    return answer;
  }

  // The run's answer, and the file name it leaves: `chosen` below the
  // fixture's folder, or (nullptr) none.
  void expectAnswer(std::future<NSInteger>& answer, NSInteger expected, const char* chosen) {
    EXPECT_EQ(answer.get(), expected);
    if (chosen) {
      ASSERT_NE(panel->filename(), nil);
      EXPECT_EQ(panel->filename()->utf8(), (root / chosen).string());
    } else {
      EXPECT_EQ(panel->filename(), nil);
    }
  }

  // Every delegate question and target action so far came on the run's thread.
  void expectCalledOnTheRunThreadOnly() {
    for (auto t : delegate->threads()) EXPECT_EQ(t, runThread) << "the delegate was asked on another thread";
    std::lock_guard<std::mutex> hold(target->lock);
    for (auto& a : target->actions) EXPECT_EQ(a.thread, runThread) << "the target was called on another thread";
  }

  static inline std::optional<vostrel::testing::TempDir> dir;
  static inline fs::path root;
  std::optional<ScopedAutoreleasePool> pool;
  vostrel::RetainPtr<Delegate> delegate;
  vostrel::RetainPtr<Target> target;
  vostrel::RetainPtr<NSPopUpButton> popup;
  NSOpenPanel* panel = nullptr;
  std::thread::id runThread;
  Pictures pictures;
  std::mutex logLock;
  std::vector<std::string> log;
  long census = 0;
};

}  // namespace

// One walk through the panel: the first listing, the pop-up's pick, a
// folder entered and left, Open on a folder, and a package chosen by
// double click.
TEST_F(OpenPanelOnScreen, ListsFiltersEntersAndChoosesServedOnTheCallingThread) {
  delegate->refused = {"notes.txt"};
  panel->setCanChooseDirectories(NO);
  auto answer = start(S(root.string()), nil, NSArray::arrayWithObject(S("app")));

  panel::Picture first = pictures.await([](auto&) { return true; }, "the first picture", answer);
  EXPECT_EQ(first.title, "Open");
  EXPECT_EQ(first.directory, root.string());
  // Hidden files are not listed, refused entries are not shown; packages are
  // items, plain folders can be entered; only *.app items can be chosen.
  struct Expected {
    const char* name;
    panel::Kind kind;
    bool enabled, choosable;
  } expected[] = {
      {"Folder", panel::Kind::Folder, true, false},
      {"Kit.bundle", panel::Kind::Package, false, false},
      {"Reader.app", panel::Kind::Package, true, true},
      {"x.app", panel::Kind::File, true, true},
  };
  ASSERT_EQ(first.rows.size(), std::size(expected)) << panel::describe(first);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(first.rows[i].name, expected[i].name);
    EXPECT_EQ(first.rows[i].kind, expected[i].kind);
    EXPECT_EQ(first.rows[i].enabled, expected[i].enabled);
    EXPECT_EQ(first.rows[i].choosable, expected[i].choosable);
  }
  EXPECT_EQ(selectedName(first), "Folder");
  EXPECT_TRUE(first.openEnabled) << "Open on a plain folder enters it";
  EXPECT_EQ(first.popupTitles, (std::vector<std::string>{"Everything", "Applications"}));
  EXPECT_EQ(first.popupSelected, 0);
  EXPECT_TRUE(target->actions.empty()) << "showing the model's selection is no pick";

  // The user's pick: the model's selection changes first, then the target
  // runs, and its re-filtering reaches the screen.
  pickPopupItem(1);
  panel::Picture filtered = pictures.await([](auto& p) { return p.popupSelected == 1 && p.rows.size() == 3; },
                                           "the second item's listing", answer);
  EXPECT_EQ(names(filtered), (std::vector<std::string>{"Folder", "Reader.app", "x.app"}));
  EXPECT_EQ(popup->indexOfSelectedItem(), 1);
  {
    std::lock_guard<std::mutex> hold(target->lock);
    ASSERT_EQ(target->actions.size(), 1u);
    EXPECT_EQ(target->actions[0].sender, popup.get());
    EXPECT_EQ(target->actions[0].selected, 1);
  }

  // Into the folder by double click, and back up: the folder left is selected.
  activateRow("Folder");
  panel::Picture inside = pictures.await([&](auto& p) { return p.directory == (root / "Folder").string(); },
                                         "the folder's listing", answer);
  EXPECT_EQ(names(inside), std::vector<std::string>{"Inner.app"}) << "the second item's filter still holds";
  EXPECT_EQ(selectedName(inside), "Inner.app");
  click("open-panel-up");
  panel::Picture back = pictures.await([&](auto& p) { return p.directory == root.string(); }, "the parent", answer);
  EXPECT_EQ(selectedName(back), "Folder");

  // Open on a plain folder that cannot be chosen enters it; a package is
  // chosen by double click.
  click("open-panel-open");
  pictures.await([&](auto& p) { return p.directory == (root / "Folder").string(); }, "the folder, by Open", answer);
  activateRow("Inner.app");

  EXPECT_EQ(answer.get(), NSOKButton);
  ASSERT_NE(panel->filename(), nil);
  EXPECT_EQ(panel->filename()->utf8(), (root / "Folder/Inner.app").string());
  expectCalledOnTheRunThreadOnly();

  // Once the run has returned the dialog is gone and nothing more is asked.
  std::size_t asked = delegate->count();
  drainUIThread();
  EXPECT_FALSE(panelIsUp());
  EXPECT_EQ(delegate->count(), asked);
}

TEST_F(OpenPanelOnScreen, StartDirectoryAndPreselectedFile) {
  std::string home = (root / "Folder").string();
  std::string previousHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  struct Case {
    const char* what;
    std::optional<std::string> directory;  // nullopt: nil
    const char* file;
    std::string opens;  // empty: the applications (this machine's; their rows are not checked here)
    const char* selected;
  } cases[] = {
      {"the given directory", root.string(), nullptr, root.string(), "Folder"},
      {"with a file to select", root.string(), "Reader.app", root.string(), "Reader.app"},
      {"a directory that does not exist", (root / "gone").string(), nullptr, "", nullptr},
      {"below a file, no directory either", (root / "notes.txt/gone").string(), nullptr, "", nullptr},
      {"a file, not a directory", (root / "notes.txt").string(), nullptr, home, "Inner.app"},
      {"nil", std::nullopt, nullptr, home, "Inner.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = start(c.directory ? S(*c.directory) : nil, c.file ? S(c.file) : nil, nil);
    panel::Picture p = pictures.await([](auto&) { return true; }, c.what, answer);
    EXPECT_EQ(p.directory, c.opens);
    EXPECT_EQ(p.applications, c.opens.empty());
    if (c.selected) {
      EXPECT_EQ(selectedName(p), c.selected);
    }
    click("open-panel-cancel");
    EXPECT_EQ(answer.get(), NSCancelButton);
    EXPECT_EQ(panel->filename(), nil);
    drainUIThread();
  }
  setenv("HOME", previousHome.c_str(), 1);
}

// What each gesture answers, emulated on the widgets.
TEST_F(OpenPanelOnScreen, WhatEachGestureAnswers) {
  struct Case {
    const char* what;
    bool canChooseDirectories;
    std::function<void()> gesture;
    NSInteger answer;
    const char* chosen;  // under root; nullptr: no file name
  } cases[] = {
      {"Cancel", false, [] { click("open-panel-cancel"); }, NSCancelButton, nullptr},
      {"Open on a choosable item", false,
       [] {
         selectRow("Reader.app");
         click("open-panel-open");
       },
       NSOKButton, "Reader.app"},
      {"double click on a choosable file", false, [] { activateRow("x.app"); }, NSOKButton, "x.app"},
      {"Open on a folder that can be chosen", true, [] { click("open-panel-open"); }, NSOKButton, "Folder"},
      {"double click on a greyed item, then Cancel", false,
       [] {
         activateRow("Kit.bundle");
         selectRow("Kit.bundle");
         click("open-panel-open");
         click("open-panel-cancel");
       },
       NSCancelButton, nullptr},
      {"closing the window", false,
       [] { user("open-panel-list", [](GtkWidget* w) { gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(w))); }); },
       NSCancelButton, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    panel->setCanChooseDirectories(c.canChooseDirectories ? YES : NO);
    auto answer = start(S(root.string()), nil, NSArray::arrayWithObject(S("app")));
    pictures.await([](auto&) { return true; }, c.what, answer);
    c.gesture();
    ASSERT_NO_FATAL_FAILURE(expectAnswer(answer, c.answer, c.chosen));
    drainUIThread();
    EXPECT_FALSE(panelIsUp());
  }
}

// The delegate is slow: the UI thread goes on, the user cancels meanwhile,
// and the listing that the run finishes afterwards finds no dialog.
TEST_F(OpenPanelOnScreen, TheUIThreadNeverWaitsForTheCallingThread) {
  std::promise<void> blocked, release;
  auto released = release.get_future().share();
  bool once = false;
  delegate->onAsk = [&](const std::string& path) {
    if (base(path) != "deep.txt" || once) return;
    once = true;
    blocked.set_value();
    released.wait();
  };
  auto answer = start(S(root.string()), nil, nil);
  pictures.await([](auto&) { return true; }, "the first picture", answer);

  activateRow("Folder");
  blocked.get_future().wait();
  // The delegate holds the calling thread; the dialog still takes the user.
  EXPECT_TRUE(panelIsUp());
  click("open-panel-cancel");
  EXPECT_FALSE(panelIsUp());
  release.set_value();

  EXPECT_EQ(answer.get(), NSCancelButton);
  std::size_t asked = delegate->count();
  drainUIThread();
  EXPECT_EQ(delegate->count(), asked);
  expectCalledOnTheRunThreadOnly();
}

// The keyboard and the pointer from outside, through XTEST, once the dialog
// has the input focus.
TEST_F(OpenPanelOnScreen, KeyboardAndPointer) {
  const char* xdotool = std::getenv("VOSTREL_XDOTOOL");
  if (xdotool == nullptr || *xdotool == '\0') GTEST_SKIP() << "xdotool is not installed";
  auto keys = [&](std::vector<std::string> args) {
    args.insert(args.begin(), xdotool);
    ASSERT_EQ(run(args), 0);
  };
  using Wanted = std::function<bool(const panel::Picture&)>;
  struct Step {
    std::vector<std::string> xdotool;                                        // empty: none
    Wanted until;                                                            // nullptr: no wait
    std::function<std::vector<std::string>(const panel::Picture&)> pointer;  // xdotool arguments from the picture
  };
  std::string folder = (root / "Folder").string(), top = root.string();
  struct Case {
    const char* what;
    std::vector<Step> steps;
    NSInteger answer;
    const char* chosen;
  } cases[] = {
      {"type-ahead and Return choose",
       {{{"type", "--delay", "20", "Reader"}, nullptr, nullptr}, {{"key", "Return"}, nullptr, nullptr}},
       NSOKButton,
       "Reader.app"},
      {"Escape cancels", {{{"key", "Escape"}, nullptr, nullptr}}, NSCancelButton, nullptr},
      {"Return enters a folder, BackSpace goes back, Tab and Down pick the pop-up's second item, Escape",
       {{{"key", "Return"}, [&](auto& p) { return p.directory == folder; }, nullptr},
        {{"key", "BackSpace"}, [&](auto& p) { return p.directory == top && selectedName(p) == "Folder"; }, nullptr},
        {{"key", "Tab", "Down"}, [](auto& p) { return p.popupSelected == 1 && p.rows.size() == 3; }, nullptr},
        {{"key", "Escape"}, nullptr, nullptr}},
       NSCancelButton,
       nullptr},
      {"the pop-up's menu, opened by the pointer, picks by Down and Return; then Escape",
       {{{},
         nullptr,
         [](const panel::Picture& p) {
           return std::vector<std::string>{"mousemove", std::to_string(p.popup.x), std::to_string(p.popup.y), "click",
                                           "1"};
         }},
        {{"key", "Down", "Return"}, [](auto& p) { return p.popupSelected == 1 && p.rows.size() == 3; }, nullptr},
        {{"key", "Escape"}, nullptr, nullptr}},
       NSCancelButton,
       nullptr},
      {"double click on a choosable item",
       {{{},
         nullptr,
         [](const panel::Picture& p) {
           for (auto& r : p.rows)
             if (r.name == "x.app")
               return std::vector<std::string>{"mousemove",
                                               std::to_string(r.at.x),
                                               std::to_string(r.at.y),
                                               "click",
                                               "--repeat",
                                               "2",
                                               "--delay",
                                               "80",
                                               "1"};
           return std::vector<std::string>{};
         }}},
       NSOKButton,
       "x.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = start(S(root.string()), nil, NSArray::arrayWithObject(S("app")));
    panel::Picture now = pictures.await([](auto& p) { return p.focused; }, "the input focus", answer);
    for (const Step& s : c.steps) {
      if (!s.xdotool.empty()) keys(s.xdotool);
      if (s.pointer) keys(s.pointer(now));
      if (s.until) now = pictures.await(s.until, c.what, answer);
    }
    ASSERT_NO_FATAL_FAILURE(expectAnswer(answer, c.answer, c.chosen));
    expectCalledOnTheRunThreadOnly();
    drainUIThread();
    // The pop-up's second item stays picked in the model; the next case starts on the first.
    popup->selectItemAtIndex(0);
  }
}

// The panel asked for a folder that does not exist shows the registered
// applications, bundles and desktop entries of fixture folders alike, each
// under its display name with its own icon, filtered by the delegate by its
// real path; the places leave the view and come back; a row chosen answers
// the application's path. The pictures are kept in the build folder
// (VOSTREL_APPLICATIONS_PICTURES).
TEST_F(OpenPanelOnScreen, TheApplicationsWhereTheFolderDoesNotExist) {
  namespace images = vostrel::test;
  const fs::path apps = root / "AppsView/Applications", share = root / "AppsView/share",
                 entries = share / "applications", home = root / "Folder";
  const InfoPlist application = InfoPlist().string("CFBundlePackageType", "APPL");
  makeBundle(apps / "Painter.app", InfoPlist(application).string("CFBundleIconFile", "painter.png"));
  writeFile(apps / "Painter.app/Contents/Resources/painter.png", images::png(32, 32, {0, 0, 255, 255}));
  writeFile(root / "AppsView/red.png", images::png(48, 48, {255, 0, 0, 255}));
  auto entry = [](const std::string& name, const std::string& more) {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true %f\n" + more;
  };
  writeFile(entries / "red.desktop", entry("Red Viewer", "Icon=" + (root / "AppsView/red.png").string() + "\n"));
  // Icons that cannot be read: still rows, with the theme's icon.
  writeFile(entries / "sub/broken.desktop", entry("Broken Icon", "Icon=/nonexistent/broken.png\n"));
  writeFile(root / "AppsView/garbage.png", "not an image at all");
  writeFile(entries / "garbage.desktop",
            entry("Garbage Icon", "Icon=" + (root / "AppsView/garbage.png").string() + "\n"));
  // A Name that is not UTF-8 makes the entry damaged: skipped.
  writeFile(entries / "badname.desktop", "[Desktop Entry]\nType=Application\nName=\xff\xfe\nExec=true\n");
  writeFile(entries / "refused.desktop", entry("Refused", ""));
  // No application: not listed.
  writeFile(entries / "link.desktop", "[Desktop Entry]\nType=Link\nName=A Link\nURL=https://example.org/\n");

  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  auto set = [&](const char* name, const std::string& value) {
    const char* before = std::getenv(name);
    saved.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
    setenv(name, value.c_str(), 1);
  };
  set("VOSTREL_APPLICATION_DIRS", apps.string());
  set("VOSTREL_CORESERVICES_DIR", (root / "AppsView/no-core-services").string());
  set("XDG_DATA_HOME", (root / "AppsView/no-data-home").string());
  set("XDG_DATA_DIRS", share.string());
  set("HOME", home.string());
  const char* kept = std::getenv("VOSTREL_APPLICATIONS_PICTURES");
  if (kept && *kept) {
    fs::remove_all(kept);
    fs::create_directories(kept);
    set("VOSTREL_PANEL_SCREENSHOT_DIR", kept);
  }
  delegate->refused = {"refused.desktop"};

  const std::string red = (entries / "red.desktop").string(), painter = (apps / "Painter.app").string();
  struct Case {
    const char* chosen;  // the row activated at the end
    std::string path;    // what the run answers
  } cases[] = {{"Red Viewer", red}, {"Painter", painter}};
  bool walked = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    auto answer = start(S((root / "AppsView/Applications-not-here").string()), nil, NSArray::arrayWithObject(S("app")));
    panel::Picture first = pictures.await([](auto& p) { return p.applications && !p.rows.empty(); },
                                          "the applications", answer);
    EXPECT_EQ(first.directory, "");
    EXPECT_FALSE(first.upEnabled) << "the applications have no parent folder";
    ASSERT_EQ(names(first), (std::vector<std::string>{"Broken Icon", "Garbage Icon", "Painter", "Red Viewer"}))
        << panel::describe(first);
    struct Expected {
      panel::Kind kind;
      unsigned long icon;  // the own icon's centre; 0: not checked
    } expected[] = {{panel::Kind::File, 0},
                    {panel::Kind::File, 0},
                    {panel::Kind::Package, 0x0000ffffUL},
                    {panel::Kind::File, 0xff0000ffUL}};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
      SCOPED_TRACE(first.rows[i].name);
      EXPECT_EQ(first.rows[i].kind, expected[i].kind);
      EXPECT_TRUE(first.rows[i].enabled);
      EXPECT_TRUE(first.rows[i].choosable) << "an application, bundle or entry, is of the type \"app\"";
      if (expected[i].icon) {
        EXPECT_TRUE(first.rows[i].ownIcon);
        EXPECT_EQ(first.rows[i].iconCentre, expected[i].icon) << std::hex << first.rows[i].iconCentre;
      }
    }
    {
      std::lock_guard<std::mutex> hold(delegate->lock);
      std::set<std::string> asked;
      for (auto& a : delegate->asked) asked.insert(a.second);
      for (const std::string& p : {red, painter, (entries / "sub/broken.desktop").string(),
                                   (entries / "refused.desktop").string()})
        EXPECT_TRUE(asked.count(p)) << "the delegate is asked about the real path " << p;
      EXPECT_FALSE(asked.count((entries / "link.desktop").string())) << "a link is no application";
    }

    if (!walked) {
      walked = true;
      // The second item's filter takes only *.app paths: the bundles.
      pickPopupItem(1);
      panel::Picture all = pictures.await([](auto& p) { return p.popupSelected == 1 && p.rows.size() == 1; },
                                          "the second item's applications", answer);
      EXPECT_EQ(names(all), std::vector<std::string>{"Painter"});
      EXPECT_TRUE(all.applications);
      pickPopupItem(0);
      pictures.await([](auto& p) { return p.popupSelected == 0 && p.rows.size() == 4; }, "the first item again",
                     answer);
      // Home leaves for the file system, Applications comes back.
      click("open-panel-home");
      panel::Picture files = pictures.await([&](auto& p) { return p.directory == home.string(); }, "the home", answer);
      EXPECT_FALSE(files.applications);
      EXPECT_EQ(names(files), (std::vector<std::string>{"Inner.app", "deep.txt"}));
      click("open-panel-applications");
      pictures.await([](auto& p) { return p.applications && p.rows.size() == 4; }, "the applications again", answer);
    }
    activateRow(c.chosen);
    EXPECT_EQ(answer.get(), NSOKButton);
    ASSERT_NE(panel->filename(), nil);
    EXPECT_EQ(panel->filename()->utf8(), c.path);
    expectCalledOnTheRunThreadOnly();
    drainUIThread();
    popup->selectItemAtIndex(0);
  }
  for (auto it = saved.rbegin(); it != saved.rend(); ++it)
    if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
    else unsetenv(it->first.c_str());
  fs::remove_all(root / "AppsView");
}
