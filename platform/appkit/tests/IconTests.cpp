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
#include <cmath>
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

std::vector<Rep> repsOf(const std::shared_ptr<const vostrel::icons::SizedIcon>& icon) {
  std::vector<Rep> out;
  if (!icon) return out;
  for (const auto& b : icon->bitmaps()) out.push_back({b->width, b->rgba()[0], b->rgba()[1], b->rgba()[2]});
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

// A type with no icon of its own in any theme takes that of the types it is
// a subclass of, nearest first, before the generic document icon.
TEST_F(Icons, ParentsBeforeTheGenericDocument) {
  writeFile(share / "mime/globs2",
            "50:application/x-mivra-script:*.mscript\n50:application/x-mivra-deep:*.mdeep\n"
            "50:application/x-mivra-orphan:*.morphan\n50:application/x-mivra-loop:*.mloop\n");
  writeFile(share / "mime/subclasses",
            "application/x-mivra-script text/x-mivra-base\napplication/x-mivra-deep application/x-mivra-script\n"
            "application/x-mivra-loop application/x-mivra-ring\napplication/x-mivra-ring application/x-mivra-loop\n");
  icon(share / "icons/Adwaita", "16x16/mimetypes/text-x-mivra-base", 16, kPurple);
  struct Case {
    const char* type;
    std::vector<Rep> expected;
    const char* why;
  } cases[] = {
      {"mscript", {rep(16, kPurple)}, "its parent's icon, before application-x-generic"},
      {"mdeep", {rep(16, kPurple)}, "its parent's parent's"},
      {"morphan", kGeneric, "no parents: the generic document"},
      {"mloop", kGeneric, "parents in a ring end"},
  };
  for (const auto& c : cases) EXPECT_EQ(forType(c.type), c.expected) << c.type << ": " << c.why;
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
  EXPECT_EQ(folder->bestRepresentationForDevice(nil)->pixelsWide(), 40) << "scaled down from 48";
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

  // The claims are indexed once for the registry as it is, and again when a
  // bundle comes or changes.
  const auto indexed = IconService::shared().counts().documentIndexes;
  for (int i = 0; i < 3; ++i) forType("mivradoc");
  EXPECT_EQ(IconService::shared().counts().documentIndexes, indexed);
  makeBundle(apps / "Aaa.app",
             application().documentTypes({{.extensions = {"mivradoc"}, .role = "Viewer", .icon = "a.png"}}));
  writeFile(apps / "Aaa.app/Contents/Resources/a.png", png(16, 16, kWhite));
  EXPECT_EQ(forType("mivradoc"), (std::vector<Rep>{rep(16, kWhite)})) << "first in folder order now";
  EXPECT_EQ(IconService::shared().counts().documentIndexes, indexed + 1);
  // A bundle's Info.plist rewritten: it claims text no more.
  makeBundle(apps / "Pictures.app", application());
  EXPECT_EQ(forType("txt"), (std::vector<Rep>{rep(16, kRed), rep(32, kRed)})) << "the theme's again";
  EXPECT_EQ(IconService::shared().counts().documentIndexes, indexed + 2);
}

namespace {

// A 512 px picture with something for a filter to get wrong: a smooth ramp
// on the left, columns of one black and one white pixel on the right (which
// averaging makes grey, and nearest-neighbour black or white).
std::vector<std::uint8_t> pattern(int size) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      if (x < size / 2) {
        p[0] = static_cast<std::uint8_t>(x * 255 / size), p[1] = static_cast<std::uint8_t>(y * 255 / size), p[2] = 160;
      } else {
        p[0] = p[1] = p[2] = (x % 2) ? 255 : 0;
      }
      p[3] = 255;
    }
  return rgba;
}

