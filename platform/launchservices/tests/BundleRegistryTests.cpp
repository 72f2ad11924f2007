// The bundle registry on folder trees the tests build: the order and the
// first-wins rule of the application folders, exact names, bundles added,
// changed and removed between queries, folders appearing and vanishing,
// settings changed, bundles by path, packages, localized strings per
// language, names outside the Basic Multilingual Plane, that unchanged
// folders and files are not read again, and many threads asking while
// another one installs or rewrites bundles.
//
// The registry keeps what it read under inotify watches, and falls back to
// a stat per query where it cannot watch; every test runs with real
// watches, with no inotify at all, and with a watch table that is full
// inside bundles (folders watched, bundles checked with stat). Changes are
// made right before the query that must see them, with no pause: changes
// inside a bundle, a bundle removed and made again under its name, its
// Contents swapped by a rename, a folder above renamed, symbolic links
// retargeted, an Info.plist written through a hard link elsewhere; and,
// with watches only, a lost event queue, a fork(), a read that stalls
// while other queries go on, and the bounds on what is kept of paths no
// folder lists.
//
// Tests an internal piece: the registry (launchservices/BundleRegistry.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <launchservices/BundleRegistry.h>
#include <vostrel-fixtures/Bundles.h>
#include <vostrel-fixtures/Files.h>
#include <vostrel-fixtures/Plist.h>
#include <vostrel-testing/Isolated.h>

namespace vostrel::ls {
namespace {

using vostrel::testing::makeBundle;
using vostrel::testing::PlistFormat;
using vostrel::testing::stringsDictPlist;
using vostrel::testing::TempDir;
using vostrel::testing::writeFile;
namespace fs = std::filesystem;

// The Info.plist makeApp writes, as libplist writes it.
std::string appPlist(const std::string& identifier, const std::string& name,
                     PlistFormat format = PlistFormat::Xml) {
  return stringsDictPlist({{"CFBundleIdentifier", identifier}, {"CFBundleName", name}, {"CFBundlePackageType", "APPL"}},
                          format);
}

// folder/fileName, named by its file name without the extension; returns
// the bundle's path.
std::string makeApp(const std::string& folder, const std::string& fileName, const std::string& identifier,
                    PlistFormat format = PlistFormat::Xml) {
  return makeBundle(folder + "/" + fileName, appPlist(identifier, fileName.substr(0, fileName.rfind('.')), format));
}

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
    const struct timespec now = files::coarseNow();
    bool settled = true;
    for (const auto& p : paths) {
      struct stat st;
      if (::stat(p.c_str(), &st) != 0) return ::testing::AssertionFailure() << "missing " << p;
      settled = settled && files::FileStamp::of(st, now).valid;
    }
    if (settled) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ::testing::AssertionFailure() << "files never settled";
}

// How the registry's inotify calls behave.
enum class Watching {
  Real,           // the kernel's
  NoInotify,      // inotify_init fails: every entry is checked with stat
  FullInBundles,  // no watch can be added for a folder inside a bundle
};

std::string nameOf(const ::testing::TestParamInfo<Watching>& info) {
  switch (info.param) {
    case Watching::Real: return "Watched";
    case Watching::NoInotify: return "NoInotify";
    case Watching::FullInBundles: return "FullWatchTableInBundles";
  }
  return "?";
}

// The kernel's inotify calls, failing the way the real ones fail when told
// to, and able to lose the queued events as an overflowing queue does.
class TestWatchCalls : public files::WatchCalls {
 public:
  explicit TestWatchCalls(Watching watching) : watching_(watching) {}

  int init() override {
    if (watching_ == Watching::NoInotify) {
      errno = EMFILE;
      return -1;
    }
    return WatchCalls::init();
  }

  int addWatch(int fd, const char* path, std::uint32_t mask) override {
    // The kernel looks the path up before it finds the table full.
    const std::string_view p = path;
    struct stat st;
    if (watching_ == Watching::FullInBundles &&
        (p.ends_with(".app") || p.find(".app/") != std::string_view::npos) &&
        ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = ENOSPC;
      return -1;
    }
    return WatchCalls::addWatch(fd, path, mask);
  }

  int pending(int fd, int* bytes) override {
    if (lose_.load()) {
      *bytes = static_cast<int>(sizeof(struct inotify_event));
      return 0;
    }
    return WatchCalls::pending(fd, bytes);
  }

