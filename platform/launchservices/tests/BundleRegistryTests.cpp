// The bundle registry on folder trees the tests build: the order and the
// first-wins rule of the application folders, exact names, bundles added,
// changed and removed between queries, folders appearing and vanishing,
// settings changed, bundles by path, packages, localized strings per
// language, names outside the Basic Multilingual Plane, that unchanged
// folders and files are not read again, and many threads asking while
// another one installs bundles.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "../BundleRegistry.h"
#include "Fixtures.h"

namespace vostrel::ls {
namespace {

using fixtures::makeApp;
using fixtures::makeDirs;
using fixtures::PlistFormat;
using fixtures::TempDir;
using fixtures::writeFile;
namespace fs = std::filesystem;

// U+1F600, as UTF-8.
const std::string kSmile = "\xF0\x9F\x98\x80";

std::vector<std::string> pathsOf(const std::vector<std::shared_ptr<const Bundle>>& bundles) {
  std::vector<std::string> out;
  for (const auto& b : bundles) out.push_back(b->path);
  return out;
}

std::optional<std::string> identifierOf(const std::shared_ptr<const Bundle>& b) {
  return b ? b->info.identifier : std::nullopt;
}

// UTF-16 bytes with a byte order mark, for ASCII text.
std::string utf16(std::string_view ascii, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    if (bigEndian) out += '\0';
    out += c;
    if (!bigEndian) out += '\0';
  }
  return out;
}

// Waits until none of `paths` changed too recently for its timestamps to be
// trusted, so that the registry keeps what it reads of them.
::testing::AssertionResult waitUntilSettled(const std::vector<std::string>& paths) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    bool settled = true;
    for (const auto& p : paths) {
      struct stat st;
      if (::stat(p.c_str(), &st) != 0) return ::testing::AssertionFailure() << "missing " << p;
      settled = settled && detail::FileStamp::of(st, now).valid;
    }
    if (settled) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ::testing::AssertionFailure() << "files never settled";
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDirs(apps);
    makeDirs(more);
    makeDirs(core);
    // An empty entry and a trailing slash, both to be ignored.
    useFolders(apps + "::" + more + "/");
  }
  void TearDown() override {
    ::unsetenv("VOSTREL_APPLICATION_DIRS");
    ::unsetenv("VOSTREL_CORESERVICES_DIR");
  }
  void useFolders(const std::string& list) {
    ::setenv("VOSTREL_APPLICATION_DIRS", list.c_str(), 1);
    ::setenv("VOSTREL_CORESERVICES_DIR", core.c_str(), 1);
  }

  TempDir root;
  const std::string apps = root / "Applications";
  const std::string more = root / "More Apps";
  const std::string core = root / "CoreServices";
  BundleRegistry registry;
};

TEST_F(Registry, FolderOrderThenNameOrderAndFirstMatchWins) {
  makeApp(apps, "Mivra.app", "apps.Mivra");
  makeApp(apps, "mivra.app", "apps.mivra");
  makeApp(apps, "Zeta.app", "apps.Zeta", PlistFormat::Binary);
  writeFile(apps + "/Broken.app/Contents/Info.plist", "<plist><dict><key>");
  makeDirs(apps + "/Empty.app/Contents");
  makeApp(apps, "Plain", "apps.Plain");           // a bundle, but not named .app
  makeApp(apps, ".app", "apps.nameless");         // no name before the extension
  makeApp(apps + "/Nested", "Deep.app", "apps.Deep");  // not searched: one level only
  writeFile(apps + "/File.app", "not a directory");
  makeApp(more, "Mivra.app", "more.Mivra");
  makeApp(more, "Alpha.app", "more.Alpha", PlistFormat::Binary);
  makeApp(core, "System Events.app", "core.SystemEvents");

  EXPECT_EQ(pathsOf(registry.applications()),
            (std::vector<std::string>{apps + "/Mivra.app", apps + "/Zeta.app", apps + "/mivra.app",
                                      more + "/Alpha.app", more + "/Mivra.app",
                                      core + "/System Events.app"}));

  const std::pair<const char*, std::optional<std::string>> lookups[] = {
      {"Mivra", "apps.Mivra"},     {"Mivra.app", "apps.Mivra"}, {"mivra", "apps.mivra"},
      {"MIVRA", std::nullopt},     {"Mivr", std::nullopt},      {"Alpha", "more.Alpha"},
      {"System Events", "core.SystemEvents"},                   {"Broken", std::nullopt},
      {"Empty", std::nullopt},     {"Plain", std::nullopt},     {"Deep", std::nullopt},
      {"Nested/Deep", std::nullopt}, {"File", std::nullopt},    {"", std::nullopt},
      {".app", std::nullopt},
  };
  for (const auto& [name, identifier] : lookups) {
    EXPECT_EQ(identifierOf(registry.findApplication(name)), identifier) << "name: " << name;
  }
  // One bundle, whichever way it is found.
  EXPECT_EQ(registry.findApplication("Mivra"), registry.bundleAtPath(apps + "/Mivra.app"));
  EXPECT_EQ(registry.findApplication("Mivra")->fileName(), "Mivra.app");
}

