// Hostile icon files and types through getIcon, the way Java calls it: a
// table of rows, each the fixture, the call and the answer expected, each
// run in a process of its own (runRowsIsolated) under a 512 MiB bound and
// a watchdog, so that a hang, a crash or a blow-up fails its own row; each
// row prints its time and peak memory.
//
// The world (a MIME database, a theme with the generic document icon in
// blue at 16 and 32 pixels, and application bundles whose document icons
// are the hostile files) is built once by the parent in a folder of its
// own; the rows inherit it through HOME, XDG_DATA_DIRS and
// VOSTREL_APPLICATION_DIRS.
#include "FakeJNIEnv.h"
#include "IconService.h"
#include "ImageFixtures.h"

#include <vostrel-fixtures/Bundles.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <barrier>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

extern "C" {
void Java_com_mivra_platform_JNIWrapper_setCocoa(JNIEnv*, jobject, jboolean);
jbyteArray Java_com_mivra_platform_JNIWrapper_getIcon(JNIEnv*, jobject, jstring, jint);
}

using namespace vostrel::test;
using vostrel::testing::writeFile;
namespace fs = std::filesystem;

namespace {

constexpr RGBA kBlue{0, 0, 255, 255}, kGreen{0, 255, 0, 255}, kPurple{128, 0, 128, 255};
constexpr int kBudgetIcons = 16;

// Half transparent, so that each icon's JPEG is of its pixels on white:
// 16 MiB an icon, kept within the cache's budget or over the row's bound.
RGBA budgetColour(int i) { return {static_cast<std::uint8_t>(i * 16), 100, 200, 128}; }
RGBA onWhite(RGBA c) {
  auto mix = [&](int v) { return static_cast<std::uint8_t>((v * c.a + 255 * (255 - c.a) + 127) / 255); };
  return {mix(c.r), mix(c.g), mix(c.b), 255};
}

// An application that claims the extension with the icon file, which the
// caller makes in its Resources.
fs::path claimant(const fs::path& apps, const std::string& name, const std::string& extension,
                  const std::string& icon) {
  const fs::path app = apps / (name + ".app");
  vostrel::testing::makeBundle(app, vostrel::testing::InfoPlist()
                                        .string("CFBundlePackageType", "APPL")
                                        .documentTypes({{.extensions = {extension}, .role = "Viewer", .icon = icon}}));
  fs::create_directories(app / "Contents/Resources");
  return app / "Contents/Resources" / icon;
}

void buildWorld(const fs::path& root) {
  const fs::path share = root / "share", apps = root / "Applications";
  writeFile(share / "mime/globs2", "50:text/plain:*.txt\n");
  writeFile(share / "icons/hicolor/index.theme",
            "[Icon Theme]\nName=Hicolor\nDirectories=16x16/mimetypes,32x32/mimetypes\n"
            "[16x16/mimetypes]\nSize=16\n[32x32/mimetypes]\nSize=32\n");
  for (int size : {16, 32})
    writeFile(share / "icons/hicolor" / (std::to_string(size) + "x" + std::to_string(size)) /
                  "mimetypes/application-x-generic.png",
              png(size, size, kBlue));

  ASSERT_EQ(::mkfifo(claimant(apps, "Fifo", "mivrafifo", "fifo.png").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", claimant(apps, "Device", "mivradevice", "device.png"));
  const std::string huge = largePNG(8192, 8192, kPurple);
  writeFile(claimant(apps, "Huge", "mivrahuge", "huge.png"), huge);
  std::vector<std::pair<std::string, std::string>> members(200, {"ic10", huge});
  members.emplace_back("ic11", png(32, 32, kGreen));
  writeFile(claimant(apps, "HugeIcns", "mivrahugeicns", "huge.icns"), icns(members));
  writeFile(claimant(apps, "Threads", "mivrathreads", "threads.png"), largePNG(2048, 2048, kPurple));
  for (int i = 0; i < kBudgetIcons; ++i) {
    const std::string n = std::to_string(i);
    writeFile(claimant(apps, "Budget" + n, "mivrabudget" + n, "b.png"), largePNG(2048, 2048, budgetColour(i)));
  }
  fs::create_directories(root / "home");
  fs::create_directories(root / "CoreServices");
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "datahome").c_str(), 1);
  setenv("XDG_DATA_DIRS", share.c_str(), 1);
  setenv("VOSTREL_APPLICATION_DIRS", apps.c_str(), 1);
  setenv("VOSTREL_CORESERVICES_DIR", (root / "CoreServices").c_str(), 1);
  unsetenv("DISPLAY");
}

// getIcon's answer for the type at the size: the JPEG's bytes, or nullopt
// for null. Its JNI calls are those of every answer.
std::optional<std::vector<std::uint8_t>> getIcon(const std::string& type, int size) {
  FakeJvm vm;
  Java_com_mivra_platform_JNIWrapper_setCocoa(vm.env(), nullptr, JNI_TRUE);
  jbyteArray jpeg = Java_com_mivra_platform_JNIWrapper_getIcon(vm.env(), nullptr, vm.str(type), size);
  EXPECT_EQ(vm.callNames(), (std::vector<std::string>{"GetStringUTFChars", "ReleaseStringUTFChars",
                                                      "NewByteArray", "SetByteArrayRegion"}));
  return vm.bytes(jpeg);
}

// Whether the bytes are a JPEG of the side in the colour.
::testing::AssertionResult isIcon(const std::optional<std::vector<std::uint8_t>>& jpeg, int side, RGBA colour) {
  if (!jpeg) return ::testing::AssertionFailure() << "null";
  const Decoded d = decodeJpeg(jpeg->data(), jpeg->size());
  if (!d.ok) return ::testing::AssertionFailure() << "no JPEG";
  if (d.width != side || d.height != side)
    return ::testing::AssertionFailure() << d.width << " by " << d.height << ", want " << side;
  return near(d.at(side / 2, side / 2), {colour.r, colour.g, colour.b});
}

struct Row {
  const char* name;
  std::function<void()> check;
};

const Row kRows[] = {
    {"a document icon that is a FIFO",
     [] { EXPECT_TRUE(isIcon(getIcon("mivrafifo", 32), 32, kBlue)) << "refused at once: the generic icon"; }},
    {"a document icon that is a device",
     [] { EXPECT_TRUE(isIcon(getIcon("mivradevice", 32), 32, kBlue)) << "refused: the generic icon"; }},
    {"a document icon of 8192 by 8192 pixels",
     [] { EXPECT_TRUE(isIcon(getIcon("mivrahuge", 32), 32, kBlue)) << "past the bound, not decoded"; }},
    {"a document .icns of 200 members of 8192 by 8192, then one of 32 by 32",
     [] { EXPECT_TRUE(isIcon(getIcon("mivrahugeicns", 32), 32, kGreen)) << "only the member within the bound"; }},
    {"8 threads asking at once for a document icon of 2048 by 2048",
     [] {
       auto& service = vostrel::icons::IconService::shared();
       EXPECT_TRUE(isIcon(getIcon("txt", 32), 32, kBlue));  // the world read once, first
       const auto before = service.counts();
       constexpr int kThreads = 8;
       std::barrier start(kThreads);
       std::vector<std::optional<std::vector<std::uint8_t>>> got(kThreads);
       std::vector<std::thread> threads;
       for (int t = 0; t < kThreads; ++t)
         threads.emplace_back([&, t] {
           start.arrive_and_wait();
           got[t] = getIcon("mivrathreads", 32);
         });
       for (auto& t : threads) t.join();
       for (const auto& jpeg : got) EXPECT_TRUE(isIcon(jpeg, 32, kPurple)) << "scaled down to the size asked";
       EXPECT_EQ(service.counts().decodes, before.decodes + 1) << "one decode for all";
       EXPECT_EQ(service.counts().renditions, before.renditions + 1) << "one scaled picture for all";
     }},
    {"16 document icons of 2048 by 2048 one after the other: the cache past its budget",
     [] {
       for (int i = 0; i < kBudgetIcons; ++i)
         EXPECT_TRUE(isIcon(getIcon("mivrabudget" + std::to_string(i), 32), 32, onWhite(budgetColour(i)))) << i;
     }},
    {"a type of 1 MiB", [] { EXPECT_TRUE(isIcon(getIcon(std::string(1 << 20, 'a'), 32), 32, kBlue)); }},
};

}  // namespace

TEST(HostileIcons, EveryRowInAProcessOfItsOwn) {
  vostrel::testing::TempDir folder;
  buildWorld(folder.path());
  runRowsIsolated("HostileIcons.OneRow", kRows);
}

TEST(HostileIcons, OneRow) {
  const auto row = isolatedRow();
  if (!row) GTEST_SKIP() << "run by HostileIcons.EveryRowInAProcessOfItsOwn";
  kRows[*row].check();
}
