// Launch Services' answers to "who opens this file": claims by extension
// and by type identifier, each role, the wildcards, folders whose names
// look like documents' and packages claimed by extension,
// LSCanURLAcceptURL's statuses, and a bundle added while running.
#include <platform/LaunchServices.h>

#include <vostrel-fixtures/Bundles.h>
#include <vostrel-fixtures/Files.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using vostrel::ScopedAutoreleasePool;
using vostrel::testing::DocumentType;
using vostrel::testing::InfoPlist;
using vostrel::testing::makeBundle;
using vostrel::testing::writeFile;

namespace {

// An application in `folder` claiming one document type.
void makeApp(const fs::path& folder, const std::string& name, const DocumentType& type) {
  // The name serves as both CFBundleName and the folder name, so the tests expect "Viewer.app" for
  // an application made as "Viewer".
  makeBundle(folder / (name + ".app"),
             InfoPlist().string("CFBundleName", name).string("CFBundlePackageType", "APPL").documentTypes({type}));
}

// Each test gets its own folder of applications and documents. The environment is the process's,
// so SetUp points it at the new folder before the test's first query.
class DocumentClaims : public ::testing::Test {
 protected:
  void SetUp() override {
    // The claims differ in extension, content type or role, so a name missing from or extra in an
    // expected set points to the rule that went wrong.
    makeApp(apps, "Viewer", {.extensions = {"txt"}, .role = "Viewer"});
    makeApp(apps, "Editor", {.contentTypes = {"public.plain-text"}, .role = "Editor"});
    makeApp(apps, "Shell", {.extensions = {"txt"}, .role = "Shell"});
    makeApp(apps, "Nobody", {.extensions = {"txt"}, .role = "None"});
    makeApp(apps, "Upper", {.extensions = {"TXT"}});  // no role given: a viewer
    // The wildcard covers files of any extension or none, but the tests expect it to leave folders
    // alone.
    makeApp(apps, "Star", {.extensions = {"*"}, .role = "Viewer"});
    makeApp(apps, "Data", {.contentTypes = {"public.data"}, .role = "Editor"});
    makeApp(apps, "Item", {.contentTypes = {"public.item"}, .role = "Viewer"});
    makeApp(apps, "Images", {.contentTypes = {"public.image"}, .role = "Editor"});
    makeApp(apps, "Folders", {.contentTypes = {"public.folder"}, .role = "Viewer"});
    makeApp(apps, "Rich", {.extensions = {"rtfd"}, .role = "Editor"});
    // Content types win over extensions within one document type.
    makeApp(apps, "Both", {.extensions = {"txt"}, .contentTypes = {"public.png"}, .role = "Editor"});
    // The empty dictionary names no package type, which gives CanURLAcceptURL a bundle that is not
    // an application.
    writeFile(root / "Bundle.bundle/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>");
    writeFile(root / "notes.txt", "text");
    fs::create_directories(root / "Folder");
    // A folder in spite of its suffix: claims on txt must not match it.
    fs::create_directories(root / "x.txt");
    fs::create_directories(root / "Notes.rtfd");
    setenv("VOSTREL_APPLICATION_DIRS", apps.c_str(), 1);
    setenv("VOSTREL_CORESERVICES_DIR", (root / "CoreServices").c_str(), 1);
    // Bundles only: no desktop entries of this machine's.
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
  }

  NSURL* url(const fs::path& p) { return NSURL::fileURLWithPath(NSString::stringWithUTF8String(p.c_str())); }

  // Gives the names of the applications that answer for an item. A null list becomes an empty set,
  // and the set drops order and repeats, so tests using this check neither. The list comes from a
  // Copy function and is released here, after the names are copied out.
  std::set<std::string> claimants(const fs::path& item, LSRolesMask roles) {
    std::set<std::string> names;
    CFArrayRef list = LSCopyApplicationURLsForURL(url(item), roles);
    if (!list) return names;
    for (id u : list->items()) names.insert(std::string(vostrel::as<NSURL>(u)->lastPathComponent()->utf8()));
    CFRelease(list);
    return names;
  }

  // The order matters: root is initialized from dir, and apps from root.
  vostrel::testing::TempDir dir;
  const fs::path root = dir.path(), apps = root / "Applications";
  ScopedAutoreleasePool pool;
};

}  // namespace

