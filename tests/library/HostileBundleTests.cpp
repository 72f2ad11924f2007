// Hostile bundles and files through the real library: each row a fixture
// (what anyone who can put a folder into an application folder, or get a
// path passed to getLocalizedAppName, may put there), the JNI calls that
// read it, and the answers they must give. Each row runs in a process of
// its own under a memory bound and a watchdog, inside this test's sandbox
// (the System Events a row starts is stopped and its folders removed with
// the sandbox, however the row ends), and its time and peak memory are
// printed. The calls run on a thread with a Java thread's stack, where a
// deep file's recursion overflows.
#include "FakeJNIEnv.h"
#include <vostrel-fixtures/LoginItems.h>
#include "../../platform/files/tests/KernelWatches.h"
#include "../../platform/launchservices/tests/HostilePlists.h"

#include <platform/Foundation.h>
#include <vostrel-testing/Isolated.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

extern "C" {
void Java_com_mivra_platform_JNIWrapper_setCocoa(JNIEnv*, jobject, jboolean);
jboolean Java_com_mivra_platform_JNIWrapper_isBundle(JNIEnv*, jobject, jstring);
jstring Java_com_mivra_platform_JNIWrapper_getPathForApplication(JNIEnv*, jobject, jstring);
jstring Java_com_mivra_platform_JNIWrapper_getLocalizedAppName(JNIEnv*, jobject, jstring);
jobjectArray Java_com_mivra_platform_JNIWrapper_getAppsForFile(JNIEnv*, jobject, jstring);
jbyteArray Java_com_mivra_platform_JNIWrapper_getIcon(JNIEnv*, jobject, jstring, jint);
void Java_com_mivra_platform_JNIWrapper_addMivraLoginItem(JNIEnv*, jobject);
jboolean Java_com_mivra_platform_JNIWrapper_checkMivraLoginItem(JNIEnv*, jobject);
}

namespace fs = std::filesystem;
using vostrel::testing::Sandbox;
using Paths = std::vector<std::string>;

namespace {

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string infoPlist(const std::string& keys) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundlePackageType</key><string>APPL</string>" + keys + "</dict></plist>\n";
}

std::string claim(const std::string& key, const std::string& value) {
  return "<key>CFBundleDocumentTypes</key><array><dict><key>" + key + "</key><array><string>" + value +
         "</string></array><key>CFBundleTypeRole</key><string>Editor</string></dict></array>";
}

// A thread's stack as the JVM gives it (-Xss, 1 MiB on x86-64 Linux), and
// a row's memory bound, far above what a row needs; the sanitizers' frames
// take about four times as much stack, and their quarantine of freed memory
// holds several hundred megabytes more.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kJavaStack = std::size_t{4} << 20;
constexpr std::size_t kRowMemory = std::size_t{2048} << 20;
#else
constexpr std::size_t kJavaStack = std::size_t{1} << 20;
constexpr std::size_t kRowMemory = std::size_t{768} << 20;
#endif

void onJavaStack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kJavaStack);
  pthread_t thread;
  auto run = [](void* b) -> void* {
    (*static_cast<const std::function<void()>*>(b))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
}

using vostrel::testing::kernelWatches;

// The library's calls through a fake JNIEnv, each answer read back.
class Library {
 public:
  Library() { Java_com_mivra_platform_JNIWrapper_setCocoa(jvm_.env(), nullptr, JNI_TRUE); }

  std::optional<Paths> appsForFile(const std::string& path) {
    return jvm_.utf8Elements(Java_com_mivra_platform_JNIWrapper_getAppsForFile(jvm_.env(), nullptr, jvm_.str(path)));
  }
  std::optional<std::string> pathForApplication(const std::string& name) {
    return jvm_.utf8(Java_com_mivra_platform_JNIWrapper_getPathForApplication(jvm_.env(), nullptr, jvm_.str(name)));
  }
  std::optional<std::string> localizedName(const std::string& path) {
    return jvm_.utf8(Java_com_mivra_platform_JNIWrapper_getLocalizedAppName(jvm_.env(), nullptr, jvm_.str(path)));
  }
  bool isBundle(const std::string& path) {
    return Java_com_mivra_platform_JNIWrapper_isBundle(jvm_.env(), nullptr, jvm_.str(path)) == JNI_TRUE;
  }
  std::size_t iconBytes(const std::string& type) {
    const auto bytes = jvm_.bytes(Java_com_mivra_platform_JNIWrapper_getIcon(jvm_.env(), nullptr, jvm_.str(type), 32));
    return bytes ? bytes->size() : 0;
  }
  bool addThenCheckLoginItem() {
    Java_com_mivra_platform_JNIWrapper_addMivraLoginItem(jvm_.env(), nullptr);
    return Java_com_mivra_platform_JNIWrapper_checkMivraLoginItem(jvm_.env(), nullptr) == JNI_TRUE;
  }

