// NSWorkspace's package test and application lookup, and NSFileManager's
// display names, on application folders the test builds: the contracts the
// library's lookups pass on to Java.
#include <platform/AppKit.h>

#include <vostrel-fixtures/Bundles.h>
#include <vostrel-fixtures/Files.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using vostrel::ScopedAutoreleasePool;
using vostrel::testing::InfoPlist;
using vostrel::testing::makeBundle;
using vostrel::testing::writeFile;

namespace {

// Each test gets a new instance, so a fresh tree, and may rewrite bundles or add links without
// touching another test's files. Both application folders hold a Mivra.app, told apart by path and
// by contents.
class Workspace : public ::testing::Test {
 protected:
  void SetUp() override {
    makeBundle(first / "Mivra.app",
               InfoPlist().string("CFBundleName", "Mivra").flag("LSHasLocalizedDisplayName", true));
    writeFile(first / "Mivra.app/Contents/Resources/de.lproj/InfoPlist.strings",
              "/* German */\n\"CFBundleDisplayName\" = \"Mivra (Deutsch)\";\n");
    // Only CFBundleName is given here, without CFBundleDisplayName, so a name taken from the
    // English table must come from the bundle name.
    writeFile(first / "Mivra.app/Contents/Resources/en.lproj/InfoPlist.strings",
              "\"CFBundleName\" = \"Mivra English\";\n");
    // The bundle name differs from the folder's name on purpose: DisplayNames expects "Mivra" for
    // this bundle, so its answer comes from the folder name less its extension, not from "Other".
    makeBundle(second / "Mivra.app", InfoPlist().string("CFBundleName", "Other"));
    makeBundle(first / "Plain.app", InfoPlist().string("CFBundleName", "Plain"));
    // The property list is cut off inside a key. The folder still counts as a package and still
    // gets a display name, but the lookup by name must not find it.
    writeFile(first / "Broken.app/Contents/Info.plist", "<plist><dict><key>");
    writeFile(root / "notes.txt", "text");
    writeFile(root / "fake.app", "a file, not a bundle");
    fs::create_directories(root / "Folder");
    fs::create_directories(root / "Kit.framework");
    // Order matters: the search takes the folders from left to right, and the lookups by name
    // expect the copy of Mivra.app in the first.
    setenv("VOSTREL_APPLICATION_DIRS", (first.string() + ":" + second.string()).c_str(), 1);
    setenv("VOSTREL_CORESERVICES_DIR", (root / "CoreServices").c_str(), 1);
  }
  // LANGUAGE would otherwise carry over into later tests in this process. The two folder variables
  // need no such care within the fixture, as SetUp writes them again.
  void TearDown() override { unsetenv("LANGUAGE"); }
  NSString* S(const fs::path& p) { return NSString::stringWithUTF8String(p.c_str()); }

  vostrel::testing::TempDir dir;
  // Members are initialised in the order they are declared, so dir must stay above root, and root
  // ahead of first and second, whose initialisers read it.
  const fs::path root = dir.path(), first = root / "Applications", second = root / "More Applications";
  // Declared last, so it is destroyed first, while the temporary folder's object still exists.
  ScopedAutoreleasePool pool;
};

}  // namespace

// A package must exist, be a directory and have a package extension: Folder lacks the extension,
// fake.app is a file and missing.app is not there.
TEST_F(Workspace, PackageTest) {
  NSWorkspace* ws = NSWorkspace::sharedWorkspace();
  struct Case {
    fs::path path;
    BOOL package;
  } cases[] = {
      {first / "Mivra.app", YES},   {(first / "Mivra.app").string() + "/", YES},
      {first / "Broken.app", YES},  // a package by its extension, damaged or not
      {root / "Kit.framework", YES}, {root / "Folder", NO},  {root / "notes.txt", NO},
      {root / "fake.app", NO},      {root / "missing.app", NO}, {"", NO},
  };
  for (const auto& c : cases) EXPECT_EQ(ws->isFilePackageAtPath(S(c.path)), c.package) << c.path;
  EXPECT_EQ(ws->isFilePackageAtPath(nil), NO);
}