TEST_F(DocumentClaims, WhoOpensWhat) {
  using Names = std::set<std::string>;
  // Either role is enough to match. Shell.app and Nobody.app claim txt too, but in roles outside
  // this mask, so they stay out of the first case.
  const LSRolesMask viewerOrEditor = kLSRolesViewer | kLSRolesEditor;
  // Items such as photo.png and code.cpp are never created, so their names alone give the type.
  // For NOTES.TXT as a viewer, Viewer.app (txt) and Upper.app (TXT) both match because case is
  // ignored, while Editor.app and Data.app drop out by role. kLSRolesNone is a role that can be
  // asked for; a mask of 0 matches nothing.
  struct Case {
    fs::path item;
    LSRolesMask roles;
    Names expected;
  } cases[] = {
      {root / "notes.txt", viewerOrEditor, {"Viewer.app", "Editor.app", "Upper.app", "Star.app", "Data.app", "Item.app"}},
      {root / "NOTES.TXT", kLSRolesViewer, {"Viewer.app", "Upper.app", "Star.app", "Item.app"}},
      {root / "notes.txt", kLSRolesShell, {"Shell.app"}},
      {root / "notes.txt", kLSRolesNone, {"Nobody.app"}},
      {root / "photo.png", viewerOrEditor, {"Star.app", "Data.app", "Item.app", "Images.app", "Both.app"}},
      {root / "code.cpp", kLSRolesEditor, {"Editor.app", "Data.app"}},  // source code is plain text
      {root / "no-extension", viewerOrEditor, {"Star.app", "Data.app", "Item.app"}},
      {root / "Folder", viewerOrEditor, {"Item.app", "Folders.app"}},  // a folder is an item, not data
      {root / "x.txt", viewerOrEditor, {"Item.app", "Folders.app"}},   // nor text, whatever its name
      {root / "Notes.rtfd", viewerOrEditor, {"Item.app", "Rich.app"}},  // a package, claimed by extension
      {root / "notes.txt", 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(claimants(c.item, c.roles), c.expected) << c.item << " roles " << c.roles;
  // Called directly, since claimants() would turn a null list into an empty set.
  EXPECT_EQ(LSCopyApplicationURLsForURL(nullptr, kLSRolesAll), nullptr);
}

TEST_F(DocumentClaims, CanURLAcceptURL) {
  // An application that does not claim the item is still a valid question: noErr with false. The
  // error status is for targets that are not applications.
  struct Case {
    fs::path target;
    OSStatus status;
    bool accepts;
  } cases[] = {
      {apps / "Viewer.app", noErr, true},
      {apps / "Images.app", noErr, false},
      {apps / "Shell.app", noErr, false},  // only in a role not asked for
      {root / "Bundle.bundle", kLSNotAnApplicationErr, false},
      {root / "Folder", kLSNotAnApplicationErr, false},
      {root / "gone.app", kLSNotAnApplicationErr, false},
  };
  for (const auto& c : cases) {
    // Starts true, so the false cases also show that the call writes its answer, even when it
    // returns an error.
    Boolean accepts = true;
    EXPECT_EQ(LSCanURLAcceptURL(url(root / "notes.txt"), url(c.target), kLSRolesViewer | kLSRolesEditor,
                                kLSAcceptDefault, &accepts),
              c.status)
        << c.target;
    EXPECT_EQ(accepts != 0, c.accepts) << c.target;
  }
  // Left unset because only the status is checked here.
  Boolean accepts;
  EXPECT_EQ(LSCanURLAcceptURL(nullptr, url(apps / "Viewer.app"), kLSRolesAll, kLSAcceptDefault, &accepts), paramErr);
  EXPECT_EQ(LSCanURLAcceptURL(url(root / "notes.txt"), url(apps / "Viewer.app"), kLSRolesAll, kLSAcceptDefault, nullptr),
            paramErr);
}

TEST_F(DocumentClaims, ABundleAddedWhileRunningClaimsAtTheNextQuery) {
  // This query has to come first: it makes Launch Services look at the folder before Player.app
  // exists. Star.app claims the song as well, so only Player.app is counted.
  EXPECT_EQ(claimants(root / "song.mp3", kLSRolesViewer).count("Player.app"), 0u);
  makeApp(apps, "Player", {.extensions = {"mp3"}, .role = "Viewer"});
  EXPECT_EQ(claimants(root / "song.mp3", kLSRolesViewer).count("Player.app"), 1u);
}

TEST_F(DocumentClaims, TheListIsNewAndOwnedByTheCaller) {
  // Counted before the inner pool opens, so that the URL passed in and the call's temporaries are
  // gone again by the last comparison.
  long before = vostrel::liveObjectCount();
  CFArrayRef list;
  {
    ScopedAutoreleasePool call;
    list = LSCopyApplicationURLsForURL(url(root / "notes.txt"), kLSRolesViewer);
  }
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->retainCount(), 1u);
  // The four viewers of a txt file: Viewer, Upper, Star and Item.
  EXPECT_EQ(list->count(), 4u);  // its URLs outlive the pool they were made in
  CFRelease(list);
  // Releasing the list must free its URLs as well; one extra retain on any of them would leave the
  // count above its start.
  EXPECT_EQ(vostrel::liveObjectCount(), before);
}