 private:
  vostrel::test::FakeJvm jvm_;
};

// One row's folders: the sandbox's application folder, holding Good.app
// (which claims .txt files) and Mivra.app, a document and a folder beside.
struct Fixture {
  Sandbox& sandbox;
  const std::string apps = sandbox.applications();
  const std::string document = sandbox.root() + "/notes.txt";
  std::string app(const std::string& name) const { return apps + "/" + name + ".app"; }
  // For rows of many files (TempDir::InMemory).
  std::unique_ptr<vostrel::testing::TempDir> many = nullptr;
};

struct Row {
  const char* input;
  std::function<void(Fixture&)> make;
  std::function<void(Fixture&, Library&)> calls;
};

// The calls that read a listed bundle's Info.plist, and their answers when
// the bundle `name` is damaged: not an application, named by its folder.
void callsOnADamagedBundle(Fixture& f, Library& library, const std::string& name) {
  EXPECT_EQ(library.appsForFile(f.document), Paths{f.app("Good")});
  EXPECT_EQ(library.pathForApplication(name), std::nullopt);
  EXPECT_EQ(library.pathForApplication("Good"), f.app("Good"));
  EXPECT_EQ(library.localizedName(f.app(name)), name);
  EXPECT_TRUE(library.isBundle(f.app(name)));
  EXPECT_GT(library.iconBytes("txt"), 0u);
}

void hostileInfoPlist(Fixture& f, const std::string& name, const std::string& bytes) {
  writeFile(f.app(name) + "/Contents/Info.plist", bytes);
}