// The extension may be left out, but letter case counts: "Mivra" and "Mivra.app" find the same
// bundle, "mivra" finds none.
TEST_F(Workspace, ApplicationsByName) {
  NSWorkspace* ws = NSWorkspace::sharedWorkspace();
  struct Case {
    const char* name;
    const char* found;  // nullptr: nil
  } cases[] = {{"Mivra", "Mivra.app"}, {"Mivra.app", "Mivra.app"}, {"mivra", nullptr},
               {"Broken", nullptr},    {"Nothing", nullptr},        {"", nullptr}};
  for (const auto& c : cases) {
    NSString* path = ws->fullPathForApplication(NSString::stringWithUTF8String(c.name));
    if (!c.found) {
      EXPECT_EQ(path, nil) << c.name;
    } else {
      // An assertion that ends the test, as the next check calls through the pointer.
      ASSERT_NE(path, nil) << c.name;
      EXPECT_EQ(path->utf8(), (first / c.found).string()) << "the first folder wins";
    }
  }
  EXPECT_EQ(ws->fullPathForApplication(nil), nil);
}

// Through a linked application folder or a linked entry, the path answered
// is the canonical one.
TEST_F(Workspace, ApplicationsReachedThroughLinks) {
  fs::create_directory_symlink(first, root / "Linked Applications");
  fs::create_directories(root / "Entries");
  fs::create_directory_symlink(second / "Mivra.app", root / "Entries/Mivra.app");
  for (const auto& [folder, canonical] : {std::pair{root / "Linked Applications", first / "Mivra.app"},
                                          std::pair{root / "Entries", second / "Mivra.app"}}) {
    // Replaces the fixture's list, so the bundle can be reached only through the link. The two
    // rounds expect different bundles, so the variable has to be read again for the second lookup.
    setenv("VOSTREL_APPLICATION_DIRS", folder.c_str(), 1);
    NSString* path = NSWorkspace::sharedWorkspace()->fullPathForApplication(CFSTR("Mivra"));
    ASSERT_NE(path, nil) << folder;
    EXPECT_EQ(path->utf8(), canonical.string()) << folder;
  }
}

TEST_F(Workspace, DisplayNames) {
  NSFileManager* fm = NSFileManager::defaultManager();
  struct Case {
    const char* languages;
    fs::path path;
    const char* name;
  } cases[] = {
      {"de", first / "Mivra.app", "Mivra (Deutsch)"},
      {"de_DE", (first / "Mivra.app").string() + "/", "Mivra (Deutsch)"},
      {"en", first / "Mivra.app", "Mivra English"},   // no display name there: the bundle name
      {"fr", first / "Mivra.app", "Mivra English"},   // not localized for French: English
      {"de", second / "Mivra.app", "Mivra"},          // no LSHasLocalizedDisplayName
      {"de", first / "Plain.app", "Plain"},
      {"de", first / "Broken.app", "Broken"},
      {"de", root / "notes.txt", "notes.txt"},
      {"de", root / "fake.app", "fake.app"},          // a file keeps its extension
      {"de", root / "missing", "missing"},
  };
  for (const auto& c : cases) {
    setenv("LANGUAGE", c.languages, 1);
    // The "de" and "en" rows ask for the same path; in a shared pool the second could be given the
    // German name kept for the first.
    ScopedAutoreleasePool call;  // names are kept for the length of a pool
    NSString* name = fm->displayNameAtPath(S(c.path));
    ASSERT_NE(name, nil) << c.path;
    EXPECT_EQ(name->utf8(), c.name) << c.path << " in " << c.languages;
  }
  EXPECT_EQ(fm->displayNameAtPath(nil), nil);
  EXPECT_EQ(fm->displayNameAtPath(NSString::string()), nil);
}

