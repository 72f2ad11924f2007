// "It starts at login": items added through the shared file list of login
// items become autostart entries that a session starts. The test does what
// a session does at login: it reads each entry of the folder with GIO
// (g_desktop_app_info_new_from_filename) and launches it
// (g_app_info_launch), and sees each item start: a bundle's executable at
// paths holding spaces, quotes, '$', '\', '%' and non-ASCII text, a desktop
// entry application, and a document opened by the desktop's opener (an
// xdg-open of the test's own first on PATH, which records what it was asked
// to open). Every entry passes desktop-file-validate, and GIO reads our own
// keys back as they were written.
#include <platform/Foundation.h>
#include <platform/LaunchServices.h>

#include <vostrel-fixtures/Bundles.h>
#include <vostrel-fixtures/Files.h>
#include <vostrel-fixtures/LoginItems.h>
#include <vostrel-fixtures/Programs.h>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vostrel::testing {
namespace {

namespace fs = std::filesystem;

// A program that writes its $0 and arguments, one a line, into `marker`.
void writeRecorder(const std::string& program, const std::string& marker) {
  writeFile(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + marker + ".tmp' && mv '" + marker + ".tmp' '" +
                         marker + "'\n");
  ::chmod(program.c_str(), 0755);
}

std::string waitForFile(const std::string& path) {
  for (int i = 0; i < 200 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return readFile(path);
}

OSStatus addLoginItem(const std::string& path) {
  auto list = adopt(LSSharedFileListCreate(nullptr, kLSSharedFileListSessionLoginItems, nullptr));
  if (!list) return ioErr;
  auto url = adopt(CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                           static_cast<CFIndex>(path.size()), false));
  auto item = adopt(LSSharedFileListInsertItemURL(list.get(), kLSSharedFileListItemLast, nullptr, nullptr, url.get(),
                                                  nullptr, nullptr));
  return item ? noErr : ioErr;
}

TEST(AutostartEntries, EachItemStartsWhenASessionLaunchesItsEntry) {
  Sandbox sandbox;
  const std::string markers = sandbox.root() + "/markers";
  fs::create_directories(markers);
  struct Case {
    std::string what;
    std::string item;      // the login item's path
    std::string expected;  // what its marker holds once it started
  };
  std::vector<Case> cases;

  // Bundles whose executable records how it was started.
  const std::vector<std::string> folders = {
      "My Apps \xC3\x9C\x6E\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 \xE2\x9C\x93",
      "quote \"d' $HOME `x` back\\slash",
      "100% sure & ;|<>*?#()",
  };
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string bundle = sandbox.root() + "/" + folders[i] + "/Tool " + std::to_string(i) + ".app";
    makeBundle(bundle, InfoPlist()
                           .string("CFBundleName", "Tool")
                           .string("CFBundlePackageType", "APPL")
                           .string("CFBundleExecutable", "Tool Run"));
    const std::string executable = bundle + "/Contents/MacOS/Tool Run";
    writeRecorder(executable, markers + "/bundle-" + std::to_string(i));
    cases.push_back({"bundle in " + folders[i], bundle, executable + "\n"});
  }

  // A desktop entry application: its own Exec runs, field codes dropped.
  const std::string entryProgram = sandbox.root() + "/bin of entry/entry-app";
  writeRecorder(entryProgram, markers + "/entry");
  const std::string entry = sandbox.root() + "/applications/fixture-app.desktop";
  writeFile(entry, "[Desktop Entry]\nType=Application\nName=Fixture App\nExec=\"" + entryProgram +
                       "\" --from-entry %U\n");
  cases.push_back({"a desktop entry", entry, entryProgram + "\n--from-entry\n"});

  // A document: opened with xdg-open, here the test's own, first on PATH.
  const std::string bin = sandbox.root() + "/bin";
  writeRecorder(bin + "/xdg-open", markers + "/document");
  sandbox.setEnv("PATH", bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  const std::string document = sandbox.root() + "/Documents/Report \xC3\xBC 50%.txt";
  writeFile(document, "x");
  cases.push_back({"a document", document, bin + "/xdg-open\n" + document + "\n"});

  for (const auto& c : cases) ASSERT_EQ(addLoginItem(c.item), noErr) << c.what;

  // What a session does at login, entry by entry.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(sandbox.autostartFolder())) {
    const std::string file = e.path();
    ++entries;
    SCOPED_TRACE(file + ":\n" + readFile(file));
    const std::string report = sandbox.root() + "/validate.txt";
    EXPECT_EQ(run({"sh", "-c", "desktop-file-validate \"$0\" > \"$1\" 2>&1", file, report}), 0);
    EXPECT_EQ(readFile(report), "") << "desktop-file-validate has nothing to say";
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    ASSERT_NE(info, nullptr) << "GIO does not take the entry";
    char* path = g_desktop_app_info_get_string(info, "X-Vostrel-Path");
    ASSERT_NE(path, nullptr);
    const auto found = std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return c.item == path; });
    g_free(path);
    EXPECT_FALSE(g_desktop_app_info_get_boolean(info, "X-Vostrel-Hidden"));
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(info);
    ASSERT_NE(found, cases.end()) << "an entry for no item";
  }
  EXPECT_EQ(entries, cases.size());
  for (std::size_t i = 0; i < folders.size(); ++i)
    EXPECT_EQ(waitForFile(markers + "/bundle-" + std::to_string(i)), cases[i].expected) << cases[i].what;
  EXPECT_EQ(waitForFile(markers + "/entry"), cases[folders.size()].expected);
  EXPECT_EQ(waitForFile(markers + "/document"), cases.back().expected);
}

}  // namespace
}  // namespace vostrel::testing