// The reference the test scales itself: each output pixel the mean of the
// source area it covers, each source pixel weighted by how much of it lies
// inside (worked out in two dimensions at once).
std::vector<double> referenceScale(const std::vector<std::uint8_t>& rgba, int from, int to) {
  std::vector<double> out(static_cast<std::size_t>(to) * to * 3, 0.0);
  const double s = static_cast<double>(from) / to;
  for (int oy = 0; oy < to; ++oy)
    for (int ox = 0; ox < to; ++ox) {
      double sum[3] = {0, 0, 0}, total = 0;
      for (int y = static_cast<int>(oy * s); y < std::min(from, static_cast<int>(std::ceil((oy + 1) * s))); ++y)
        for (int x = static_cast<int>(ox * s); x < std::min(from, static_cast<int>(std::ceil((ox + 1) * s))); ++x) {
          const double w = (std::min(x + 1.0, (ox + 1) * s) - std::max<double>(x, ox * s)) *
                           (std::min(y + 1.0, (oy + 1) * s) - std::max<double>(y, oy * s));
          for (int c = 0; c < 3; ++c) sum[c] += w * rgba[(static_cast<std::size_t>(y) * from + x) * 4 + c];
          total += w;
        }
      for (int c = 0; c < 3; ++c) out[(static_cast<std::size_t>(oy) * to + ox) * 3 + c] = sum[c] / total;
    }
  return out;
}

// The icon of the type drawn at `size` and encoded as getIcon encodes it.
Decoded drawnAt(const std::string& type, int size) {
  ScopedAutoreleasePool pool;
  NSImage* image = NSWorkspace::sharedWorkspace()->iconForFileType(S(type));
  if (!image) return {};
  image->setSize(NSMakeSize(size, size));
  NSImageRep* best = image->bestRepresentationForDevice(nil);
  NSData* jpeg = best->representationUsingType_properties(
      NSJPEGFileType, NSDictionary::dictionaryWithObject_forKey(NSNumber::numberWithBool(NO), NSImageInterlaced));
  if (!jpeg) return {};
  return decodeJpeg(jpeg->bytes(), jpeg->length());
}

// A theme's index.theme: its folders, each with the keys of its group.
void writeIndex(const fs::path& theme, const std::vector<std::pair<std::string, std::string>>& dirs) {
  std::string list, groups;
  for (const auto& [dir, keys] : dirs) {
    list += (list.empty() ? "" : ",") + dir;
    groups += "[" + dir + "]\n" + keys + "\n";
  }
  writeFile(theme / "index.theme",
            "[Icon Theme]\nName=" + theme.filename().string() + "\nDirectories=" + list + "\n" + groups);
}

// The user's choice of theme, written where GTK reads it.
void chooseTheme(const fs::path& configHome, const std::string& name) {
  writeFile(configHome / "gtk-3.0/settings.ini", "[Settings]\ngtk-icon-theme-name=" + name + "\n");
}

}  // namespace

