// Desktop entries as applications, against GIO as the oracle: on a fixture
// of applications folders (subfolder IDs, an ID hidden by an earlier
// folder, Hidden, TryExec, a missing Exec program, NoDisplay, Added and
// Removed Associations, a desktop-specific list, localized names, an entry
// that claims only a parent type) and on this machine's own entries, the
// entries LSCopyApplicationURLsForURL answers for a file are the desktop
// files g_app_info_get_all_for_type gives for the type GIO's file
// information names, and the entries each claimed type opens are GIO's.
// GIO reads claims from mimeinfo.cache only: update-desktop-database
// writes it for the fixture first. GIO keeps its folders for the life of
// the process, so each comparison runs in a child with the settings given
// (GIO's file information and application lists keep process-wide state
// that a leak check would report: the children check none; the tests in
// this process check ours).
//
// Then, in this process: the fixture's answers spelled out, a newly
// copied entry seen without any cache, LSCanURLAcceptURL for entries, and
// when a build tells its caller it found entries to read; in a child of
// its own, queries that meet the MIME database opening ahead.
#include <platform/LaunchServices.h>

#include <launchservices/DesktopEntries.h>
#include <launchservices/EntryClaims.h>
#include <launchservices/MimeTypes.h>

#include <vostrel-fixtures/Files.h>
#include <vostrel-testing/Isolated.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using vostrel::ScopedAutoreleasePool;
using vostrel::testing::writeFile;

namespace {

using Paths = std::set<std::string>;

const std::pair<std::string, std::string> kNoLeakCheck{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"};

std::string entry(const std::string& name, const std::string& more) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=sh -c true %F\n" + more;
}

// The fixture: a user's data folder and two system ones (the second holds
// only a link to this machine's MIME database, so that no entry of the
// machine's comes in), a configuration folder and the files to open.
struct Fixture {
  vostrel::testing::TempDir dir;
  const fs::path root = dir.path();
  const fs::path user = root / "user", system = root / "system", mimeOnly = root / "mime-only",
                 config = root / "config", files = root / "files";

  Fixture() {
    const fs::path userApps = user / "applications", apps = system / "applications";
    writeFile(userApps / "editor.desktop",
              entry("Editor", "Name[de]=Bearbeiter\nName[de_CH]=Bearbeiter (Schweiz)\nMimeType=text/plain;\n"));
    writeFile(userApps / "override.desktop", entry("User Override", "MimeType=image/png;\n"));
    writeFile(userApps / "gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\n");
    writeFile(apps / "override.desktop", entry("System Override", "MimeType=text/plain;\n"));
    writeFile(apps / "gone.desktop", entry("Gone", "MimeType=text/plain;\n"));
    writeFile(apps / "vendor/viewer.desktop", entry("Viewer", "MimeType=image/png;text/x-csrc;\n"));
    writeFile(apps / "tryexec.desktop", entry("Try", "TryExec=/nonexistent/vostrel-program\nMimeType=text/plain;\n"));
    writeFile(apps / "noexec.desktop",
              "[Desktop Entry]\nType=Application\nName=No Exec\nExec=vostrel-no-such-program %f\nMimeType=text/plain;\n");
    writeFile(apps / "quiet.desktop", entry("Quiet", "NoDisplay=true\nMimeType=text/plain;\n"));
    writeFile(apps / "link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nURL=file:///\nMimeType=text/plain;\n");
    writeFile(apps / "removed.desktop", entry("Removed", "MimeType=image/png;\n"));
    writeFile(apps / "added.desktop", entry("Added", ""));
    writeFile(apps / "images.desktop", entry("Images", "MimeType=image/*;image/png;\n"));
    fs::create_directories(mimeOnly);
    fs::create_symlink("/usr/share/mime", mimeOnly / "mime");
    writeFile(config / "mimeapps.list",
              "[Added Associations]\nimage/png=added.desktop;\n[Removed Associations]\nimage/png=removed.desktop;\n");
    // Only default applications count in a desktop's own list.
    writeFile(config / "vostreltest-mimeapps.list", "[Added Associations]\ntext/plain=added.desktop;\n");
    writeFile(files / "notes.txt", "plain words\n");
    writeFile(files / "main.c", "int main(void) { return 0; }\n");
    writeFile(files / "picture.png", png());
    writeFile(files / "no-name", png());  // typed by its content
    writeFile(files / "words", "nothing but words in a file\n");
    writeFile(files / "empty.txt", "");
    writeFile(files / "empty", "");
    for (const auto& folder : {userApps, apps}) {
      const std::string command = "update-desktop-database '" + folder.string() + "' 2>/dev/null";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("update-desktop-database failed");
    }
  }

