// The login item store on its own: the file format with every character a
// path may hold, the texts it refuses as damaged, a missing file, a damaged
// file kept aside and reported once by whoever reads it, what a
// transaction writes (and does not), orphaned temporary files, and many
// threads changing the list at once.
//
// Tests an internal piece: the store (loginitems/LoginItemStore.h).
#include <loginitems/LoginItemStore.h>

#include <platform/Foundation.h>

#include <vostrel-fixtures/Files.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace vostrel::loginitems {
namespace {

namespace fs = std::filesystem;
using vostrel::testing::readFile;
using vostrel::testing::TempDir;
using vostrel::testing::writeFile;

std::vector<std::string> damagedCopies(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind("login-items.damaged-", 0) == 0) out.push_back(e.path());
  return out;
}

TEST(LoginItemStore, EveryPathSurvivesTheFileFormat) {
  const std::vector<Item> items = {
      {"/Applications/Mivra.app", false},
      {"/Users/me/with space/and%percent", true},
      {"/line\nbreak/tab\there/return\r/del\x7F", false},
      {"/caf\xC3\xA9/\xF0\x9F\x98\x80/\xF0\xA0\x80\x80", true},
      {"relative/path", false},
  };
  const std::string text = format(items);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "vostrel-login-items 1\n");
  EXPECT_NE(text.find("1 /Users/me/with space/and%25percent\n"), std::string::npos) << text;
  EXPECT_NE(text.find("0 /line%0Abreak/tab%09here/return%0D/del%7F\n"), std::string::npos) << text;
  // One line per item, whatever the paths hold.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(items.size() + 1));
  std::string why;
  auto back = parse(text, &why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(*back, items);
  EXPECT_EQ(parse(format({})), std::vector<Item>{});
}

TEST(LoginItemStore, DamagedTextIsRefused) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty file", ""},
      {"another header", "vostrel-login-items 2\n"},
      {"no last newline", "vostrel-login-items 1\n0 /a"},
      {"a flag that is not 0 or 1", "vostrel-login-items 1\n2 /a\n"},
      {"no path", "vostrel-login-items 1\n0 \n"},
      {"no space", "vostrel-login-items 1\n0/a\n"},
      {"a malformed escape", "vostrel-login-items 1\n0 /a%G1\n"},
      {"a cut escape", "vostrel-login-items 1\n0 /a%4\n"},
      {"an escaped NUL", "vostrel-login-items 1\n0 /a%00b\n"},
      {"a raw control character", "vostrel-login-items 1\n0 /a\tb\n"},
      {"not UTF-8", "vostrel-login-items 1\n0 /caf\xE9\n"},
      {"an escape that is not UTF-8", "vostrel-login-items 1\n0 /caf%E9\n"},
  };
  for (const auto& [what, text] : cases) {
    std::string why;
    EXPECT_FALSE(parse(text, &why)) << what;
    EXPECT_FALSE(why.empty()) << what;
  }
}

TEST(LoginItemStore, AMissingFileIsEmptyAndADamagedOneIsKeptAsideAndReportedOnce) {
  TempDir temp;
  const Store store(temp.path() + "/vostrel");
  std::vector<Item> items{{"/x", false}};
  EXPECT_EQ(store.read(items), noErr);
  EXPECT_TRUE(items.empty());
  EXPECT_FALSE(fs::exists(store.folder())) << "reading makes nothing";

  std::vector<std::string> log;
  std::mutex logMutex;
  auto previous = setLogSink([&](std::string_view line) {
    std::lock_guard lock(logMutex);
    log.emplace_back(line);
  });
  // Both ways in report it the same way: a reader, and a writer whose change
  // is then never applied.
  for (const bool byWriter : {false, true}) {
    SCOPED_TRACE(byWriter ? "a writer" : "a reader");
    fs::remove_all(store.folder());
    log.clear();
    const std::string garbage = "<plist>not ours</plist>\n";
    writeFile(store.file(), garbage);
    Damage damage;
    bool changed = false;
    const OSStatus status =
        byWriter ? store.transact([&](std::vector<Item>&) { changed = true; return noErr; }, &damage)
                 : store.read(items, &damage);
    EXPECT_EQ(status, errAECorruptData);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(items.empty() || byWriter);
    EXPECT_FALSE(damage.reason.empty());
    const auto copies = damagedCopies(store.folder());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(damage.keptAs, copies[0]);
    EXPECT_EQ(readFile(copies[0]), garbage) << "kept as it was";
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(store.file() + " is damaged"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find(copies[0]), std::string::npos) << log[0];
    // Once: the list is empty now.
    EXPECT_EQ(store.read(items), noErr);
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(log.size(), 1u);
  }
  setLogSink(previous);
}