// Every size from 16 to 512 decodes to a JPEG of that edge, or of the
// largest there is: a bitmap theme's own sizes, the others scaled down from
// the nearest larger with pixels close to the test's own reference; a
// scalable theme's rendered at exactly the size asked for.
TEST_F(Icons, EverySizeAskedFor) {
  const fs::path config = root / "home/.config";
  const fs::path bits = share / "icons/Bits";
  writeIndex(bits, {{"16x16/mimetypes", "Size=16\nType=Fixed"},
                   {"48x48/mimetypes", "Size=48\nType=Fixed"},
                   {"512x512/mimetypes", "Size=512\nType=Fixed"}});
  icon(bits, "16x16/mimetypes/text-plain", 16, kRed);
  icon(bits, "48x48/mimetypes/text-plain", 48, kGreen);
  const std::vector<std::uint8_t> source = pattern(512);
  writeFile(bits / "512x512/mimetypes/text-plain.png", detail::encodePng(PNG_FORMAT_RGBA, 512, 512, source));

  const fs::path vector = share / "icons/Vector";
  writeIndex(vector, {{"16x16/mimetypes", "Size=16\nType=Fixed"},
                     {"scalable/mimetypes", "Size=64\nMinSize=8\nMaxSize=1024\nType=Scalable"}});
  icon(vector, "16x16/mimetypes/text-plain", 16, kGreen);
  // Red with a blue square in its middle half.
  writeFile(vector / "scalable/mimetypes/text-plain.svg",
            "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='64' viewBox='0 0 64 64'>"
            "<rect width='64' height='64' fill='#ff0000'/><rect x='16' y='16' width='32' height='32' "
            "fill='#0000ff'/></svg>");
  settle();

  const int sizes[] = {16, 20, 24, 32, 48, 64, 96, 100, 128, 200, 256, 384, 512, 600, 2000};
  chooseTheme(config, "Bits");
  for (int size : sizes) {
    SCOPED_TRACE("Bits at " + std::to_string(size));
    const Decoded d = drawnAt("txt", size);
    const int edge = std::min(size, 512);
    ASSERT_EQ(d.width, edge);
    ASSERT_EQ(d.height, edge);
    if (size == 16) {
      EXPECT_TRUE(near(d.at(8, 8), {255, 0, 0})) << "its own 16 px";
    } else if (size <= 48) {
      EXPECT_TRUE(near(d.at(edge / 2, edge / 2), {0, 255, 0})) << "its own 48 px, or scaled down from it";
    }
    if (size <= 48) continue;
    // Scaled from the 512 px pattern: close to the reference everywhere,
    // the stripes grey.
    const std::vector<double> want = referenceScale(source, 512, edge);
    double error = 0, stripes = 0;
    for (int y = 0; y < edge; ++y)
      for (int x = 0; x < edge; ++x) {
        const auto got = d.at(x, y);
        for (int c = 0; c < 3; ++c) error += std::abs(got[c] - want[(static_cast<std::size_t>(y) * edge + x) * 3 + c]);
        if (x > edge / 2 + 2 && x < edge - 2) stripes += got[1];
      }
    error /= 3.0 * edge * edge;
    stripes /= static_cast<double>(edge) * (edge - edge / 2 - 5);
    EXPECT_LT(error, 8.0) << "mean difference from the reference";
    EXPECT_NEAR(stripes, 127.5, 16.0) << "one-pixel stripes average to grey";
  }

  chooseTheme(config, "Vector");
  for (int size : sizes) {
    SCOPED_TRACE("Vector at " + std::to_string(size));
    const Decoded d = drawnAt("txt", size);
    const int edge = std::min(size, 1024);  // the largest a picture is rendered at
    ASSERT_EQ(d.width, edge);
    ASSERT_EQ(d.height, edge);
    if (size == 16) {
      EXPECT_TRUE(near(d.at(8, 8), {0, 255, 0})) << "a bitmap of the size asked wins";
      continue;
    }
    EXPECT_TRUE(near(d.at(edge / 2, edge / 2), {0, 0, 255}, 24)) << "rendered: blue in the middle";
    EXPECT_TRUE(near(d.at(edge / 8, edge / 8), {255, 0, 0}, 24)) << "red around it";
  }
  EXPECT_GT(IconService::shared().counts().renditions, 0u);
}

// Scaled and rendered pictures are made once and kept; so are their JPEG
// bytes, since the pixels do not change.
TEST_F(Icons, MadeOnceAndEncodedOnce) {
  ScopedAutoreleasePool pool;
  NSImage* image = NSWorkspace::sharedWorkspace()->iconForFileType(CFSTR("txt"));
  ASSERT_NE(image, nil);
  image->setSize(NSMakeSize(24, 24));
  NSImageRep* first = image->bestRepresentationForDevice(nil);
  ASSERT_EQ(first->pixelsWide(), 24);
  const auto made = IconService::shared().counts().renditions;
  NSData* a = first->representationUsingType_properties(NSJPEGFileType, nil);
  NSImage* again = NSWorkspace::sharedWorkspace()->iconForFileType(CFSTR("txt"));
  again->setSize(NSMakeSize(24, 24));
  NSData* b = again->bestRepresentationForDevice(nil)->representationUsingType_properties(NSJPEGFileType, nil);
  EXPECT_EQ(IconService::shared().counts().renditions, made) << "the 24 px picture is kept";
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::string_view(static_cast<const char*>(a->bytes()), a->length()),
            std::string_view(static_cast<const char*>(b->bytes()), b->length()));
}

