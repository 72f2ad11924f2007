// Launch Services' answers to "who opens this file": claims by extension
// and by type identifier, each role, the wildcards, folders whose names
// look like documents' and packages claimed by extension,
// LSCanURLAcceptURL's statuses, and a bundle added while running.
#include <platform/LaunchServices.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;
using vostrel::ScopedAutoreleasePool;

namespace {

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One document type: "ext:txt,md" or "uti:public.data", and a role ("" for none given).
std::string documentType(const std::string& claim, const std::string& role) {
  std::string key = claim.starts_with("ext:") ? "CFBundleTypeExtensions" : "LSItemContentTypes";
  std::string list;
  std::string values = claim.substr(4);
  for (std::size_t start = 0; start <= values.size();) {
    std::size_t comma = values.find(',', start);
    if (comma == std::string::npos) comma = values.size();
    list += "<string>" + values.substr(start, comma - start) + "</string>";
    start = comma + 1;
  }
  return "<dict><key>" + key + "</key><array>" + list + "</array>" +
         (role.empty() ? "" : "<key>CFBundleTypeRole</key><string>" + role + "</string>") + "</dict>";
}

void makeApp(const fs::path& folder, const std::string& name, const std::string& types) {
  writeFile(folder / (name + ".app") / "Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleName</key><string>" + name + "</string>"
            "<key>CFBundlePackageType</key><string>APPL</string>"
            "<key>CFBundleDocumentTypes</key><array>" + types + "</array></dict></plist>\n");
}

class DocumentClaims : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("vostrel-claims-" + std::to_string(getpid()));
    apps = root / "Applications";
    makeApp(apps, "Viewer", documentType("ext:txt", "Viewer"));
    makeApp(apps, "Editor", documentType("uti:public.plain-text", "Editor"));
    makeApp(apps, "Shell", documentType("ext:txt", "Shell"));
    makeApp(apps, "Nobody", documentType("ext:txt", "None"));
    makeApp(apps, "Upper", documentType("ext:TXT", ""));  // no role given: a viewer
    makeApp(apps, "Star", documentType("ext:*", "Viewer"));
    makeApp(apps, "Data", documentType("uti:public.data", "Editor"));
    makeApp(apps, "Item", documentType("uti:public.item", "Viewer"));
    makeApp(apps, "Images", documentType("uti:public.image", "Editor"));
    makeApp(apps, "Folders", documentType("uti:public.folder", "Viewer"));
    makeApp(apps, "Rich", documentType("ext:rtfd", "Editor"));
    // Content types win over extensions within one document type.
    makeApp(apps, "Both", documentType("uti:public.png", "Editor").replace(6, 0, "<key>CFBundleTypeExtensions</key><array><string>txt</string></array>"));
    writeFile(root / "Bundle.bundle/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>");
    writeFile(root / "notes.txt", "text");
    fs::create_directories(root / "Folder");
    fs::create_directories(root / "x.txt");
    fs::create_directories(root / "Notes.rtfd");
    setenv("VOSTREL_APPLICATION_DIRS", apps.c_str(), 1);
    setenv("VOSTREL_CORESERVICES_DIR", (root / "CoreServices").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root); }

  NSURL* url(const fs::path& p) { return NSURL::fileURLWithPath(NSString::stringWithUTF8String(p.c_str())); }

  std::set<std::string> claimants(const fs::path& item, LSRolesMask roles) {
    std::set<std::string> names;
    CFArrayRef list = LSCopyApplicationURLsForURL(url(item), roles);
    if (!list) return names;
    for (id u : list->items()) names.insert(std::string(vostrel::as<NSURL>(u)->lastPathComponent()->utf8()));
    CFRelease(list);
    return names;
  }

  ScopedAutoreleasePool pool;
  fs::path root, apps;
};

}  // namespace

TEST_F(DocumentClaims, WhoOpensWhat) {
  using Names = std::set<std::string>;
  const LSRolesMask viewerOrEditor = kLSRolesViewer | kLSRolesEditor;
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
  EXPECT_EQ(LSCopyApplicationURLsForURL(nullptr, kLSRolesAll), nullptr);
}

TEST_F(DocumentClaims, CanURLAcceptURL) {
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
    Boolean accepts = true;
    EXPECT_EQ(LSCanURLAcceptURL(url(root / "notes.txt"), url(c.target), kLSRolesViewer | kLSRolesEditor,
                                kLSAcceptDefault, &accepts),
              c.status)
        << c.target;
    EXPECT_EQ(accepts != 0, c.accepts) << c.target;
  }
  Boolean accepts;
  EXPECT_EQ(LSCanURLAcceptURL(nullptr, url(apps / "Viewer.app"), kLSRolesAll, kLSAcceptDefault, &accepts), paramErr);
  EXPECT_EQ(LSCanURLAcceptURL(url(root / "notes.txt"), url(apps / "Viewer.app"), kLSRolesAll, kLSAcceptDefault, nullptr),
            paramErr);
}

TEST_F(DocumentClaims, ABundleAddedWhileRunningClaimsAtTheNextQuery) {
  EXPECT_EQ(claimants(root / "song.mp3", kLSRolesViewer).count("Player.app"), 0u);
  makeApp(apps, "Player", documentType("ext:mp3", "Viewer"));
  EXPECT_EQ(claimants(root / "song.mp3", kLSRolesViewer).count("Player.app"), 1u);
}

TEST_F(DocumentClaims, TheListIsNewAndOwnedByTheCaller) {
  long before = vostrel::liveObjectCount();
  CFArrayRef list;
  {
    ScopedAutoreleasePool call;
    list = LSCopyApplicationURLsForURL(url(root / "notes.txt"), kLSRolesViewer);
  }
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->retainCount(), 1u);
  EXPECT_EQ(list->count(), 4u);  // its URLs outlive the pool they were made in
  CFRelease(list);
  EXPECT_EQ(vostrel::liveObjectCount(), before);
}