TEST_F(Workspace, ANameIsKeptForThePoolAndReadAgainInTheNext) {
  NSFileManager* fm = NSFileManager::defaultManager();
  setenv("LANGUAGE", "de", 1);
  // Made under the fixture's pool, outside the inner ones, so the same path object serves all the
  // blocks below.
  NSString* mivra = S(first / "Mivra.app");
  // Rewrites only the German strings file; the bundle's path stays the same, so a changed answer
  // can come only from reading that file again.
  auto rename = [&](const char* to) {
    writeFile(first / "Mivra.app/Contents/Resources/de.lproj/InfoPlist.strings",
              std::string("\"CFBundleDisplayName\" = \"") + to + "\";\n");
  };
  {
    ScopedAutoreleasePool call;
    EXPECT_EQ(fm->displayNameAtPath(mivra)->utf8(), "Mivra (Deutsch)");
    rename("Mivra neu");
    EXPECT_EQ(fm->displayNameAtPath(mivra)->utf8(), "Mivra (Deutsch)") << "within one pool";
  }
  {
    ScopedAutoreleasePool call;
    EXPECT_EQ(fm->displayNameAtPath(mivra)->utf8(), "Mivra neu") << "the next pool reads again";
  }
  {
    // Many names in one pool: each is kept, the first ones and the rest.
    ScopedAutoreleasePool call;
    auto item = [&](int i) { return S(root / ("item" + std::to_string(i))); };
    std::vector<NSString*> names;
    for (int i = 0; i < 20; ++i) names.push_back(fm->displayNameAtPath(item(i)));
    // Compares pointers, not text: the path string is built anew for each call, yet the very same
    // name object must come back.
    for (int i = 19; i >= 0; --i) EXPECT_EQ(fm->displayNameAtPath(item(i)), names[i]) << i;
    // Checks the text as well, since equal pointers alone would also pass if each name were nil.
    EXPECT_EQ(names[7]->utf8(), "item7");
  }
  // A strings file made for a language that had none wins over the English
  // one the name came from.
  for (const char* languages : {"fr", "de", "fr"}) {
    setenv("LANGUAGE", languages, 1);
    ScopedAutoreleasePool call;
    // The string_view makes this compare characters; two plain char pointers would compare
    // addresses.
    const char* expected = languages == std::string_view("de") ? "Mivra neu" : "Mivra English";
    EXPECT_EQ(fm->displayNameAtPath(mivra)->utf8(), expected) << languages;
  }
  // French has already fallen back to English twice by now, so this fails if that fallback is
  // remembered beyond its pool.
  writeFile(first / "Mivra.app/Contents/Resources/fr.lproj/InfoPlist.strings",
            "\"CFBundleDisplayName\" = \"Mivra (fr)\";\n");
  {
    ScopedAutoreleasePool call;
    EXPECT_EQ(fm->displayNameAtPath(mivra)->utf8(), "Mivra (fr)") << "a language's file made later";
  }
}

TEST_F(Workspace, FileExistence) {
  NSFileManager* fm = NSFileManager::defaultManager();
  // Starts as YES so that the NO expected for a plain file proves the flag was written. Likewise
  // the missing path comes after a YES and must reset it.
  BOOL directory = YES;
  EXPECT_EQ(fm->fileExistsAtPath_isDirectory(S(root / "notes.txt"), &directory), YES);
  EXPECT_EQ(directory, NO);
  EXPECT_EQ(fm->fileExistsAtPath_isDirectory(S(root / "Folder"), &directory), YES);
  EXPECT_EQ(directory, YES);
  EXPECT_EQ(fm->fileExistsAtPath_isDirectory(S(root / "gone"), &directory), NO);
  EXPECT_EQ(directory, NO);
  EXPECT_EQ(fm->fileExistsAtPath(nil), NO);
}

// Repeats are dropped, so "de:fr_FR:de" gives de and fr_FR. LC_ALL goes before LANG, and the
// encoding and modifier are cut off: "sr_RS.UTF-8@latin" gives sr_RS. C, POSIX and empty values
// end in en.
TEST(UserLanguages, FromTheEnvironment) {
  struct Case {
    const char* language;
    const char* lcAll;
    const char* lang;
    std::vector<std::string> expected;
  } cases[] = {
      {"de:fr_FR:de", nullptr, nullptr, {"de", "fr_FR"}},
      {nullptr, "pt_BR.UTF-8", "de_DE", {"pt_BR"}},
      {nullptr, nullptr, "sr_RS.UTF-8@latin", {"sr_RS"}},
      {nullptr, nullptr, "C", {"en"}},
      {nullptr, nullptr, "POSIX", {"en"}},
      {"", "", nullptr, {"en"}},
  };
  for (const auto& c : cases) {
    // A null value removes the variable, while "" sets it to empty, which the last row needs.
    // LC_MESSAGES is removed for each row so that the host's own setting cannot decide the result.
    auto set = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
    set("LANGUAGE", c.language);
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", nullptr);
    set("LANG", c.lang);
    EXPECT_EQ(vostrel::userLanguages(), c.expected) << (c.language ? c.language : "") << "/" << (c.lang ? c.lang : "");
  }
}