// The theme chosen in settings.ini (or KDE's kdeglobals) with its Inherits=
// chain: a name it has wins over Adwaita; one it lacks comes from its
// parent, then hicolor; a choice that is not there, or names no plain
// theme, leaves Adwaita.
TEST_F(Icons, TheUsersThemeAndWhatItInherits) {
  const fs::path config = root / "home/.config";
  const fs::path mine = share / "icons/Mine", parent = root / "datahome/icons/Parent";
  writeFile(mine / "index.theme",
            "[Icon Theme]\nName=Mine\nInherits=Parent,Mine\nDirectories=24x24/mimetypes\n"
            "[24x24/mimetypes]\nSize=24\nType=Threshold\n");
  icon(mine, "24x24/mimetypes/text-plain", 24, kPurple);
  writeFile(parent / "index.theme",
            "[Icon Theme]\nName=Parent\nInherits=Mine\nDirectories=scaled@2/mimetypes\n"
            "[scaled@2/mimetypes]\nSize=16\nScale=2\nType=Fixed\n");
  icon(parent, "scaled@2/mimetypes/application-x-compressed-tar", 32, kGrey);
  // A type whose icon names no theme has: its picture in a pixmap folder.
  writeFile(root / "datahome/pixmaps/mivra-clip-only.png", png(20, 20, kBrown));
  writeFile(share / "mime/globs2", "50:text/plain:*.txt\n50:application/x-compressed-tar:*.tar.gz\n"
                                   "50:image/png:*.png\n50:video/x-mivra-clip:*.mivraclip\n");
  writeFile(share / "mime/icons", "video/x-mivra-clip:mivra-clip-only\n");
  const std::vector<Rep> adwaitaTxt{rep(16, kRed), rep(32, kRed)};
  struct Case {
    const char* how;
    std::function<void()> choose;
    std::vector<Rep> txt, tar;
  } cases[] = {
      {"settings.ini names Mine", [&] { chooseTheme(config, "Mine"); }, {rep(24, kPurple)}, {rep(32, kGrey)}},
      {"a quoted name", [&] { chooseTheme(config, "\"Mine\""); }, {rep(24, kPurple)}, {rep(32, kGrey)}},
      {"KDE's kdeglobals, without settings.ini",
       [&] {
         fs::remove(config / "gtk-3.0/settings.ini");
         writeFile(config / "kdeglobals", "[General]\nColorScheme=Breeze\n\n[Icons]\nTheme=Mine\n");
       },
       {rep(24, kPurple)},
       {rep(32, kGrey)}},
      {"a theme that is not there",
       [&] {
         fs::remove(config / "kdeglobals");
         chooseTheme(config, "Missing");
       },
       adwaitaTxt,
       {rep(32, kOrange)}},
      {"a name that leads elsewhere", [&] { chooseTheme(config, "../share/icons/Mine"); }, adwaitaTxt,
       {rep(32, kOrange)}},
  };
  for (const auto& c : cases) {
    c.choose();
    EXPECT_EQ(forType("txt"), c.txt) << c.how;
    EXPECT_EQ(forType("tar.gz"), c.tar) << c.how << ": from the parent, or Adwaita's";
    EXPECT_EQ(forType("png"), (std::vector<Rep>{rep(16, kCyan), rep(64, kCyan)})) << c.how << ": hicolor's";
    EXPECT_EQ(forType("mivraclip"), (std::vector<Rep>{rep(20, kBrown)})) << c.how << ": in no theme, a pixmap";
  }
  // Mine's 24 px folder is a Threshold folder (2 by default): its icon is
  // meant for 22 to 26 px, and scaled up to those; past them, it is the
  // largest there is.
  chooseTheme(config, "Mine");
  const Decoded near26 = drawnAt("txt", 26), at27 = drawnAt("txt", 27);
  EXPECT_EQ(near26.width, 26);
  EXPECT_TRUE(near(near26.at(13, 13), {128, 0, 128}, 16));
  EXPECT_EQ(at27.width, 24);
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
  writeFile(root / "small.png", png(256, 256, kRed));   // 256 KiB
  writeFile(root / "large.png", png(512, 512, kBlue));  // 1 MiB
  settle();
  vostrel::files::FolderWatch watch;
  std::atomic<std::uint64_t> decodes{0}, statChecks{0};
  vostrel::icons::ImageFiles files(watch, decodes, statChecks, 768u << 10);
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

// The icon service's files are read for their images' sizes, and each
// image's pixels decoded when first asked for: a member damaged past its
// header is listed, and shows only when its pixels are asked for. NSImage
// reads a file at once, and leaves it out.
TEST_F(Icons, PixelsDecodedOnFirstUse) {
  std::string damaged = png(32, 32, kRed);
  damaged[damaged.find("IDAT") + 6] ^= 0x55;  // its CRC no longer matches
  const std::string file = icns({{"icp4", png(16, 16, kGreen)}, {"ic11", damaged}});
  writeFile(root / "two.icns", file);
  {
    ScopedAutoreleasePool pool;
    NSImage* image = NSImage::alloc()->initWithContentsOfFile(S((root / "two.icns").string()));
    EXPECT_EQ(repsOf(image), (std::vector<Rep>{rep(16, kGreen)}));
    if (image) image->release();
  }
  vostrel::files::FolderWatch watch;
  std::atomic<std::uint64_t> decodes{0}, statChecks{0};
  vostrel::icons::ImageFiles files(watch, decodes, statChecks);
  const auto found = files.images((root / "two.icns").string());
  ASSERT_TRUE(found.images);
  ASSERT_EQ(found.images->size(), 2u);
  const auto& small = found.images->front();
  const auto& large = found.images->back();
  ASSERT_EQ(small->rgba().size(), 16u * 16 * 4);
  EXPECT_EQ(small->rgba()[1], 255) << "green";
  EXPECT_EQ(large->width, 32);
  EXPECT_TRUE(large->rgba().empty()) << "damaged: no pixels";
  EXPECT_EQ(large->jpeg(false), nullptr);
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
    // The SVG icons of the Hostile theme, each beside a 16 px bitmap.
    {"an SVG icon past the size read", [](const fs::path&) { EXPECT_EQ(drawnAt("hbig", 64).width, 16); }},
    {"an SVG icon that is no SVG", [](const fs::path&) { EXPECT_EQ(drawnAt("hbroken", 64).width, 16); }},
    {"an SVG icon of a billion laughs",
     [](const fs::path&) {
       const int width = drawnAt("hlaughs", 64).width;
       EXPECT_TRUE(width == 16 || width == 64) << width;
     }},
    {"an SVG icon nested 100,000 deep",
     [](const fs::path&) {
       const int width = drawnAt("hdeep", 64).width;
       EXPECT_TRUE(width == 16 || width == 64) << width;
     }},
    {"an SVG icon declaring 100,000 by 100,000 pixels, drawn at 1,000,000",
     [](const fs::path&) {
       EXPECT_EQ(drawnAt("hhuge", 64).width, 64) << "drawn at the size asked for";
       EXPECT_EQ(drawnAt("hhuge", 1000000).width, 1024) << "at most the largest rendered";
     }},
    {"an SVG icon that draws another file",
     [](const fs::path&) {
       const Decoded d = drawnAt("hpeek", 64);
       ASSERT_EQ(d.width, 64);
       EXPECT_TRUE(near(d.at(32, 32), {255, 255, 255}, 24)) << "the other file is not read";
     }},
};

}  // namespace

