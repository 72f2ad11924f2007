// NSWorkspace's file-type icons and the icon service behind them, on a MIME
// database, two icon themes and application bundles the test builds: which
// icon a type, a file or a folder gets, every size the theme has as one
// representation, bundles' document icons, what is kept and when it is read
// again (watched, and checked with stat when no watch can be had), many
// threads at once (one decode however many ask), the decoded files' budget;
// hostile files and types, each in a process of its own; and the real
// themes of this machine.
//
// Tests internal pieces: the icon service (../IconService.h) and the folder
// watch it keeps its answers under (files/FolderWatch.h).
#include <platform/AppKit.h>

#include "../IconService.h"
#include "../ImageFiles.h"

#include <files/FolderWatch.h>
#include "ImageFixtures.h"

#include <vostrel-fixtures/Bundles.h>
#include <vostrel-fixtures/Files.h>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
using vostrel::ScopedAutoreleasePool;
using vostrel::icons::IconService;
using vostrel::testing::InfoPlist;
using vostrel::testing::makeBundle;
using vostrel::testing::writeFile;
using namespace vostrel::test;

namespace {

constexpr RGBA kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kYellow{255, 255, 0, 255},
    kOrange{255, 128, 0, 255}, kCyan{0, 255, 255, 255}, kMagenta{255, 0, 255, 255}, kGrey{128, 128, 128, 255},
    kPurple{128, 0, 128, 255}, kBrown{128, 64, 0, 255}, kWhite{255, 255, 255, 255}, kNavy{0, 0, 128, 255};

// One representation as the test sees it: its pixel size and the colour of
// its top left pixel.
struct Rep {
  long pixels;
  int r, g, b;
  bool operator==(const Rep&) const = default;
};
Rep rep(long pixels, RGBA c) { return {pixels, c.r, c.g, c.b}; }

std::ostream& operator<<(std::ostream& out, const Rep& r) {
  return out << r.pixels << "px(" << r.r << "," << r.g << "," << r.b << ")";
}

std::vector<Rep> repsOf(NSImage* image) {
  std::vector<Rep> out;
  if (!image) return out;
  for (id object : image->representations()->items()) {
    auto* bitmap = vostrel::as<NSBitmapImageRep>(object);
    if (!bitmap) continue;
    NSUInteger p[4];
    bitmap->getPixel_atX_y(p, 0, 0);
    EXPECT_EQ(bitmap->pixelsWide(), bitmap->pixelsHigh());
    out.push_back({bitmap->pixelsWide(), int(p[0]), int(p[1]), int(p[2])});
  }
  return out;
}

std::vector<Rep> repsOf(const vostrel::images::Bitmaps& bitmaps) {
  std::vector<Rep> out;
  for (const auto& b : bitmaps) out.push_back({b->width, b->rgba[0], b->rgba[1], b->rgba[2]});
  return out;
}

NSString* S(const std::string& s) { return NSString::stringWithUTF8String(s.c_str()); }

// An application's Info.plist.
InfoPlist application() { return InfoPlist().string("CFBundlePackageType", "APPL"); }

// The fixture theme's generic document icon.
const std::vector<Rep> kGeneric = {rep(16, kBlue), rep(32, kBlue), rep(48, kBlue), rep(512, kBlue)};

std::vector<Rep> typeIcon(const std::string& type) {
  ScopedAutoreleasePool pool;
  return repsOf(NSWorkspace::sharedWorkspace()->iconForFileType(S(type)));
}
std::vector<Rep> fileIcon(const std::string& path) {
  ScopedAutoreleasePool pool;
  return repsOf(NSWorkspace::sharedWorkspace()->iconForFile(S(path)));
}

class Icons : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(share / "mime/globs2",
              "# comment\n"
              "50:text/plain:*.txt\n"
              "50:application/gzip:*.gz\n"
              "55:application/x-compressed-tar:*.tar.gz\n"
              "50:text/x-csrc:*.c:cs\n"
              "50:text/x-c++src:*.C:cs\n"
              "50:text/x-makefile:Makefile\n"
              "50:image/png:*.png\n"
              "50:application/x-numbered:*.v[0-9]\n"
              "40:text/x-lower-weight:*.txt\n");
    writeFile(share / "mime/generic-icons",
              "text/plain:text-x-generic\n"
              "application/gzip:package-x-generic\n"
              "application/x-compressed-tar:package-x-generic\n");
    writeFile(share / "mime/icons", "text/x-makefile:makefile-special\n");