  ssize_t read(int fd, void* buffer, std::size_t size) override {
    if (!lose_.exchange(false)) return WatchCalls::read(fd, buffer, size);
    // Whatever was queued is lost; the queue says it overflowed.
    alignas(struct inotify_event) char scratch[64 * 1024];
    while (WatchCalls::read(fd, scratch, sizeof scratch) > 0) {
    }
    struct inotify_event overflow {};
    overflow.wd = -1;
    overflow.mask = IN_Q_OVERFLOW;
    std::memcpy(buffer, &overflow, sizeof overflow);
    return static_cast<ssize_t>(sizeof overflow);
  }

  // The next look at the queue finds it overflowed, the events in it lost.
  void loseQueuedEvents() { lose_.store(true); }

 private:
  const Watching watching_;
  std::atomic<bool> lose_{false};
};

class Registry : public ::testing::TestWithParam<Watching> {
 protected:
  void SetUp() override {
    fs::create_directories(apps);
    fs::create_directories(more);
    fs::create_directories(core);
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
  // What was read, without the stat checks that depend on the mode.
  BundleRegistry::ReadCounts reads() const {
    auto counts = registry.readCounts();
    counts.statChecks = 0;
    return counts;
  }

  TempDir root;
  const std::string apps = root / "Applications";
  const std::string more = root / "More Apps";
  const std::string core = root / "CoreServices";
  const std::shared_ptr<TestWatchCalls> calls = std::make_shared<TestWatchCalls>(GetParam());
  // Installed for the test, before the registry is made and until it is
  // gone: every watch's look goes through them, the shared registry's too.
  const files::ScopedWatchCalls installed{calls};
  BundleRegistry registry;
};

INSTANTIATE_TEST_SUITE_P(, Registry,
                         ::testing::Values(Watching::Real, Watching::NoInotify,
                                           Watching::FullInBundles),
                         nameOf);

// What needs real watches or the process's own registry.
class WatchedRegistry : public Registry {};
INSTANTIATE_TEST_SUITE_P(, WatchedRegistry, ::testing::Values(Watching::Real), nameOf);

TEST_P(Registry, FolderOrderThenNameOrderAndFirstMatchWins) {
  makeApp(apps, "Mivra.app", "apps.Mivra");
  makeApp(apps, "mivra.app", "apps.mivra");
  makeApp(apps, "Zeta.app", "apps.Zeta", PlistFormat::Binary);
  writeFile(apps + "/Broken.app/Contents/Info.plist", "<plist><dict><key>");
  fs::create_directories(apps + "/Empty.app/Contents");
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

TEST_P(Registry, NoticesChangesAtTheNextQuery) {
  makeApp(apps, "Mivra.app", "apps.Mivra");
  makeApp(more, "Mivra.app", "more.Mivra");
  ASSERT_EQ(registry.applications().size(), 2u);

  makeApp(more, "New.app", "more.New");
  EXPECT_EQ(identifierOf(registry.findApplication("New")), "more.New") << "added";

  fs::remove_all(apps + "/Mivra.app");
  EXPECT_EQ(identifierOf(registry.findApplication("Mivra")), "more.Mivra") << "removed";

  // A bundle whose Info.plist arrives after the folder was read.
  fs::create_directories(apps + "/Late.app/Contents");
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

TEST_P(Registry, UnchangedFoldersAndFilesAreNotReadAgain) {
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
  const auto before = reads();
  EXPECT_EQ(before.folderListings, 3u);
  const auto checksBefore = registry.readCounts().statChecks;
  ask();
  EXPECT_EQ(reads(), before);
  // Under watches, from memory; otherwise one stat per entry kept.
  if (GetParam() == Watching::Real) {
    EXPECT_EQ(registry.readCounts().statChecks, checksBefore);
  } else {
    EXPECT_GT(registry.readCounts().statChecks, checksBefore);
  }

  // Only the folder that changed is listed again, only the new file read.
  makeApp(more, "Three.app", "more.Three");
  EXPECT_EQ(registry.applications().size(), 3u);
  const auto after = reads();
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

TEST_P(Registry, DefaultFolders) {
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

  // The CoreServices folder defaults to the one among the helper programs,
  // in the build libexec/vostrel/ below the platform library.
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&parseStringsFile), &info), 0);
  char lib[PATH_MAX];
  ASSERT_NE(::realpath(info.dli_fname, lib), nullptr);
  const std::string folder = std::string(lib).substr(0, std::string(lib).rfind('/'));
  EXPECT_EQ(detail::defaultCoreServicesDir(), folder + "/libexec/vostrel/CoreServices");
}

TEST_P(Registry, BundleAtPath) {
  const std::string thing = root / "Elsewhere/Thing.bundle";
  writeFile(thing + "/Contents/Info.plist",
            stringsDictPlist({{"CFBundleIdentifier", "com.one"}}));
  const auto first = registry.bundleAtPath(thing);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->path, thing);
  EXPECT_EQ(first->fileName(), "Thing.bundle");
  EXPECT_EQ(registry.bundleAtPath(thing + "/"), first);
  EXPECT_EQ(registry.bundleAtPath(thing + "//"), first);