TEST_F(Registry, NoticesChangesAtTheNextQuery) {
  makeApp(apps, "Mivra.app", "apps.Mivra");
  makeApp(more, "Mivra.app", "more.Mivra");
  ASSERT_EQ(registry.applications().size(), 2u);

  makeApp(more, "New.app", "more.New");
  EXPECT_EQ(identifierOf(registry.findApplication("New")), "more.New") << "added";

  fs::remove_all(apps + "/Mivra.app");
  EXPECT_EQ(identifierOf(registry.findApplication("Mivra")), "more.Mivra") << "removed";

  // A bundle whose Info.plist arrives after the folder was read.
  makeDirs(apps + "/Late.app/Contents");
  EXPECT_EQ(registry.findApplication("Late"), nullptr);
  makeApp(apps, "Late.app", "apps.Late");
  EXPECT_EQ(identifierOf(registry.findApplication("Late")), "apps.Late") << "completed";

  writeFile(apps + "/Late.app/Contents/Info.plist", "damaged");
  EXPECT_EQ(registry.findApplication("Late"), nullptr) << "damaged";
  EXPECT_EQ(pathsOf(registry.applications()),
            (std::vector<std::string>{more + "/Mivra.app", more + "/New.app"}));

  fs::remove_all(more);
  EXPECT_EQ(registry.findApplication("New"), nullptr) << "folder vanished";
  EXPECT_TRUE(registry.applications().empty());

  makeApp(more, "Back.app", "more.Back");
  EXPECT_EQ(identifierOf(registry.findApplication("Back")), "more.Back") << "folder appeared";

  const std::string other = root / "Other";
  makeApp(other, "Mivra.app", "other.Mivra");
  useFolders(other + ":" + more);
  EXPECT_EQ(identifierOf(registry.findApplication("Mivra")), "other.Mivra") << "settings changed";
  EXPECT_EQ(pathsOf(registry.applications()),
            (std::vector<std::string>{other + "/Mivra.app", more + "/Back.app"}));
}

TEST_F(Registry, UnchangedFoldersAndFilesAreNotReadAgain) {
  const std::string one = makeApp(apps, "One.app", "apps.One");
  const std::string two = makeApp(more, "Two.app", "more.Two");
  const std::string strings = one + "/Contents/Resources/en.lproj/InfoPlist.strings";
  writeFile(strings, "CFBundleName = Uno;");
  ASSERT_TRUE(waitUntilSettled({apps, more, core, one + "/Contents/Info.plist",
                                two + "/Contents/Info.plist", strings}));
  auto ask = [&] {
    registry.applications();
    EXPECT_NE(registry.findApplication("Two"), nullptr);
    const auto bundle = registry.bundleAtPath(one);
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(registry.localizedInfoString(*bundle, "CFBundleName", {"en"}), "Uno");
  };
  ask();
  const auto before = registry.readCounts();
  EXPECT_EQ(before.folderListings, 3u);
  ask();
  EXPECT_EQ(registry.readCounts(), before);

  // Only the folder that changed is listed again, only the new file read.
  makeApp(more, "Three.app", "more.Three");
  EXPECT_EQ(registry.applications().size(), 3u);
  const auto after = registry.readCounts();
  EXPECT_EQ(after.folderListings, before.folderListings + 1);
  EXPECT_EQ(after.infoPlists, before.infoPlists + 1);
  EXPECT_EQ(after.stringsFiles, before.stringsFiles);

  // Settled files rewritten in place with the same size are read again.
  makeApp(apps, "One.app", "apps.Uno");
  writeFile(strings, "CFBundleName = One;");
  const auto bundle = registry.bundleAtPath(one);
  EXPECT_EQ(identifierOf(bundle), "apps.Uno");
  EXPECT_EQ(registry.localizedInfoString(*bundle, "CFBundleName", {"en"}), "One");
}

TEST_F(Registry, DefaultFolders) {
  ::unsetenv("VOSTREL_APPLICATION_DIRS");
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", root.path().c_str(), 1);
  makeApp(root / "Applications", "Vostrel Home Probe.app", "home.Probe");
  EXPECT_EQ(identifierOf(registry.findApplication("Vostrel Home Probe")), "home.Probe");
  if (oldHome) {
    ::setenv("HOME", savedHome.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }

  // The CoreServices folder defaults to one beside the platform library.
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&parseStringsFile), &info), 0);
  const std::string lib = info.dli_fname;
  EXPECT_EQ(detail::defaultCoreServicesDir(), lib.substr(0, lib.rfind('/')) + "/CoreServices");
}