    const fs::path adwaita = share / "icons/Adwaita";
    writeFile(adwaita / "index.theme",
              "[Icon Theme]\nName=Adwaita\nInherits=hicolor\n"
              "Directories=16x16/mimetypes,16x16@2/mimetypes,32x32/mimetypes,48x48/mimetypes,"
              "512x512/mimetypes,16x16/places,48x48/places,\n\n"
              "[16x16/mimetypes]\nSize=16\nType=Fixed\n\n"
              "[16x16@2/mimetypes]\nSize=16\nScale=2\nType=Fixed\n\n"
              "[32x32/mimetypes]\nSize=32\n\n[48x48/mimetypes]\nSize=48\n\n[512x512/mimetypes]\nSize=512\n\n"
              "[16x16/places]\nSize=16\n\n[48x48/places]\nSize=48\n");
    icon(adwaita, "16x16/mimetypes/text-plain", 16, kRed);
    icon(adwaita, "16x16@2/mimetypes/text-plain", 32, kMagenta);  // scale 2: never used
    icon(adwaita, "32x32/mimetypes/text-plain", 32, kRed);
    icon(adwaita, "16x16/mimetypes/text-x-generic", 16, kGreen);
    icon(adwaita, "48x48/mimetypes/text-x-generic", 48, kGreen);
    for (int size : {16, 32, 48, 512})
      icon(adwaita, std::to_string(size) + "x" + std::to_string(size) + "/mimetypes/application-x-generic", size,
           kBlue);
    icon(adwaita, "16x16/mimetypes/package-x-generic", 16, kBrown);
    icon(adwaita, "32x32/mimetypes/application-x-compressed-tar", 32, kOrange);
    icon(adwaita, "16x16/mimetypes/makefile-special", 16, kGrey);
    icon(adwaita, "16x16/mimetypes/text-x-c++src", 16, kNavy);
    icon(adwaita, "16x16/places/folder", 16, kYellow);
    icon(adwaita, "48x48/places/folder", 48, kYellow);
    // Not listed in index.theme: never looked at.
    icon(adwaita, "24x24/mimetypes/text-plain", 24, kMagenta);

    const fs::path hicolor = share / "icons/hicolor";
    writeFile(hicolor / "index.theme",
              "[Icon Theme]\nName=Hicolor\nDirectories=16x16/mimetypes,64x64/mimetypes\n"
              "[16x16/mimetypes]\nSize=16\n[64x64/mimetypes]\nSize=64\n");
    icon(hicolor, "16x16/mimetypes/image-png", 16, kCyan);
    icon(hicolor, "64x64/mimetypes/image-png", 64, kCyan);
    icon(hicolor, "16x16/mimetypes/text-x-csrc", 16, kPurple);
    icon(hicolor, "16x16/mimetypes/text-plain", 16, kWhite);  // Adwaita's comes first

    fs::create_directories(root / "home");
    fs::create_directories(root / "Applications");
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "datahome").c_str(), 1);
    setenv("XDG_DATA_DIRS", share.c_str(), 1);
    setenv("VOSTREL_APPLICATION_DIRS", (root / "Applications").c_str(), 1);
    setenv("VOSTREL_CORESERVICES_DIR", (root / "CoreServices").c_str(), 1);
    settle();
  }
  static void icon(const fs::path& theme, const std::string& name, int size, RGBA colour) {
    writeFile(theme / (name + ".png"), png(size, size, colour));
  }

  // A file's state read within 20 ms of its change is read again next time
  // (its timestamps could still repeat); tests that count reads let the
  // fixture settle first.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

  std::vector<Rep> forType(const std::string& type) { return typeIcon(type); }
  std::vector<Rep> forFile(const std::string& path) { return fileIcon(path); }

  vostrel::testing::TempDir dir;
  const fs::path root = dir.path(), share = root / "share";
  const std::vector<Rep> generic = kGeneric;
};

}  // namespace