  fs::create_directories(root / "NoPlist.app");
  writeFile(root / "Broken.app/Contents/Info.plist", std::string_view("\x00\x01", 2));
  for (const std::string& p : {root / "NoPlist.app", root / "Broken.app", root / "Missing.app",
                               thing + "/Contents/Info.plist", std::string()}) {
    EXPECT_EQ(registry.bundleAtPath(p), nullptr) << p;
  }

  // Rewritten in place with the same size: seen at the next call, while the
  // bundle already handed out stays as it was read.
  writeFile(thing + "/Contents/Info.plist",
            stringsDictPlist({{"CFBundleIdentifier", "com.two"}}));
  EXPECT_EQ(identifierOf(registry.bundleAtPath(thing)), "com.two");
  EXPECT_EQ(first->info.identifier, "com.one");

  // Replaced by a rename, then damaged, then mended.
  writeFile(root / "new.plist", stringsDictPlist({{"CFBundleIdentifier", "com.three"}}));
  fs::rename(root / "new.plist", thing + "/Contents/Info.plist");
  EXPECT_EQ(identifierOf(registry.bundleAtPath(thing)), "com.three");
  writeFile(thing + "/Contents/Info.plist", "<plist>");
  EXPECT_EQ(registry.bundleAtPath(thing), nullptr);
  writeFile(thing + "/Contents/Info.plist",
            stringsDictPlist({{"CFBundleIdentifier", "com.four"}}, PlistFormat::Binary));
  EXPECT_EQ(identifierOf(registry.bundleAtPath(thing)), "com.four");
}

TEST_P(Registry, IsPackageAtPath) {
  fs::create_directories(root / "X.app");
  fs::create_directories(root / "Y.bundle");
  fs::create_directories(root / "Pane.PREFPANE");
  fs::create_directories(root / "Plain");
  fs::create_directories(root / "archive.tar");
  fs::create_directories(root / ".app");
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

TEST_P(Registry, LocalizedInfoStringPerLanguage) {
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

TEST_P(Registry, NamesOutsideTheBasicMultilingualPlane) {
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

TEST_P(WatchedRegistry, ManyThreadsAskWhileBundlesAreInstalled) {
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
      fs::create_directories(folder + "/" + installedName(k) + "/Contents");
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


TEST_P(Registry, ChangesInsideABundleAreSeenAtTheNextQuery) {
  const std::string app = makeApp(apps, "Mivra.app", "apps.Mivra1");
  const std::string res = app + "/Contents/Resources/";
  const auto bundle = registry.bundleAtPath(app);
  ASSERT_NE(bundle, nullptr);
  // Each change is made right before the query that must see it. Same-size
  // rewrites keep the inode and can keep the timestamps too.
  const std::pair<std::function<void()>, std::optional<std::string>> steps[] = {
      {[] {}, std::nullopt},  // no Resources folder yet
      {[&] { writeFile(res + "en.lproj/InfoPlist.strings", "CFBundleName = One;"); }, "One"},
      {[&] { writeFile(res + "en.lproj/InfoPlist.strings", "CFBundleName = Uno;"); }, "Uno"},
      {[&] { fs::create_directories(res + "de.lproj"); }, "Uno"},  // a language folder, still empty
      {[&] { writeFile(res + "de.lproj/InfoPlist.strings", "CFBundleName = Eins;"); }, "Eins"},
      {[&] { writeFile(res + "de.lproj/InfoPlist.strings", "CFBundleName = \"Ein;"); }, std::nullopt},
      {[&] { writeFile(res + "de.lproj/InfoPlist.strings", "CFBundleName = Zwei;"); }, "Zwei"},
      {[&] { fs::remove(res + "de.lproj/InfoPlist.strings"); }, "Uno"},
      {[&] { fs::rename(res + "en.lproj", res + "English.lproj"); }, "Uno"},
      {[&] { fs::remove_all(res); }, std::nullopt},
  };
  int step = 0;
  for (const auto& [change, expected] : steps) {
    change();
    EXPECT_EQ(registry.localizedInfoString(*bundle, "CFBundleName", {"de", "en"}), expected)
        << "step " << step;
    ++step;
  }

  makeApp(apps, "Mivra.app", "apps.Mivra2");  // rewritten in place, same size
  EXPECT_EQ(identifierOf(registry.bundleAtPath(app)), "apps.Mivra2");
  makeApp(apps, "Mivra.app", "apps.Mivra3");
  EXPECT_EQ(identifierOf(registry.findApplication("Mivra")), "apps.Mivra3");
  makeApp(apps, "Mivra.app", "apps.Mivra4");
  const auto all = registry.applications();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->info.identifier, "apps.Mivra4");
  ::chmod((app + "/Contents/Info.plist").c_str(), 0);
  if (::access((app + "/Contents/Info.plist").c_str(), R_OK) != 0) {  // root reads it anyway
    EXPECT_EQ(registry.findApplication("Mivra"), nullptr) << "unreadable";
  }
  ::chmod((app + "/Contents/Info.plist").c_str(), 0644);
  EXPECT_EQ(identifierOf(registry.findApplication("Mivra")), "apps.Mivra4");
}

TEST_P(Registry, BundleRemovedAndMadeAgainUnderItsName) {
  const std::string app = makeApp(apps, "Mivra.app", "apps.Mivra1");
  const std::string strings = app + "/Contents/Resources/en.lproj/InfoPlist.strings";
  writeFile(strings, "CFBundleName = One;");
  const auto first = registry.findApplication("Mivra");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(registry.localizedInfoString(*first, "CFBundleName", {"en"}), "One");

  fs::remove_all(app);
  EXPECT_EQ(registry.findApplication("Mivra"), nullptr);
  EXPECT_EQ(registry.bundleAtPath(app), nullptr);
  EXPECT_TRUE(registry.applications().empty());
  EXPECT_EQ(registry.localizedInfoString(*first, "CFBundleName", {"en"}), std::nullopt);

  makeApp(apps, "Mivra.app", "apps.Mivra2");
  writeFile(strings, "CFBundleName = Two;");
  const auto second = registry.findApplication("Mivra");
  EXPECT_EQ(identifierOf(second), "apps.Mivra2");
  EXPECT_EQ(registry.bundleAtPath(app), second);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(registry.localizedInfoString(*second, "CFBundleName", {"en"}), "Two");
  // A bundle handed out before reads what its folder holds now.
  EXPECT_EQ(registry.localizedInfoString(*first, "CFBundleName", {"en"}), "Two");

  // Removed and made again with no query between.
  fs::remove_all(app);
  makeApp(apps, "Mivra.app", "apps.Mivra3");
  writeFile(strings, "CFBundleName = Six;");
  EXPECT_EQ(pathsOf(registry.applications()), std::vector<std::string>{app});
  const auto third = registry.bundleAtPath(app);
  EXPECT_EQ(identifierOf(third), "apps.Mivra3");
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(registry.localizedInfoString(*third, "CFBundleName", {"en"}), "Six");
}

TEST_P(Registry, ContentsSwappedByRename) {
  const std::string app = makeApp(apps, "Mivra.app", "apps.Old");
  writeFile(app + "/Contents/Resources/en.lproj/InfoPlist.strings", "CFBundleName = Old;");
  const std::string staged = makeApp(root / "Staging", "Mivra.app", "apps.New");
  writeFile(staged + "/Contents/Resources/en.lproj/InfoPlist.strings", "CFBundleName = New;");
  fs::rename(staged + "/Contents", app + "/Contents.new");
  auto name = [&] {
    const auto bundle = registry.bundleAtPath(app);
    return bundle ? registry.localizedInfoString(*bundle, "CFBundleName", {"en"}) : std::nullopt;
  };
  ASSERT_EQ(identifierOf(registry.findApplication("Mivra")), "apps.Old");
  ASSERT_EQ(name(), "Old");

  // Exchanged in one step: neither name is ever missing.
  ASSERT_EQ(::renameat2(AT_FDCWD, (app + "/Contents").c_str(), AT_FDCWD,
                        (app + "/Contents.new").c_str(), RENAME_EXCHANGE),
            0)
      << std::strerror(errno);
  EXPECT_EQ(identifierOf(registry.findApplication("Mivra")), "apps.New");
  EXPECT_EQ(name(), "New");

  // And back, moved aside and then into place.
  fs::rename(app + "/Contents", app + "/Contents.gone");
  fs::rename(app + "/Contents.new", app + "/Contents");
  EXPECT_EQ(identifierOf(registry.bundleAtPath(app)), "apps.Old");
  EXPECT_EQ(name(), "Old");
  EXPECT_EQ(identifierOf(registry.findApplication("Mivra")), "apps.Old");
}

TEST_P(Registry, FolderAboveRenamed) {
  const std::string base = root / "Base";
  makeApp(base + "/Applications", "Mivra.app", "base.Mivra");
  const std::string thing = root / "Docs/Thing.bundle";
  writeFile(thing + "/Contents/Info.plist", stringsDictPlist({{"CFBundleIdentifier", "com.thing"}}));
  useFolders(base + "/Applications");
  ASSERT_EQ(identifierOf(registry.findApplication("Mivra")), "base.Mivra");
  ASSERT_EQ(identifierOf(registry.bundleAtPath(thing)), "com.thing");

  // Nothing inside changed; the paths no longer lead there.
  fs::rename(base, root / "Moved");
  fs::rename(root / "Docs", root / "Docs moved");
  EXPECT_EQ(registry.findApplication("Mivra"), nullptr);
  EXPECT_TRUE(registry.applications().empty());
  EXPECT_EQ(registry.bundleAtPath(thing), nullptr);

  makeApp(base + "/Applications", "Mivra.app", "base.Other");
  EXPECT_EQ(identifierOf(registry.findApplication("Mivra")), "base.Other");
}

TEST_P(Registry, SymbolicLinksAreFollowed) {
  const std::string store = root / "Store";
  const std::string one = makeApp(store, "One.app", "store.One");
  const std::string two = makeApp(store, "Two.app", "store.Two");
  fs::create_directory_symlink(one, apps + "/Linked.app");
  ASSERT_EQ(identifierOf(registry.findApplication("Linked")), "store.One");

  // The link replaced by a rename, as package managers do.
  fs::create_directory_symlink(two, apps + "/new link");
  fs::rename(apps + "/new link", apps + "/Linked.app");
  EXPECT_EQ(identifierOf(registry.findApplication("Linked")), "store.Two");
  makeApp(store, "Two.app", "store.2wo");  // the target rewritten in place
  EXPECT_EQ(identifierOf(registry.findApplication("Linked")), "store.2wo");
  EXPECT_EQ(identifierOf(registry.bundleAtPath(apps + "/Linked.app")), "store.2wo");

  // An application folder reached through a relative link.
  fs::create_directory_symlink("Store", root / "Apps link");
  useFolders(root / "Apps link");
  EXPECT_EQ(pathsOf(registry.applications()),
            (std::vector<std::string>{root / "Apps link/One.app", root / "Apps link/Two.app"}));
  fs::remove(root / "Apps link");
  fs::create_directory_symlink(apps, root / "Apps link");
  EXPECT_EQ(pathsOf(registry.applications()), std::vector<std::string>{root / "Apps link/Linked.app"});
  // A path through "..": it needs the folder it leaves.
  fs::create_directories(root / "Via");
  EXPECT_EQ(identifierOf(registry.bundleAtPath(root / "Via/../Store/One.app")), "store.One");
  fs::rename(root / "Via", root / "Gone");
  EXPECT_EQ(registry.bundleAtPath(root / "Via/../Store/One.app"), nullptr);
}

// A bundle made by the caller is asked for its strings before the registry
// has read its Info.plist: the folders on the way are watched by then.
TEST_P(Registry, StringsAskedBeforeTheBundle) {
  const std::string app = makeApp(apps, "Mivra.app", "apps.Mivra1");
  writeFile(app + "/Contents/Resources/en.lproj/InfoPlist.strings", "CFBundleName = One;");
  const Bundle made(app, {});
  EXPECT_EQ(registry.localizedInfoString(made, "CFBundleName", {"en"}), "One");
  ASSERT_EQ(identifierOf(registry.bundleAtPath(app)), "apps.Mivra1");
  makeApp(apps, "Mivra.app", "apps.Mivra2");
  EXPECT_EQ(identifierOf(registry.bundleAtPath(app)), "apps.Mivra2");
}

TEST_P(Registry, InfoPlistWrittenThroughAHardLink) {
  const std::string app = makeApp(apps, "Mivra.app", "apps.Mivra1");
  fs::create_hard_link(app + "/Contents/Info.plist", root / "elsewhere.plist");
  ASSERT_EQ(identifierOf(registry.bundleAtPath(app)), "apps.Mivra1");
  // In place, through the other name: the bundle's folders see no event.
  writeFile(root / "elsewhere.plist", appPlist("apps.Mivra2", "Mivra"));
  EXPECT_EQ(identifierOf(registry.bundleAtPath(app)), "apps.Mivra2");
  EXPECT_EQ(identifierOf(registry.findApplication("Mivra")), "apps.Mivra2");
}

// Readers never see a bundle go back to an older state: a query sees every
// change made before it began, and what it keeps is never older.
TEST_P(Registry, ManyThreadsSeeReplacementsInOrder) {
  const std::string app = makeApp(apps, "Mivra.app", "v0");
  const std::string strings = app + "/Contents/Resources/en.lproj/InfoPlist.strings";
  writeFile(strings, "CFBundleName = 0;");
  const std::string staging = root / "staging";
  constexpr int kVersions = 60;
  auto versionOf = [](const std::optional<std::string>& s) {
    return s && s->size() > 1 && (*s)[0] == 'v' ? std::stoi(s->substr(1)) : -1;
  };

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      int plist = 0, name = 0;
      auto see = [&failures](int& last, int now) {
        if (now < last) failures.fetch_add(1);
        if (now > last) last = now;
      };
      while (!done.load()) {
        const auto all = registry.applications();
        if (all.size() != 1) failures.fetch_add(1);
        for (const auto& b : all) see(plist, versionOf(b->info.identifier));
        const auto found = registry.findApplication("Mivra");
        see(plist, found ? versionOf(found->info.identifier) : -1);
        const auto atPath = registry.bundleAtPath(app);
        see(plist, atPath ? versionOf(atPath->info.identifier) : -1);
        if (atPath) {
          const auto n = registry.localizedInfoString(*atPath, "CFBundleName", {"en"});
          see(name, n ? versionOf("v" + *n) : -1);
        }
      }
    });
  }
  for (int k = 1; k <= kVersions; ++k) {
    // Replaced whole by a rename, so that no reader meets half a file.
    writeFile(staging + "/Info.plist", appPlist("v" + std::to_string(k), "Mivra"));
    fs::rename(staging + "/Info.plist", app + "/Contents/Info.plist");
    writeFile(staging + "/InfoPlist.strings", "CFBundleName = " + std::to_string(k) + ";");
    fs::rename(staging + "/InfoPlist.strings", strings);
  }
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  const auto last = registry.findApplication("Mivra");
  EXPECT_EQ(identifierOf(last), "v" + std::to_string(kVersions));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(registry.localizedInfoString(*last, "CFBundleName", {"en"}), std::to_string(kVersions));
}

TEST_P(WatchedRegistry, LostEventsReadEverythingAgain) {
  for (const char* name : {"One.app", "Two.app", "Three.app"}) makeApp(apps, name, "apps.v1");
  writeFile(apps + "/One.app/Contents/Resources/en.lproj/InfoPlist.strings", "CFBundleName = One;");
  const auto one = registry.bundleAtPath(apps + "/One.app");
  ASSERT_NE(one, nullptr);
  ASSERT_EQ(registry.applications().size(), 3u);
  ASSERT_EQ(registry.localizedInfoString(*one, "CFBundleName", {"en"}), "One");
  const auto before = registry.readCounts();

  calls->loseQueuedEvents();
  makeApp(apps, "One.app", "apps.v2");  // its events are lost
  writeFile(apps + "/One.app/Contents/Resources/en.lproj/InfoPlist.strings", "CFBundleName = Uno;");
  EXPECT_EQ(identifierOf(registry.findApplication("One")), "apps.v2");
  EXPECT_EQ(registry.localizedInfoString(*one, "CFBundleName", {"en"}), "Uno");
  EXPECT_EQ(registry.applications().size(), 3u);
  // Everything was read again, not only what changed.
  const auto after = registry.readCounts();
  EXPECT_EQ(after.folderListings, before.folderListings + 3);
  EXPECT_EQ(after.infoPlists, before.infoPlists + 3);
  EXPECT_EQ(after.stringsFiles, before.stringsFiles + 1);
  EXPECT_EQ(after.statChecks, before.statChecks);
}

// A child made by fork() shares the parent's event queue.
TEST_P(WatchedRegistry, ForkedChildLeavesTheParentItsEvents) {
  const std::string app = makeApp(apps, "Mivra.app", "apps.Mivra1");
  ASSERT_EQ(identifierOf(registry.findApplication("Mivra")), "apps.Mivra1");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    makeApp(apps, "Mivra.app", "apps.Mivra2");
    const bool seen = identifierOf(registry.findApplication("Mivra")) == "apps.Mivra2";
    makeApp(apps, "Mivra.app", "apps.Mivra3");
    ::_exit(seen && identifierOf(registry.findApplication("Mivra")) == "apps.Mivra3" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child missed a change";
  EXPECT_EQ(identifierOf(registry.findApplication("Mivra")), "apps.Mivra3");
}

TEST_P(WatchedRegistry, PackageTestFromTheSharedRegistry) {
  BundleRegistry& shared = BundleRegistry::shared();
  const std::string kept = root / "Kept.thing";  // a package by its Info.plist only
  writeFile(kept + "/Contents/Info.plist", stringsDictPlist({{"CFBundleIdentifier", "kept"}}));
  ASSERT_NE(shared.bundleAtPath(kept), nullptr);
  EXPECT_TRUE(BundleRegistry::isPackageAtPath(kept));
  fs::remove(kept + "/Contents/Info.plist");
  EXPECT_FALSE(BundleRegistry::isPackageAtPath(kept));
  EXPECT_EQ(shared.bundleAtPath(kept), nullptr);
}

// Calls inside one Query look at the disk's changes once, when it opens.
TEST_P(Registry, QueryLooksOnceWhenItOpens) {
  const std::string app = makeApp(apps, "Mivra.app", "apps.Mivra1");
  ASSERT_NE(registry.bundleAtPath(app), nullptr);
  makeApp(apps, "Mivra.app", "apps.Mivra2");
  {
    BundleRegistry::Query query(registry);
    EXPECT_EQ(identifierOf(registry.bundleAtPath(app)), "apps.Mivra2");
    EXPECT_EQ(identifierOf(registry.findApplication("Mivra")), "apps.Mivra2");
  }
  makeApp(apps, "Mivra.app", "apps.Mivra3");
  EXPECT_EQ(identifierOf(registry.bundleAtPath(app)), "apps.Mivra3");
}

// Bundles asked for by path, outside the folders, are kept up to a limit,
// and so are the watches: the least recently asked are given up, while
// what the folders list stays. Every answer is still right.
TEST_P(WatchedRegistry, WhatIsKeptOfPathsNoFolderListsIsBounded) {
  const BundleRegistry::Limits limits{8, {32, 128}};
  BundleRegistry bounded(limits);
  const std::string listed = makeApp(apps, "Listed.app", "apps.Listed");
  ASSERT_EQ(bounded.applications().size(), 1u);
  const auto readsBefore = bounded.readCounts().infoPlists;
  for (int k = 0; k < 60; ++k) {
    const std::string app = makeApp(root / "Elsewhere", "App" + std::to_string(k) + ".app", "e" + std::to_string(k));
    writeFile(app + "/Contents/Resources/en.lproj/InfoPlist.strings", "CFBundleName = \"" + std::to_string(k) + "\";");
    const auto bundle = bounded.bundleAtPath(app);
    ASSERT_EQ(identifierOf(bundle), "e" + std::to_string(k));
    EXPECT_EQ(bounded.localizedInfoString(*bundle, "CFBundleName", {"en"}), std::to_string(k));
    const auto kept = bounded.kept();
    EXPECT_LE(kept.unlistedBundles, limits.unlistedBundles) << k;
    EXPECT_LE(kept.watches, limits.watch.watches) << k;
    EXPECT_LE(kept.names, limits.watch.names) << k;
  }
  EXPECT_EQ(pathsOf(bounded.applications()), std::vector<std::string>{listed});
  EXPECT_EQ(bounded.readCounts().infoPlists, readsBefore + 60) << "the listed bundle is not read again";
  EXPECT_EQ(identifierOf(bounded.bundleAtPath(root / "Elsewhere/App0.app")), "e0") << "given up, read again";
}

// A bundle of an application folder asked for by its path is the listed
// one: it counts nowhere against the bound on paths no folder lists, and is
// not read again however many there are.
TEST_P(WatchedRegistry, ListedBundlesAskedByPathAreKeptWithTheirFolder) {
  BundleRegistry bounded(BundleRegistry::Limits{8, {}});
  std::vector<std::string> paths;
  for (int k = 0; k < 20; ++k) paths.push_back(makeApp(apps, "App" + std::to_string(k) + ".app", "a" + std::to_string(k)));
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < paths.size(); ++k) {
      EXPECT_EQ(identifierOf(bounded.bundleAtPath(paths[k] + "/")), "a" + std::to_string(k));
    }
  }
  EXPECT_EQ(bounded.kept().unlistedBundles, 0u);
  EXPECT_EQ(bounded.readCounts().infoPlists, paths.size());
}