TEST_F(Registry, BundleAtPath) {
  const std::string thing = root / "Elsewhere/Thing.bundle";
  writeFile(thing + "/Contents/Info.plist",
            fixtures::stringsDictPlist({{"CFBundleIdentifier", "com.one"}}));
  const auto first = registry.bundleAtPath(thing);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->path, thing);
  EXPECT_EQ(first->fileName(), "Thing.bundle");
  EXPECT_EQ(registry.bundleAtPath(thing + "/"), first);
  EXPECT_EQ(registry.bundleAtPath(thing + "//"), first);

  makeDirs(root / "NoPlist.app");
  writeFile(root / "Broken.app/Contents/Info.plist", std::string_view("\x00\x01", 2));
  for (const std::string& p : {root / "NoPlist.app", root / "Broken.app", root / "Missing.app",
                               thing + "/Contents/Info.plist", std::string()}) {
    EXPECT_EQ(registry.bundleAtPath(p), nullptr) << p;
  }

  // Rewritten in place with the same size: seen at the next call, while the
  // bundle already handed out stays as it was read.
  writeFile(thing + "/Contents/Info.plist",
            fixtures::stringsDictPlist({{"CFBundleIdentifier", "com.two"}}));
  EXPECT_EQ(identifierOf(registry.bundleAtPath(thing)), "com.two");
  EXPECT_EQ(first->info.identifier, "com.one");

  // Replaced by a rename, then damaged, then mended.
  writeFile(root / "new.plist", fixtures::stringsDictPlist({{"CFBundleIdentifier", "com.three"}}));
  fs::rename(root / "new.plist", thing + "/Contents/Info.plist");
  EXPECT_EQ(identifierOf(registry.bundleAtPath(thing)), "com.three");
  writeFile(thing + "/Contents/Info.plist", "<plist>");
  EXPECT_EQ(registry.bundleAtPath(thing), nullptr);
  writeFile(thing + "/Contents/Info.plist",
            fixtures::stringsDictPlist({{"CFBundleIdentifier", "com.four"}}, PlistFormat::Binary));
  EXPECT_EQ(identifierOf(registry.bundleAtPath(thing)), "com.four");
}