TEST_F(Icons, TypesByTheirGlobsInTheThemes) {
  struct Case {
    std::string type;
    std::vector<Rep> expected;
    const char* why;
  } cases[] = {
      {"txt", {rep(16, kRed), rep(32, kRed)}, "text/plain's own icon, every scale-1 size"},
      {"TXT", {rep(16, kRed), rep(32, kRed)}, "globs ignore case unless they say cs"},
      {"tar.gz", {rep(32, kOrange)}, "the longer glob wins at a higher weight"},
      {"gz", {rep(16, kBrown)}, "no gzip icon: its generic icon"},
      // (Where *.c ignored case the two would tie at one weight, which the
      // MIME database answers either way.)
      {"C", {rep(16, kNavy)}, "the case-sensitive C++ glob; *.c is case-sensitive too, as shared-mime-info has it"},
      {"c", {rep(16, kGreen), rep(48, kGreen)}, "Adwaita's generic text icon before hicolor's csrc icon"},
      {"png", {rep(16, kCyan), rep(64, kCyan)}, "hicolor's, not hidden by Adwaita's generic document"},
      {"v7", {}, "a wildcard glob; its type has only the generic document icon"},
      {"xyz-unknown", {}, "no glob: the generic document"},
      {"", {}, "the empty type"},
      {"/usr", {}, "a near miss of the folder rule is a type"},
      {"a/b.txt", {}, "a type with a slash is no extension"},
  };
  for (auto& c : cases) {
    if (c.expected.empty()) c.expected = generic;
    EXPECT_EQ(forType(c.type), c.expected) << "type \"" << c.type << "\": " << c.why;
  }
  EXPECT_EQ(NSWorkspace::sharedWorkspace()->iconForFileType(nil), nil);
}

TEST_F(Icons, FilesFoldersAndTheDefaultSize) {
  writeFile(root / "docs/Makefile", "all:\n");
  writeFile(root / "docs/notes.txt", "text");
  fs::create_directories(root / "docs/Folder.d");
  struct Case {
    std::string path;
    std::vector<Rep> expected;
  } cases[] = {
      {"/usr/", {rep(16, kYellow), rep(48, kYellow)}},
      {"/usr", {rep(16, kYellow), rep(48, kYellow)}},
      {(root / "docs/Folder.d").string(), {rep(16, kYellow), rep(48, kYellow)}},
      {(root / "docs/Makefile").string(), {rep(16, kGrey)}},  // a literal glob, its icons entry
      {(root / "docs/notes.txt").string(), {rep(16, kRed), rep(32, kRed)}},
      {(root / "nothing/here.txt").string(), {rep(16, kRed), rep(32, kRed)}},  // typed by its name
      {(root / "docs/unknown").string(), generic},
      {"", generic},
  };
  for (const auto& c : cases) EXPECT_EQ(forFile(c.path), c.expected) << c.path;
  EXPECT_EQ(NSWorkspace::sharedWorkspace()->iconForFile(nil), nil);

  ScopedAutoreleasePool pool;
  NSImage* folder = NSWorkspace::sharedWorkspace()->iconForFile(CFSTR("/usr/"));
  ASSERT_NE(folder, nil);
  EXPECT_EQ(folder->size().width, 32);
  EXPECT_EQ(folder->size().height, 32);
  folder->setSize(NSMakeSize(40, 40));
  EXPECT_EQ(folder->bestRepresentationForDevice(nil)->pixelsWide(), 48);
}

TEST_F(Icons, NoThemeAtAllGivesNoIcon) {
  setenv("XDG_DATA_DIRS", (root / "empty").c_str(), 1);
  ScopedAutoreleasePool pool;
  EXPECT_EQ(NSWorkspace::sharedWorkspace()->iconForFileType(CFSTR("txt")), nil);
  EXPECT_EQ(NSWorkspace::sharedWorkspace()->iconForFile(CFSTR("/usr/")), nil);
}