TEST(LoginItemStore, ATransactionWritesAtomicallyAndOnlyWhatChanged) {
  TempDir temp;
  const Store store(temp.path() + "/config/vostrel");
  ASSERT_EQ(store.transact([](std::vector<Item>& items) {
    items.push_back({"/Applications/A.app", false});
    items.push_back({"/Applications/B.app", true});
    return noErr;
  }), noErr);
  struct stat st;
  ASSERT_EQ(::stat(store.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(readFile(store.file()), "vostrel-login-items 1\n0 /Applications/A.app\n1 /Applications/B.app\n");

  // A writer that died mid-write left its temporary file: the next one
  // removes it, and leaves none of its own.
  writeFile(store.folder() + "/.login-items.tmp.99999.0", "vostrel-login-items 1\n0 /half");
  ::stat(store.file().c_str(), &st);
  const ino_t before = st.st_ino;
  // A change that changes nothing writes nothing; one that fails, nothing
  // either; one that leaves a path the file cannot hold is refused.
  EXPECT_EQ(store.transact([](std::vector<Item>&) { return noErr; }), noErr);
  EXPECT_EQ(store.transact([](std::vector<Item>& items) {
    items.clear();
    return OSStatus{errAENoSuchObject};
  }), errAENoSuchObject);
  EXPECT_EQ(store.transact([](std::vector<Item>& items) {
    items.push_back({std::string("/nul\0inside", 11), false});
    return noErr;
  }), paramErr);
  EXPECT_EQ(store.transact([](std::vector<Item>& items) {
    items.push_back({"", false});
    return noErr;
  }), paramErr);
  ::stat(store.file().c_str(), &st);
  EXPECT_EQ(st.st_ino, before) << "the file was not replaced";
  for (const auto& e : fs::directory_iterator(store.folder()))
    EXPECT_EQ(e.path().filename().string().rfind(".login-items.tmp.", 0), std::string::npos) << e.path();
  std::vector<Item> items;
  ASSERT_EQ(store.read(items), noErr);
  EXPECT_EQ(items.size(), 2u);

  // With neither XDG_CONFIG_HOME nor HOME there is no store.
  EXPECT_EQ(Store(std::string()).read(items), ioErr);
}

TEST(LoginItemStore, ThreadsChangingTheListAtOnceLoseNothing) {
  TempDir temp;
  const Store store(temp.path() + "/vostrel");
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<bool> done{false};
  std::atomic<int> damagedReads{0};
  std::thread reader([&] {
    while (!done) {
      std::vector<Item> items;
      if (store.read(items) != noErr) ++damagedReads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(store.transact([&](std::vector<Item>& items) {
          items.push_back({"/t" + std::to_string(t) + "/" + std::to_string(i), i % 2 == 1});
          return noErr;
        }), noErr);
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(damagedReads, 0);
  std::vector<Item> items;
  ASSERT_EQ(store.read(items), noErr);
  std::set<std::string> paths;
  for (const auto& i : items) paths.insert(i.path);
  EXPECT_EQ(items.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(paths.size(), items.size());
}

}  // namespace
}  // namespace vostrel::loginitems