  static std::string png() {
    return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  }

  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"HOME", (root / "home").string()},
            {"XDG_DATA_HOME", user.string()},
            {"XDG_DATA_DIRS", system.string() + ":" + mimeOnly.string()},
            {"XDG_CONFIG_HOME", config.string()},
            {"XDG_CONFIG_DIRS", (root / "no-config").string()},
            {"XDG_CURRENT_DESKTOP", "VostrelTest"}};
  }
  void apply() const {
    for (const auto& [k, v] : environment()) setenv(k.c_str(), v.c_str(), 1);
  }
};

Paths gioApps(const std::string& type) {
  Paths out;
  GList* apps = g_app_info_get_all_for_type(type.c_str());
  for (GList* a = apps; a; a = a->next)
    if (const char* file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(a->data))) out.insert(file);
  g_list_free_full(apps, g_object_unref);
  return out;
}

std::string gioFileType(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  std::string type = info && g_file_info_get_content_type(info) ? g_file_info_get_content_type(info) : "";
  if (info) g_object_unref(info);
  g_object_unref(file);
  return type;
}

// The desktop entries LSCopyApplicationURLsForURL answers (bundles left out).
Paths entriesFor(const std::string& path) {
  ScopedAutoreleasePool pool;
  Paths out;
  CFArrayRef list = LSCopyApplicationURLsForURL(NSURL::fileURLWithPath(NSString::stringWithUTF8String(path.c_str())),
                                                kLSRolesViewer | kLSRolesEditor);
  if (!list) return out;
  for (id u : list->items()) {
    std::string p(vostrel::as<NSURL>(u)->filePath());
    if (p.ends_with(".desktop")) out.insert(p);
  }
  CFRelease(list);
  return out;
}

std::string show(const Paths& paths) {
  std::string s = "{";
  for (const auto& p : paths) s += "\n  " + p;
  return s + "\n}";
}

// Every file of `files` and every type an entry claims: ours against GIO's.
void compareWithGio(const std::vector<std::string>& files) {
  for (const auto& file : files) {
    const std::string type = gioFileType(file);
    EXPECT_EQ(vostrel::mime::typeOfFile(file), type) << file;
    EXPECT_EQ(show(entriesFor(file)), show(gioApps(type))) << file << " (" << type << ")";
  }
  auto catalog = vostrel::ls::DesktopEntries::shared().catalog();
  std::set<std::string> claimed;
  for (const auto& e : catalog->entries) claimed.insert(e->mimeTypes.begin(), e->mimeTypes.end());
  for (const auto& type : claimed) {
    Paths ours;
    for (std::size_t i : *vostrel::ls::entriesForType(*catalog, type)) ours.insert(catalog->entries[i]->path);
    EXPECT_EQ(show(ours), show(gioApps(type))) << type;
  }
}

}  // namespace

TEST(DesktopEntriesOracle, Fixture) {
  Fixture fixture;
  auto run = vostrel::testing::runIsolated("DesktopEntriesOracle.FixtureChild",
                                           {{"VOSTREL_FIXTURE", fixture.root.string()}, {"HOME", fixture.root / "home"}, kNoLeakCheck});
  EXPECT_TRUE(run.passed()) << run.describe();
}