TEST_F(Icons, ApplicationsDocumentIconsAndTheirOwn) {
  const fs::path apps = root / "Applications";
  // First in folder order: claims mivradoc, its icon named without an
  // extension (doc.icns); and its own application icon.
  makeBundle(apps / "Docs.app", application()
                                   .string("CFBundleIconFile", "app")
                                   .documentTypes({{.extensions = {"mivradoc"}, .role = "Viewer", .icon = "doc"},
                                                   {.extensions = {"mivranoicon"}, .role = "Viewer"}}));
  writeFile(apps / "Docs.app/Contents/Resources/doc.icns",
            icns({{"icp4", png(16, 16, kPurple)}, {"ic07", png(128, 128, kPurple)}}));
  writeFile(apps / "Docs.app/Contents/Resources/app.icns", icns({{"ic11", png(32, 32, kOrange)}}));
  // Claims everything, with an icon: a wildcard gives no type its icon.
  makeBundle(apps / "Any.app",
             application().documentTypes({{.extensions = {"*"}, .role = "Viewer", .icon = "any.png"},
                                          {.contentTypes = {"public.data"}, .role = "Viewer", .icon = "any.png"}}));
  writeFile(apps / "Any.app/Contents/Resources/any.png", png(16, 16, kMagenta));
  // Names its icon file, which is not there: the next claimant's is used.
  makeBundle(apps / "Broken.app",
             application().documentTypes({{.extensions = {"mivrapic"}, .role = "Viewer", .icon = "gone.png"}}));
  // By content type, with a PNG icon named with its extension.
  makeBundle(apps / "Pictures.app",
             application().documentTypes({{.contentTypes = {"public.plain-text"}, .role = "Viewer", .icon = "text.png"},
                                          {.extensions = {"MIVRAPIC"}, .role = "Viewer", .icon = "pic.png"}}));
  writeFile(apps / "Pictures.app/Contents/Resources/text.png", png(16, 16, kGrey));
  writeFile(apps / "Pictures.app/Contents/Resources/pic.png", png(24, 24, kCyan));
  makeBundle(apps / "Plain.app", application());

  struct Case {
    std::string type;
    std::vector<Rep> expected;
    const char* why;
  } cases[] = {
      {"mivradoc", {rep(16, kPurple), rep(128, kPurple)}, "Docs' .icns, both members"},
      {"MivraDoc", {rep(16, kPurple), rep(128, kPurple)}, "extensions compare without case"},
      {"mivrapic", {rep(24, kCyan)}, "Broken's icon is missing: Pictures' PNG"},
      {"txt", {rep(16, kGrey)}, "public.plain-text names txt"},
      {"mivranoicon", {}, "claimed without an icon: the theme's generic document"},
      {"xyz-unknown", {}, "nobody names it; Any's wildcards do not count"},
  };
  for (auto& c : cases) {
    if (c.expected.empty()) c.expected = generic;
    EXPECT_EQ(forType(c.type), c.expected) << c.type << ": " << c.why;
  }
  EXPECT_EQ(forFile((root / "letter.mivradoc").string()), (std::vector<Rep>{rep(16, kPurple), rep(128, kPurple)}));
  EXPECT_EQ(forFile((apps / "Docs.app").string()), (std::vector<Rep>{rep(32, kOrange)})) << "its CFBundleIconFile";
  EXPECT_EQ(forFile((apps / "Plain.app/").string()), generic) << "no icon of its own, none in the theme";
}

// A desktop entry's own icon: Icon= as a theme name, as an absolute path,
// and none at all (the themes' application icon, or else the generic one).
TEST_F(Icons, DesktopEntriesTheirOwn) {
  const fs::path apps = share / "applications";
  auto entry = [&](const std::string& file, const std::string& icon) {
    writeFile(apps / file, "[Desktop Entry]\nType=Application\nName=" + file + "\nExec=sh\n" + icon);
    return (apps / file).string();
  };
  writeFile(root / "own.png", png(24, 24, kOrange));
  struct Case {
    std::string path;
    std::vector<Rep> expected;
    const char* why;
  } cases[] = {
      {entry("themed.desktop", "Icon=text-x-c++src\n"), {rep(16, kNavy)}, "a name in the themes"},
      {entry("file.desktop", "Icon=" + (root / "own.png").string() + "\n"), {rep(24, kOrange)}, "an image file"},
      {entry("none.desktop", ""), {}, "no icon: the generic one"},
      {entry("missing.desktop", "Icon=vostrel-no-such-icon\n"), {}, "a name no theme has: the generic one"},
  };
  for (auto& c : cases) {
    if (c.expected.empty()) c.expected = generic;
    EXPECT_EQ(forFile(c.path), c.expected) << c.path << ": " << c.why;
  }
}