TEST_F(Registry, IsPackageAtPath) {
  makeDirs(root / "X.app");
  makeDirs(root / "Y.bundle");
  makeDirs(root / "Pane.PREFPANE");
  makeDirs(root / "Plain");
  makeDirs(root / "archive.tar");
  makeDirs(root / ".app");
  writeFile(root / "Custom.thing/Contents/Info.plist", "anything");
  writeFile(root / "file.app", "a file");
  fs::create_directory_symlink(root / "X.app", root / "link.app");
  fs::create_directory_symlink(root / "Plain", root / "link-to-plain");
  fs::create_symlink(root / "file.app", root / "file-link.app");
  const std::pair<std::string, bool> cases[] = {
      {root / "X.app", true},          {root / "X.app/", true},
      {root / "Y.bundle", true},       {root / "Pane.PREFPANE", true},
      {root / "Custom.thing", true},   {root / "link.app", true},
      {root / "Plain", false},         {root / "archive.tar", false},
      {root / ".app", false},          {root / "file.app", false},
      {root / "link-to-plain", false}, {root / "file-link.app", false},
      {root / "Missing.app", false},   {"", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(BundleRegistry::isPackageAtPath(path), expected) << path;
  }
}

TEST_F(Registry, LocalizedInfoStringPerLanguage) {
  const std::string app = makeApp(apps, "Mivra.app", "apps.Mivra");
  const std::string res = app + "/Contents/Resources/";
  writeFile(res + "en.lproj/InfoPlist.strings",
            "/* English */\nCFBundleName = \"Mivra (en)\";\n"
            "\"CFBundleDisplayName\" = \"\\UD83D\\UDE00 Mivra\";\n");
  writeFile(res + "German.lproj/InfoPlist.strings", utf16("\"CFBundleName\" = \"Mivra (de)\";", false));
  writeFile(res + "fr.lproj/InfoPlist.strings", utf16("CFBundleName = \"Mivra (fr)\";", true));
  writeFile(res + "pt.lproj/InfoPlist.strings", "CFBundleName = \"Mivra (pt)\";");
  writeFile(res + "ja.lproj/InfoPlist.strings", "CFBundleName = \"unterminated;");
  writeFile(res + "nl.lproj/InfoPlist.strings", "CFBundleDisplayName = \"Mivra (nl)\";");
  const auto bundle = registry.bundleAtPath(app);
  ASSERT_NE(bundle, nullptr);

  const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
      {{"en"}, "Mivra (en)"},
      {{"English"}, "Mivra (en)"},
      {{"en_US"}, "Mivra (en)"},
      {{"de"}, "Mivra (de)"},
      {{"de_DE.UTF-8"}, "Mivra (de)"},
      {{"fr"}, "Mivra (fr)"},
      {{"pt_BR"}, "Mivra (pt)"},
      {{"pt-BR"}, "Mivra (pt)"},
      {{"it", "sv", "en"}, "Mivra (en)"},
      {{"ja", "en"}, std::nullopt},  // the first language with a file decides
      {{"nl", "en"}, std::nullopt},
      {{"it"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [languages, expected] : cases) {
    EXPECT_EQ(registry.localizedInfoString(*bundle, "CFBundleName", languages), expected)
        << ::testing::PrintToString(languages);
  }
  EXPECT_EQ(registry.localizedInfoString(*bundle, "CFBundleDisplayName", {"en"}), kSmile + " Mivra");

  writeFile(res + "en.lproj/InfoPlist.strings", "CFBundleName = \"Mivra (en, new)\";");
  EXPECT_EQ(registry.localizedInfoString(*bundle, "CFBundleName", {"en"}), "Mivra (en, new)");
}

TEST_F(Registry, NamesOutsideTheBasicMultilingualPlane) {
  const std::string fileName = "Sm" + kSmile + "le.app";
  const std::string app = makeApp(apps, fileName, "apps.Smile");
  writeFile(app + "/Contents/Resources/en.lproj/InfoPlist.strings",
            "\"CFBundleName\" = \"\\UD83D\\UDE00\";");
  makeApp(apps, "Smile.app", "apps.plain");

  EXPECT_EQ(pathsOf(registry.applications()),
            (std::vector<std::string>{apps + "/Smile.app", app}));
  const auto found = registry.findApplication("Sm" + kSmile + "le");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->path, app);
  EXPECT_EQ(found->fileName(), fileName);
  EXPECT_EQ(registry.findApplication(fileName), found);
  EXPECT_EQ(registry.bundleAtPath(app + "/"), found);
  EXPECT_TRUE(BundleRegistry::isPackageAtPath(app));
  EXPECT_EQ(registry.localizedInfoString(*found, "CFBundleName", {"en"}), kSmile);
}

TEST_F(Registry, ManyThreadsAskWhileBundlesAreInstalled) {
  BundleRegistry& shared = BundleRegistry::shared();
  const std::string base = makeApp(apps, "Base.app", "id.Base.app");
  writeFile(base + "/Contents/Resources/en.lproj/InfoPlist.strings", "CFBundleName = Base;");
  constexpr int kInstalled = 40;
  auto installedName = [](int k) { return "App" + std::to_string(k) + ".app"; };

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto check = [&](bool ok) {
    if (!ok) failures.fetch_add(1);
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; !done.load() || round < 3; ++round) {
        const auto all = shared.applications();
        for (std::size_t k = 0; k < all.size(); ++k) {
          // Each listed bundle is whole: its identifier names its file.
          check(all[k]->info.identifier == "id." + std::string(all[k]->fileName()));
          // Within a folder, by name.
          if (k > 0 && fs::path(all[k - 1]->path).parent_path() == fs::path(all[k]->path).parent_path()) {
            check(all[k - 1]->path < all[k]->path);
          }
        }
        const auto found = shared.findApplication("Base");
        check(found && found->path == base);
        if (found) {
          check(shared.localizedInfoString(*found, "CFBundleName", {"en"}) == "Base");
        }
        const std::string name = installedName((round * 7 + t) % kInstalled);
        if (const auto some = shared.findApplication(name)) {
          check(some->info.identifier == "id." + name);
        }
        check(shared.bundleAtPath(base) == found);
        check(BundleRegistry::isPackageAtPath(base));
      }
    });
  }
  std::thread installer([&] {
    for (int k = 0; k < kInstalled; ++k) {
      // Made in place, directory first: readers may meet it half made.
      const std::string folder = k % 2 ? more : apps;
      makeDirs(folder + "/" + installedName(k) + "/Contents");
      makeApp(folder, installedName(k), "id." + installedName(k));
    }
    done.store(true);
  });
  installer.join();
  for (auto& r : readers) r.join();

  EXPECT_EQ(failures.load(), 0);
  for (int k = 0; k < kInstalled; ++k) {
    EXPECT_EQ(identifierOf(shared.findApplication(installedName(k))), "id." + installedName(k));
  }
  EXPECT_EQ(shared.applications().size(), 1u + kInstalled);
}

}  // namespace
}  // namespace vostrel::ls