const Row kRows[] = {
    {"a 279-byte binary Info.plist whose arrays share their children (8^20 nodes)",
     [](Fixture& f) { hostileInfoPlist(f, "Shared", vostrel::ls::fixtures::sharedChildrenPlist(20, 8)); },
     [](Fixture& f, Library& library) {
       callsOnADamagedBundle(f, library, "Shared");
       EXPECT_TRUE(library.addThenCheckLoginItem()) << "System Events is found past it";
     }},
    {"an XML Info.plist nested 30,000 deep (450 KB)",
     [](Fixture& f) { hostileInfoPlist(f, "DeepXML", vostrel::ls::fixtures::nestedXmlPlist(30000)); },
     [](Fixture& f, Library& library) {
       callsOnADamagedBundle(f, library, "DeepXML");
       EXPECT_TRUE(library.addThenCheckLoginItem()) << "System Events is found past it";
     }},
    {"a binary Info.plist nested 30,000 deep",
     [](Fixture& f) { hostileInfoPlist(f, "DeepBinary", vostrel::ls::fixtures::nestedBinaryPlist(30000)); },
     [](Fixture& f, Library& library) { callsOnADamagedBundle(f, library, "DeepBinary"); }},
    {"an Info.plist that is a FIFO",
     [](Fixture& f) {
       fs::create_directories(f.app("Fifo") + "/Contents");
       ASSERT_EQ(::mkfifo((f.app("Fifo") + "/Contents/Info.plist").c_str(), 0600), 0);
     },
     [](Fixture& f, Library& library) {
       callsOnADamagedBundle(f, library, "Fifo");
       EXPECT_TRUE(library.addThenCheckLoginItem()) << "System Events is found past it";
     }},
    {"an InfoPlist.strings that is a FIFO",
     [](Fixture& f) {
       writeFile(f.app("Strings") + "/Contents/Info.plist",
                 infoPlist("<key>CFBundleName</key><string>Strings</string>"
                           "<key>LSHasLocalizedDisplayName</key><true/>"));
       fs::create_directories(f.app("Strings") + "/Contents/Resources/en.lproj");
       ASSERT_EQ(::mkfifo((f.app("Strings") + "/Contents/Resources/en.lproj/InfoPlist.strings").c_str(), 0600), 0);
     },
     [](Fixture& f, Library& library) {
       EXPECT_EQ(library.localizedName(f.app("Strings")), "Strings") << "as if it had no strings file";
       EXPECT_EQ(library.pathForApplication("Strings"), f.app("Strings"));
     }},
    {"20,000 distinct bundles asked for by path, outside the application folders",
     [](Fixture& f) {
       f.many = std::make_unique<vostrel::testing::TempDir>(vostrel::testing::TempDir::InMemory{});
       for (int k = 0; k < 20000; ++k) {
         const std::string app = f.many->path() + "/App" + std::to_string(k) + ".app";
         writeFile(app + "/Contents/Info.plist", infoPlist("<key>LSHasLocalizedDisplayName</key><true/>"));
         writeFile(app + "/Contents/Resources/en.lproj/InfoPlist.strings",
                   "CFBundleName = \"Name " + std::to_string(k) + "\";");
       }
     },
     [](Fixture& f, Library&) {
       vostrel::setLogSink([](std::string_view) {});  // two lines a call
       for (int k = 0; k < 20000; ++k) {
         const std::string app = f.many->path() + "/App" + std::to_string(k) + ".app";
         Library library;  // a VM of its own: the fake's strings live as long as it does
         ASSERT_EQ(library.localizedName(app), "Name " + std::to_string(k));
         ASSERT_TRUE(library.isBundle(app));
       }
       vostrel::setLogSink(nullptr);
       EXPECT_LE(kernelWatches(), 8192u) << "the registry's watch keeps at most 8,192";
     }},
    {"Mivra.app reached through a link in the application folder",
     [](Fixture& f) {
       writeFile(f.sandbox.root() + "/Elsewhere/Mivra.app/Contents/Info.plist", infoPlist(""));
       fs::remove_all(f.app("Mivra"));
       fs::create_directory_symlink(f.sandbox.root() + "/Elsewhere/Mivra.app", f.app("Mivra"));
     },
     [](Fixture& f, Library& library) {
       EXPECT_EQ(library.pathForApplication("Mivra"), f.sandbox.root() + "/Elsewhere/Mivra.app");
       EXPECT_TRUE(library.addThenCheckLoginItem());
     }},
    {"Mivra.app in an application folder that is a link",
     [](Fixture& f) {
       fs::create_directory_symlink(f.apps, f.sandbox.root() + "/Linked Applications");
       f.sandbox.setEnv("VOSTREL_APPLICATION_DIRS", f.sandbox.root() + "/Linked Applications");
     },
     [](Fixture& f, Library& library) {
       EXPECT_EQ(library.pathForApplication("Mivra"), f.app("Mivra"));
       EXPECT_TRUE(library.addThenCheckLoginItem());
     }},
    {"a plain folder named x.txt",
     [](Fixture& f) {
       fs::create_directories(f.sandbox.root() + "/x.txt");
       writeFile(f.app("Folders") + "/Contents/Info.plist", infoPlist(claim("LSItemContentTypes", "public.folder")));
     },
     [](Fixture& f, Library& library) {
       EXPECT_EQ(library.appsForFile(f.sandbox.root() + "/x.txt"), Paths{f.app("Folders")});
       EXPECT_EQ(library.appsForFile(f.document), Paths{f.app("Good")});
     }},
};

TEST(HostileBundles, EveryRow) {
  Sandbox outer;  // the rows' sandboxes are made inside it, and go with it
  // The watchdog is for hangs, not for a busy machine.
  vostrel::testing::runRowsIsolated("HostileBundles.OneRow", kRows, &Row::input, {},
                                    {kRowMemory, std::chrono::seconds(240)});
}

TEST(HostileBundles, OneRow) {
  const auto row = vostrel::testing::isolatedRow();
  if (!row) GTEST_SKIP() << "run by HostileBundles.EveryRow";
  Sandbox sandbox;
  sandbox.useRealSystemEvents();
  sandbox.setEnv("LANGUAGE", "en");
  // Bundles only: this machine's MIME database and icon themes, none of
  // its desktop entries.
  fs::create_directories(sandbox.root() + "/share");
  for (const char* data : {"mime", "icons"})
    fs::create_directory_symlink(std::string("/usr/share/") + data, sandbox.root() + "/share/" + data);
  sandbox.setEnv("XDG_DATA_DIRS", sandbox.root() + "/share");
  Fixture fixture{sandbox};
  writeFile(fixture.app("Good") + "/Contents/Info.plist", infoPlist(claim("CFBundleTypeExtensions", "txt")));
  writeFile(fixture.app("Mivra") + "/Contents/Info.plist", infoPlist(""));
  writeFile(fixture.document, "text");
  const Row& r = kRows[*row];
  r.make(fixture);
  if (::testing::Test::HasFatalFailure()) return;
  onJavaStack([&] {
    vostrel::ScopedAutoreleasePool pool;
    Library library;
    r.calls(fixture, library);
  });
}

}  // namespace