TEST_F(Icons, KeptUntilSomethingChangesWhileWatched) {
  IconService& service = IconService::shared();
  const std::vector<Rep> txt{rep(16, kRed), rep(32, kRed)};
  ASSERT_EQ(forType("txt"), txt);
  auto before = service.counts();
  EXPECT_EQ(forType("txt"), txt);
  EXPECT_EQ(forType("txt"), txt);
  auto after = service.counts();
  EXPECT_EQ(after.snapshots, before.snapshots) << "nothing changed: nothing read";
  EXPECT_EQ(after.decodes, before.decodes);
  EXPECT_EQ(after.statChecks, before.statChecks) << "watched: no stat either";

  // A file rewritten in place: only it is decoded again.
  icon(share / "icons/Adwaita", "16x16/mimetypes/text-plain", 16, kOrange);
  settle();
  EXPECT_EQ(forType("txt"), (std::vector<Rep>{rep(16, kOrange), rep(32, kRed)}));
  EXPECT_EQ(service.counts().decodes, after.decodes + 1);

  // A size added to a folder that was there.
  icon(share / "icons/Adwaita", "48x48/mimetypes/text-plain", 48, kRed);
  EXPECT_EQ(forType("txt"), (std::vector<Rep>{rep(16, kOrange), rep(32, kRed), rep(48, kRed)}));

  // A glob changed: txt is another type now, with no icon of its own.
  writeFile(share / "mime/globs2", "50:text/x-other:*.txt\n");
  EXPECT_EQ(forType("txt"), (std::vector<Rep>{rep(16, kGreen), rep(48, kGreen)}));

  // A theme folder that did not exist, of higher priority, appears.
  writeFile(root / "datahome/icons/Adwaita/index.theme",
            "[Icon Theme]\nDirectories=16x16/mimetypes\n[16x16/mimetypes]\nSize=16\n");
  icon(root / "datahome/icons/Adwaita", "16x16/mimetypes/text-x-other", 16, kCyan);
  EXPECT_EQ(forType("txt"), (std::vector<Rep>{rep(16, kCyan)}));

  // A file removed.
  fs::remove(root / "datahome/icons/Adwaita/16x16/mimetypes/text-x-other.png");
  EXPECT_EQ(forType("txt"), (std::vector<Rep>{rep(16, kGreen)})) << "the new index lists 16x16 only";
}

namespace {

// inotify that cannot be had, as in a sandbox without it or with a full
// watch table.
struct NoInotify : vostrel::files::WatchCalls {
  int init() override {
    errno = EMFILE;
    return -1;
  }
};
struct FullWatchTable : vostrel::files::WatchCalls {
  int addWatch(int, const char*, std::uint32_t) override {
    errno = ENOSPC;
    return -1;
  }
};

}  // namespace

TEST_F(Icons, CheckedWithStatWhenNothingCanBeWatched) {
  std::shared_ptr<vostrel::files::WatchCalls> failing[] = {std::make_shared<NoInotify>(),
                                                           std::make_shared<FullWatchTable>()};
  int round = 0;
  for (auto& calls : failing) {
    SCOPED_TRACE(round == 0 ? "no inotify" : "full watch table");
    icon(share / "icons/Adwaita", "16x16/mimetypes/text-plain", 16, kRed);
    settle();
    const vostrel::files::ScopedWatchCalls installed(calls);
    IconService service;
    EXPECT_EQ(repsOf(service.forFileType("txt")), (std::vector<Rep>{rep(16, kRed), rep(32, kRed)}));
    auto before = service.counts();
    EXPECT_EQ(repsOf(service.forFileType("txt")), (std::vector<Rep>{rep(16, kRed), rep(32, kRed)}));
    auto after = service.counts();
    EXPECT_EQ(after.snapshots, before.snapshots);
    EXPECT_EQ(after.decodes, before.decodes);
    EXPECT_GT(after.statChecks, before.statChecks) << "unwatched answers are checked";

    icon(share / "icons/Adwaita", "16x16/mimetypes/text-plain", 16, kYellow);
    EXPECT_EQ(repsOf(service.forFileType("txt")), (std::vector<Rep>{rep(16, kYellow), rep(32, kRed)}));
    EXPECT_EQ(service.counts().decodes, after.decodes + 1);
    ++round;
  }
}