// The kernel's calls, but the open of a file whose path holds `stallAt`
// waits until let go.
class StallingReads : public files::ReadCalls {
 public:
  explicit StallingReads(std::string stallAt) : stallAt_(std::move(stallAt)) {}
  int open(const char* path, int flags) override {
    if (std::string_view(path).find(stallAt_) != std::string_view::npos) {
      std::unique_lock lock(mutex_);
      stalled_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return letGo_; });
    }
    return ReadCalls::open(path, flags);
  }
  void waitUntilStalled() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stalled_; });
  }
  void letGo() {
    std::lock_guard lock(mutex_);
    letGo_ = true;
    changed_.notify_all();
  }

 private:
  const std::string stallAt_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false, letGo_ = false;
};

// While one query waits for a bundle's Info.plist, queries of other
// bundles answer. The check runs in a process of its own (its folders
// inside this test's), under a watchdog: a registry that read under its
// lock held the second query for ever.
TEST_P(WatchedRegistry, AStalledReadHoldsUpNoOtherQuery) {
  if (!std::getenv("VOSTREL_STALLED_READ")) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto run = vostrel::testing::runIsolated(std::string(test->test_suite_name()) + "." + test->name(),
                                                   {{"VOSTREL_STALLED_READ", "1"}, {"TMPDIR", root.path()}},
                                                   {std::size_t{256} << 20, std::chrono::seconds(30)});
    EXPECT_TRUE(run.passed()) << run.describe();
    return;
  }
  const std::string other = makeApp(apps, "Other.app", "apps.Other");
  makeApp(apps, "Slow.app", "apps.Slow");
  const auto reads = std::make_shared<StallingReads>("/Slow.app/");
  const files::ScopedReadCalls installed(reads);
  std::vector<std::shared_ptr<const Bundle>> listed;
  std::thread slow([&] { listed = registry.applications(); });
  reads->waitUntilStalled();
  EXPECT_EQ(identifierOf(registry.findApplication("Other")), "apps.Other");
  EXPECT_EQ(identifierOf(registry.bundleAtPath(other)), "apps.Other");
  EXPECT_TRUE(BundleRegistry::isPackageAtPath(other));
  reads->letGo();
  slow.join();
  EXPECT_EQ(pathsOf(listed), (std::vector<std::string>{other, apps + "/Slow.app"}));
}

}  // namespace
}  // namespace vostrel::ls