TEST(DesktopEntriesOracle, FixtureChild) {
  const char* root = std::getenv("VOSTREL_FIXTURE");
  if (!root) GTEST_SKIP() << "run by DesktopEntriesOracle.Fixture";
  std::vector<std::string> files;
  for (const auto& f : fs::directory_iterator(fs::path(root) / "files")) files.push_back(f.path());
  // The settings are the child's: set here, before GIO first looks.
  const fs::path r = root;
  setenv("XDG_DATA_HOME", (r / "user").c_str(), 1);
  setenv("XDG_DATA_DIRS", ((r / "system").string() + ":" + (r / "mime-only").string()).c_str(), 1);
  setenv("XDG_CONFIG_HOME", (r / "config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (r / "no-config").c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "VostrelTest", 1);
  compareWithGio(files);
}

// This machine's own entries and MIME database, for the files of a system
// and a PNG.
TEST(DesktopEntriesOracle, ThisMachine) {
  vostrel::testing::TempDir dir;
  writeFile(dir / "picture.png", Fixture::png());
  writeFile(dir / "notes.txt", "words\n");
  writeFile(dir / "main.c", "int main(void) { return 0; }\n");
  auto run = vostrel::testing::runIsolated("DesktopEntriesOracle.ThisMachineChild",
                                           {{"VOSTREL_FILES", dir.path()},
                                            {"HOME", dir / "home"},
                                            {"XDG_CONFIG_HOME", dir / "config"},
                                            kNoLeakCheck});
  EXPECT_TRUE(run.passed()) << run.describe();
}

TEST(DesktopEntriesOracle, ThisMachineChild) {
  const char* files = std::getenv("VOSTREL_FILES");
  if (!files) GTEST_SKIP() << "run by DesktopEntriesOracle.ThisMachine";
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_DATA_DIRS");
  unsetenv("XDG_CONFIG_DIRS");
  std::vector<std::string> paths = {"/etc/hosts", "/etc/passwd"};
  for (const auto& f : fs::directory_iterator(files))
    if (f.is_regular_file()) paths.push_back(f.path());
  compareWithGio(paths);
}

class DesktopEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture.apply();
    setenv("VOSTREL_APPLICATION_DIRS", (fixture.root / "no-bundles").c_str(), 1);
    setenv("VOSTREL_CORESERVICES_DIR", (fixture.root / "no-bundles").c_str(), 1);
  }
  std::string user(const std::string& name) const { return (fixture.user / "applications" / name).string(); }
  std::string sys(const std::string& name) const { return (fixture.system / "applications" / name).string(); }
  std::string file(const std::string& name) const { return (fixture.files / name).string(); }
  Fixture fixture;
  ScopedAutoreleasePool pool;
};

TEST_F(DesktopEntriesTest, WhoOpensWhat) {
  struct Case {
    std::string file;
    Paths expected;
  } cases[] = {
      // The user's editor, the NoDisplay entry; not the hidden, the
      // overridden, the TryExec or Exec-less ones, nor the link.
      {file("notes.txt"), {user("editor.desktop"), sys("quiet.desktop")}},
      // A C file is a text/plain: the editor through the parent type, the
      // viewer by its own claim.
      {file("main.c"), {user("editor.desktop"), sys("quiet.desktop"), sys("vendor/viewer.desktop")}},
      // Added and Removed Associations; image/* is no type of its own.
      {file("picture.png"), {user("override.desktop"), sys("vendor/viewer.desktop"), sys("added.desktop"), sys("images.desktop")}},
      {file("no-name"), {user("override.desktop"), sys("vendor/viewer.desktop"), sys("added.desktop"), sys("images.desktop")}},
      {file("words"), {user("editor.desktop"), sys("quiet.desktop")}},
      {file("missing.txt"), {user("editor.desktop"), sys("quiet.desktop")}},  // typed by name
      {file("empty.txt"), {user("editor.desktop"), sys("quiet.desktop")}},  // its name says text/plain
      {file("empty"), {user("editor.desktop"), sys("quiet.desktop")}},  // no bytes: text
  };
  for (const auto& c : cases) EXPECT_EQ(show(entriesFor(c.file)), show(c.expected)) << c.file;
}