TEST_F(Icons, SettingsAreReadAtEachCall) {
  EXPECT_EQ(forType("txt"), (std::vector<Rep>{rep(16, kRed), rep(32, kRed)}));
  const fs::path other = root / "other";
  writeFile(other / "mime/globs2", "50:text/plain:*.txt\n");
  writeFile(other / "icons/hicolor/index.theme", "[Icon Theme]\nDirectories=8x8/m\n[8x8/m]\nSize=8\n");
  icon(other / "icons/hicolor", "8x8/m/text-plain", 8, kBrown);
  setenv("XDG_DATA_DIRS", other.c_str(), 1);
  EXPECT_EQ(forType("txt"), (std::vector<Rep>{rep(8, kBrown)}));
  setenv("XDG_DATA_DIRS", share.c_str(), 1);
  EXPECT_EQ(forType("txt"), (std::vector<Rep>{rep(16, kRed), rep(32, kRed)}));
}

TEST_F(Icons, ManyThreadsAtOnce) {
  const std::vector<Rep> txt{rep(16, kRed), rep(32, kRed)}, gz{rep(16, kBrown)};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        ScopedAutoreleasePool pool;
        NSWorkspace* ws = NSWorkspace::sharedWorkspace();
        if (repsOf(ws->iconForFileType(CFSTR("txt"))) != txt) ++wrong;
        if (repsOf(ws->iconForFileType(CFSTR("gz"))) != gz) ++wrong;
        if (repsOf(ws->iconForFileType(S("t" + std::to_string((t * 200 + i) % 37)))) != generic) ++wrong;
        NSImage* folder = ws->iconForFile(CFSTR("/usr/"));
        folder->setSize(NSMakeSize(16, 16));
        NSData* jpeg = folder->bestRepresentationForDevice(nil)->representationUsingType_properties(
            NSJPEGFileType, nil);
        if (!jpeg || decodeJpeg(jpeg->bytes(), jpeg->length()).width != 16) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// However many threads ask for an image file at once, one of them reads and
// decodes it and the others take its answer.
TEST_F(Icons, OneDecodeHoweverManyAskAtOnce) {
  const fs::path apps = root / "Applications";
  makeBundle(apps / "Big.app",
             application().documentTypes({{.extensions = {"mivrabig"}, .role = "Viewer", .icon = "big.png"}}));
  writeFile(apps / "Big.app/Contents/Resources/big.png", largePNG(2048, 2048, kPurple));
  settle();
  ASSERT_EQ(forType("txt"), (std::vector<Rep>{rep(16, kRed), rep(32, kRed)}));
  const auto before = IconService::shared().counts();
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::vector<Rep>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      got[t] = forType("mivrabig");
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, (std::vector<Rep>{rep(2048, kPurple)}));
  EXPECT_EQ(IconService::shared().counts().decodes, before.decodes + 1);
}

// The decoded files kept stay within their budget: a file whose images alone
// pass it is given out and not kept, and pushes nothing else out.
TEST_F(Icons, DecodedFilesKeepTheirBudget) {
  writeFile(root / "small.png", png(256, 256, kRed));   // 512 KiB with its copy on white
  writeFile(root / "large.png", png(512, 512, kBlue));  // 2 MiB
  settle();
  vostrel::files::FolderWatch watch;
  std::atomic<std::uint64_t> decodes{0}, statChecks{0};
  vostrel::icons::ImageFiles files(watch, decodes, statChecks, 1u << 20);
  auto widthOf = [&](const char* name) {
    auto found = files.images((root / name).string());
    return found.images && !found.images->empty() ? found.images->front()->width : 0;
  };
  EXPECT_EQ(widthOf("small.png"), 256);
  EXPECT_EQ(widthOf("small.png"), 256);
  EXPECT_EQ(decodes.load(), 1u) << "kept";
  EXPECT_EQ(widthOf("large.png"), 512);
  EXPECT_EQ(widthOf("large.png"), 512);
  EXPECT_EQ(decodes.load(), 3u) << "past the budget alone: not kept";
  EXPECT_EQ(widthOf("small.png"), 256);
  EXPECT_EQ(decodes.load(), 3u) << "the large file pushed nothing out";
}