TEST_F(Icons, HostileInputsInAProcessOfTheirOwn) {
  const fs::path apps = root / "Applications";
  makeBundle(apps / "Fifo.app",
             application().documentTypes({{.extensions = {"mivrafifo"}, .role = "Viewer", .icon = "fifo.png"}}));
  fs::create_directories(apps / "Fifo.app/Contents/Resources");
  ASSERT_EQ(::mkfifo((apps / "Fifo.app/Contents/Resources/fifo.png").c_str(), 0600), 0);

  chooseTheme(root / "home/.config", "Hostile");
  const fs::path hostile = share / "icons/Hostile";
  writeFile(hostile / "index.theme",
            "[Icon Theme]\nName=Hostile\nInherits=Adwaita\nDirectories=16x16/mimetypes,scalable/mimetypes\n"
            "[16x16/mimetypes]\nSize=16\nType=Fixed\n"
            "[scalable/mimetypes]\nSize=64\nMinSize=1\nMaxSize=1024\nType=Scalable\n");
  std::string globs = "50:text/plain:*.txt\n50:application/gzip:*.gz\n";
  const std::string svgHead = "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink'";
  std::string deep = svgHead + " width='64' height='64'>";
  for (int i = 0; i < 100000; ++i) deep += "<g>";
  deep += "<rect width='64' height='64' fill='red'/>";
  for (int i = 0; i < 100000; ++i) deep += "</g>";
  deep += "</svg>";
  std::string laughs = "<?xml version='1.0'?><!DOCTYPE svg [<!ENTITY a 'lollollollollollollollollollol'>";
  for (char e = 'b'; e <= 'k'; ++e)
    laughs += std::string("<!ENTITY ") + e + " '" + std::string(10, '&') + "'>";
  // Each entity ten of the one before: &b; is ten &a;, and so on.
  for (char e = 'b'; e <= 'k'; ++e) {
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += std::string("&") + static_cast<char>(e - 1) + ";";
    const std::string stub = std::string("<!ENTITY ") + e + " '" + std::string(10, '&') + "'>";
    laughs.replace(laughs.find(stub), stub.size(), std::string("<!ENTITY ") + e + " '" + ten + "'>");
  }
  laughs += "]>" + svgHead + " width='64' height='64'><text y='32'>&k;</text></svg>";
  writeFile(root / "secret.png", png(64, 64, kMagenta));
  const std::pair<std::string, std::string> svgs[] = {
      {"hbig", svgHead + "><!--" + std::string(5 << 20, ' ') + "--></svg>"},
      {"hbroken", "<svg this is not xml"},
      {"hlaughs", laughs},
      {"hdeep", deep},
      {"hhuge", svgHead + " width='100000' height='100000'><rect width='100000' height='100000' fill='red'/></svg>"},
      {"hpeek", svgHead + " width='64' height='64'><rect width='64' height='64' fill='white'/><image width='64' "
                          "height='64' xlink:href='file://" + (root / "secret.png").string() + "'/></svg>"},
  };
  for (const auto& [name, svg] : svgs) {
    globs += "50:image/x-" + name + ":*." + name + "\n";
    writeFile(hostile / ("scalable/mimetypes/image-x-" + name + ".svg"), svg);
    icon(hostile, "16x16/mimetypes/image-x-" + name, 16, kGreen);
  }
  writeFile(share / "mime/globs2", globs);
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
    // Its own sizes, and every other one scaled down from the next larger;
    // beyond the largest, the largest.
    for (int size : {16, 20, 64, 128, 256, 512, 600}) {
      image->setSize(NSMakeSize(size, size));
      NSImageRep* best = image->bestRepresentationForDevice(nil);
      NSData* jpeg = best->representationUsingType_properties(
          NSJPEGFileType, NSDictionary::dictionaryWithObject_forKey(NSNumber::numberWithBool(NO), NSImageInterlaced));
      ASSERT_NE(jpeg, nil);
      Decoded d = decodeJpeg(jpeg->bytes(), jpeg->length());
      EXPECT_EQ(d.width, std::min(size, 512)) << size;
      EXPECT_EQ(d.height, std::min(size, 512)) << size;
      EXPECT_FALSE(d.progressive);
    }
  }
}