TEST_F(DesktopEntriesTest, EntriesAndTheirNames) {
  auto catalog = vostrel::ls::DesktopEntries::shared().catalog();
  const auto* editor = catalog->entryAtPath(user("editor.desktop"));
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->id, "editor.desktop");
  EXPECT_EQ(editor->programName(), "sh");
  struct Case {
    std::vector<std::string> languages;
    std::string name;
  } names[] = {
      {{"de_CH"}, "Bearbeiter (Schweiz)"}, {{"de-AT"}, "Bearbeiter"}, {{"fr", "de"}, "Bearbeiter"},
      {{"fr"}, "Editor"},                  {{}, "Editor"},
  };
  for (const auto& n : names) EXPECT_EQ(editor->localizedName(n.languages), n.name) << testing::PrintToString(n.languages);
  const auto* viewer = catalog->entryAtPath(sys("vendor/viewer.desktop"));
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->id, "vendor-viewer.desktop");
  for (const char* gone : {"override.desktop", "gone.desktop", "tryexec.desktop", "noexec.desktop", "link.desktop"})
    EXPECT_EQ(catalog->entryAtPath(sys(gone)), nullptr) << gone;
  EXPECT_NE(catalog->entryAtPath(sys("quiet.desktop")), nullptr);
}

TEST_F(DesktopEntriesTest, ANewlyCopiedEntryIsSeenWithoutItsCache) {
  EXPECT_EQ(entriesFor(file("notes.txt")).count(user("new.desktop")), 0u);
  const auto before = vostrel::ls::DesktopEntries::shared().readCounts();
  EXPECT_EQ(entriesFor(file("notes.txt")).size(), 2u);
  EXPECT_EQ(vostrel::ls::DesktopEntries::shared().readCounts().files, before.files) << "nothing changed: nothing read";
  writeFile(user("new.desktop"), entry("New", "MimeType=text/plain;\n"));
  EXPECT_EQ(entriesFor(file("notes.txt")).count(user("new.desktop")), 1u);
  fs::remove(user("editor.desktop"));
  EXPECT_EQ(entriesFor(file("notes.txt")).count(user("editor.desktop")), 0u);
  // A program installed on PATH makes its entry installed.
  fs::create_directories(fixture.root / "bin");
  setenv("PATH", ((fixture.root / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  EXPECT_EQ(entriesFor(file("notes.txt")).count(sys("noexec.desktop")), 0u);
  writeFile((fixture.root / "bin/vostrel-no-such-program").string(), "#!/bin/sh\n");
  fs::permissions(fixture.root / "bin/vostrel-no-such-program", fs::perms::owner_all);
  EXPECT_EQ(entriesFor(file("notes.txt")).count(sys("noexec.desktop")), 1u);
  // So does an absolute TryExec program that was missing when the entry
  // was first read.
  const std::string tool = (fixture.root / "opt/vostrel-tool").string();
  writeFile(user("tool.desktop"), entry("Tool", "TryExec=" + tool + "\nMimeType=text/plain;\n"));
  EXPECT_EQ(entriesFor(file("notes.txt")).count(user("tool.desktop")), 0u);
  writeFile(tool, "#!/bin/sh\n");
  fs::permissions(tool, fs::perms::owner_all);
  EXPECT_EQ(entriesFor(file("notes.txt")).count(user("tool.desktop")), 1u);
}

TEST_F(DesktopEntriesTest, CanURLAcceptURL) {
  auto url = [](const std::string& p) { return NSURL::fileURLWithPath(NSString::stringWithUTF8String(p.c_str())); };
  struct Case {
    std::string target, item;
    LSRolesMask roles;
    OSStatus status;
    bool accepts;
  } cases[] = {
      {user("editor.desktop"), file("main.c"), kLSRolesViewer | kLSRolesEditor, noErr, true},
      {user("editor.desktop"), file("main.c"), kLSRolesEditor, noErr, true},
      {user("editor.desktop"), file("picture.png"), kLSRolesViewer | kLSRolesEditor, noErr, false},
      {user("editor.desktop"), file("main.c"), kLSRolesShell, noErr, false},  // entries have no other roles
      {sys("tryexec.desktop"), file("notes.txt"), kLSRolesAll, kLSNotAnApplicationErr, false},
      {file("notes.txt"), file("notes.txt"), kLSRolesAll, kLSNotAnApplicationErr, false},
  };
  for (const auto& c : cases) {
    Boolean accepts = !c.accepts;
    EXPECT_EQ(LSCanURLAcceptURL(url(c.item), url(c.target), c.roles, kLSAcceptDefault, &accepts), c.status) << c.target;
    EXPECT_EQ(bool(accepts), c.accepts) << c.target << " " << c.item;
  }
}

// A caller hears once, before the entry files are read, that a build found
// some; not when the catalog it has still stands, nor when no folder holds
// an entry.
TEST_F(DesktopEntriesTest, ABuildTellsWhenItFindsEntriesToRead) {
  vostrel::ls::DesktopEntries entries;
  const fs::path empty = fixture.root / "no-entries";
  fs::create_directories(empty / "applications");
  struct Step {
    const char* what;
    std::function<void()> change;
    int told;
  } steps[] = {
      {"the first build", [] {}, 1},
      {"nothing changed", [] {}, 0},
      {"an entry added", [&] { writeFile(user("added-now.desktop"), entry("Now", "")); }, 1},
      {"folders without entries", [&] {
         setenv("XDG_DATA_HOME", empty.c_str(), 1);
         setenv("XDG_DATA_DIRS", empty.c_str(), 1);
       }, 0},
  };
  for (const auto& step : steps) {
    step.change();
    const auto before = entries.readCounts().files;
    int told = 0;
    std::uint64_t readWhenTold = 0;
    entries.catalog([&] {
      ++told;
      readWhenTold = entries.readCounts().files;
    });
    EXPECT_EQ(told, step.told) << step.what;
    if (told) {
      EXPECT_EQ(readWhenTold, before) << step.what << ": told after a file was read";
    }
  }
}

// Queries on several threads while GIO opens ahead on as many others, in
// a process where it was not open yet, for a file whose name leaves its
// type to its bytes: each finds the type, none waits for ever.
TEST(MimeOpeningAhead, QueriesMeetTheOpening) {
  vostrel::testing::TempDir dir;
  writeFile(dir / "notes", "words\n");
  auto run = vostrel::testing::runIsolated("MimeOpeningAhead.QueriesMeetTheOpeningChild",
                                           {{"VOSTREL_FILES", dir.path()}, kNoLeakCheck});
  EXPECT_TRUE(run.passed()) << run.describe();
}

TEST(MimeOpeningAhead, QueriesMeetTheOpeningChild) {
  const char* files = std::getenv("VOSTREL_FILES");
  if (!files) GTEST_SKIP() << "run by MimeOpeningAhead.QueriesMeetTheOpening";
  // A name without a suffix: its bytes decide, through GIO.
  const std::string notes = (fs::path(files) / "notes").string();
  std::vector<std::string> types(8);
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < types.size(); ++i)
      threads.emplace_back([&, i] {
        std::optional<vostrel::mime::OpeningAhead> ahead;
        if (i % 2 == 0) ahead.emplace(notes);
        types[i] = vostrel::mime::typeOfFile(notes);
      });
    for (auto& t : threads) t.join();
  }
  for (const auto& type : types) EXPECT_EQ(type, "text/plain");
  vostrel::mime::OpeningAhead afterwards(notes);  // open already: nothing to start
  EXPECT_EQ(vostrel::mime::typeOfFile(notes), "text/plain");
}