TEST_F(Icons, LeavesNoObjectsBehind) {
  const long before = vostrel::liveObjectCount();
  for (int i = 0; i < 3; ++i) {
    forType("txt");
    forFile("/usr/");
  }
  EXPECT_EQ(vostrel::liveObjectCount(), before);
}

namespace {

// Hostile inputs, each row run by IconsHostile.OneRow in a process of its
// own (runRowsIsolated) on the fixture's world, which it inherits through
// HOME, XDG_DATA_DIRS and VOSTREL_APPLICATION_DIRS; VOSTREL_ICONS_ROOT
// names its folder.
struct HostileRow {
  const char* name;
  std::function<void(const fs::path& root)> check;
};

const HostileRow kHostileRows[] = {
    {"a document icon that is a FIFO",
     [](const fs::path&) { EXPECT_EQ(typeIcon("mivrafifo"), kGeneric) << "refused at once: the next source"; }},
    {"a type of 1 MiB", [](const fs::path&) { EXPECT_EQ(typeIcon(std::string(1 << 20, 'a')), kGeneric); }},
    {"400 different types of 1 MiB, none of them kept",
     [](const fs::path&) {
       std::string type(1 << 20, 'a');
       for (int i = 0; i < 400; ++i) {
         type.replace(0, 3, std::to_string(100 + i));
         ASSERT_EQ(typeIcon(type), kGeneric) << i;
       }
     }},
    {"a file name of 4 MiB, typed by its globs",
     [](const fs::path& root) { EXPECT_EQ(fileIcon((root / std::string(4 << 20, 'a')).string()), kGeneric); }},
};

}  // namespace

TEST_F(Icons, HostileInputsInAProcessOfTheirOwn) {
  const fs::path apps = root / "Applications";
  makeBundle(apps / "Fifo.app",
             application().documentTypes({{.extensions = {"mivrafifo"}, .role = "Viewer", .icon = "fifo.png"}}));
  fs::create_directories(apps / "Fifo.app/Contents/Resources");
  ASSERT_EQ(::mkfifo((apps / "Fifo.app/Contents/Resources/fifo.png").c_str(), 0600), 0);
  settle();
  runRowsIsolated("IconsHostile.OneRow", kHostileRows, {{"VOSTREL_ICONS_ROOT", root.string()}});
}

TEST(IconsHostile, OneRow) {
  const auto row = isolatedRow();
  if (!row) GTEST_SKIP() << "run by Icons.HostileInputsInAProcessOfTheirOwn";
  kHostileRows[*row].check(std::getenv("VOSTREL_ICONS_ROOT"));
}

// The machine's own themes and MIME database, as the library meets them.
TEST(SystemIcons, AdwaitaTextAndFolderAtEverySize) {
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_DATA_DIRS");
  setenv("VOSTREL_APPLICATION_DIRS", "/nonexistent", 1);
  if (!fs::exists("/usr/share/icons/Adwaita/48x48/places/folder.png") || !fs::exists("/usr/share/mime/globs2"))
    GTEST_SKIP() << "adwaita-icon-theme or shared-mime-info is not installed";
  ScopedAutoreleasePool pool;
  const std::vector<long> sizes{16, 22, 24, 32, 48, 512};
  for (NSImage* image : {NSWorkspace::sharedWorkspace()->iconForFileType(CFSTR("txt")),
                         NSWorkspace::sharedWorkspace()->iconForFile(CFSTR("/usr/"))}) {
    ASSERT_NE(image, nil);
    std::vector<long> got;
    for (const Rep& r : repsOf(image)) got.push_back(r.pixels);
    EXPECT_EQ(got, sizes);
    image->setSize(NSMakeSize(128, 128));
    NSImageRep* best = image->bestRepresentationForDevice(nil);
    NSData* jpeg = best->representationUsingType_properties(
        NSJPEGFileType, NSDictionary::dictionaryWithObject_forKey(NSNumber::numberWithBool(NO), NSImageInterlaced));
    ASSERT_NE(jpeg, nil);
    Decoded d = decodeJpeg(jpeg->bytes(), jpeg->length());
    EXPECT_EQ(d.width, 512);
    EXPECT_FALSE(d.progressive);
  }
}
