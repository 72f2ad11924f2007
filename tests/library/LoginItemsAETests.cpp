// The login item module against the real System Events and against a
// scripted peer that answers what System Events never sends; its
// assertions as death tests.
#include "LoginItemRecords.h"

#include <vostrel-fixtures/LoginItems.h>

#include <platform/AppleEvents.h>
#include <platform/LaunchServices.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using vostrel::testing::Field;
using vostrel::testing::PeerScript;
using vostrel::testing::Sandbox;

namespace {

constexpr AEKeyword kPath = FOUR_CHAR_CODE("ppth");
constexpr AEKeyword kHidden = FOUR_CHAR_CODE("hidn");

using Item = vostrel::testing::LoginItemRecord;

std::vector<Item> read(OSStatus* status) { return vostrel::testing::copyLoginItemRecords(status); }

NSURL* fileURL(const std::string& path) {
  // Both the string and the URL come from convenience constructors, so the caller releases
  // neither. They live until the current autorelease pool goes, which in these tests is the
  // fixture's.
  return NSURL::fileURLWithPath(NSString::stringWithUTF8String(path.c_str()));
}

class LoginItems : public ::testing::Test {
 protected:
  // The count is taken before the pool opens. What a test autoreleases then lies between the two
  // readings and must be gone again by the second.
  void SetUp() override {
    census = vostrel::liveObjectCount();
    pool.emplace();
  }
  void TearDown() override {
    // The pool has to go before the counts are compared, because objects still waiting in it would
    // look like leaks.
    pool.reset();
    EXPECT_EQ(vostrel::liveObjectCount(), census);
    EXPECT_EQ(vostrel::ae::liveDescriptorCount(), 0);
  }
  Sandbox sandbox;
  long census = 0;
  // Optional so that TearDown can end the pool at a chosen moment, ahead of the checks, instead of
  // when the fixture is destroyed.
  std::optional<vostrel::ScopedAutoreleasePool> pool;
};

}  // namespace

TEST_F(LoginItems, AgainstSystemEvents) {
  sandbox.useRealSystemEvents();
  OSStatus status;
  EXPECT_TRUE(read(&status).empty());
  EXPECT_EQ(status, noErr) << "an empty list is an empty array";

  // The name holds a two-byte and a four-byte UTF-8 character as well as a space, so the
  // comparison of paths below also shows that such text survives the round trip.
  std::string app = sandbox.root() + "/Caf\xC3\xA9 \xF0\x9F\x98\x80.app";
  fs::create_directories(app);
  std::string file = sandbox.root() + "/notes.txt";
  std::ofstream(file) << "x";
  EXPECT_EQ(LIAEAddURLAtEnd(fileURL(app), true), noErr);
  EXPECT_EQ(LIAEAddURLAtEnd(fileURL(file), false), noErr);
  FSRef ref;
  // The reference can be made because the file was written above. It names the same path as the
  // second add, so the list below has two items although three adds succeeded.
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(file.c_str()), &ref, nullptr), noErr);
  EXPECT_EQ(LIAEAddRefAtEnd(&ref, false), noErr) << "a path already listed is kept once";
  EXPECT_EQ(LIAEAddURLAtEnd(fileURL(sandbox.root() + "/missing"), false), fnfErr);

  std::vector<Item> items = read(&status);
  ASSERT_EQ(status, noErr);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, app);
  EXPECT_TRUE(items[0].hidden);
  EXPECT_TRUE(items[0].directory) << "a bundle's URL is a directory URL";
  EXPECT_EQ(items[1].path, file);
  EXPECT_FALSE(items[1].hidden);

  // A target that is gone reads back as the path as written, no directory.
  fs::remove_all(app);
  items = read(&status);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, app);
  EXPECT_FALSE(items[0].directory);

  // Positions count from zero: 0 takes away the bundle and leaves notes.txt. With one item left,
  // position 5 then finds nothing.
  EXPECT_EQ(LIAERemove(0), noErr);
  EXPECT_EQ(LIAERemove(5), errAENoSuchObject);
  items = read(&status);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, file);
  // 2147483647 is 2^31 - 1, the largest signed 32-bit value. It is refused as a bad parameter,
  // unlike 5 above, which is looked for and not found.
  EXPECT_EQ(LIAERemove(2147483647L), paramErr) << "a position that does not fit the wire";
}

TEST_F(LoginItems, ASystemEventsThatQuitOrWasReplacedIsFoundAgain) {
  // The module sends straight to the System Events that took its last
  // event; the next call still reaches whichever one runs now.
  sandbox.useRealSystemEvents();
  // The store is written directly, with one item. A count of 1 after each restart shows that the
  // new process answered from the same store.
  vostrel::testing::writeStore(sandbox, {{sandbox.root() + "/a", false}});
  OSStatus status;
  ASSERT_EQ(read(&status).size(), 1u);
  for (int signal : {SIGTERM, SIGKILL}) {  // quit, or killed leaving its entry and socket
    ASSERT_EQ(sandbox.processes().size(), 1u);
    // Noted before the stop, since afterwards the table describes the process that took its place.
    // The two differing is the proof of a fresh launch.
    const pid_t before = sandbox.processes()[0].pid;
    ASSERT_TRUE(sandbox.stop(FOUR_CHAR_CODE("sevs"), signal));
    EXPECT_EQ(read(&status).size(), 1u) << "after signal " << signal;
    EXPECT_EQ(status, noErr) << "after signal " << signal;
    ASSERT_EQ(sandbox.processes().size(), 1u) << "launched again";
    EXPECT_NE(sandbox.processes()[0].pid, before);
  }
  sandbox.stopAll();
  // Two elements, where the store above has one, so a count of 2 can only have come from the
  // scripted peer.
  std::vector<std::vector<Field>> two = {{Field::text(kPath, "/x")}, {Field::text(kPath, "/y")}};
  PeerScript script;
  script.answer(vostrel::testing::replyParameters(&two, 0));
  sandbox.useScriptedPeer(script);
  EXPECT_EQ(read(&status).size(), 2u) << "the peer that replaced it answers";
  EXPECT_EQ(status, noErr);
}

TEST_F(LoginItems, APathOfExactly1023Bytes) {
  sandbox.useRealSystemEvents();
  std::string path = sandbox.root() + "/";
  // Fills the name with p up to 1023 bytes in total: a root that gives a 41-byte prefix, for
  // instance, gets 982 of them.
  path += std::string(1023 - path.size(), 'p');
  ASSERT_EQ(path.size(), 1023u);
  // The first path fits and the second is one byte longer, 1024. The good item ahead of the long
  // one does not save the read: the call fails and the caller's array stays NULL.
  vostrel::testing::writeStore(sandbox, {{path, false}, {path + "q", false}});
  OSStatus status;
  CFArrayRef items = NULL;
  status = LIAECopyLoginItems(&items);
  EXPECT_EQ(status, errAEWrongDataType) << "a longer path ends the read, it is not cut";
  EXPECT_EQ(items, nullptr);
  // The same 1023-byte path on its own now reads back whole, which puts the limit between 1023 and
  // 1024 bytes.
  vostrel::testing::writeStore(sandbox, {{path, false}});
  std::vector<Item> read1023 = read(&status);
  ASSERT_EQ(read1023.size(), 1u);
  EXPECT_EQ(read1023[0].path, path);
}

TEST_F(LoginItems, RepliesSystemEventsNeverSends) {
  using Items = std::vector<std::vector<Field>>;
  // The first item's flag is 2 rather than 1, to show that the byte is tested against zero and not
  // against one. The second item carries no flag.
  Items good = {{Field::text(kPath, "/a"), Field::boolean(kHidden, 2)}, {Field::text(kPath, "/b")}};
  Items noPath = {{Field::boolean(kHidden, 1)}};
  // One scripted reply and what the read must make of it. Null items leave the direct object out,
  // and an empty errn leaves the error number out. An error number is cut to its low 16 bits,
  // taken as signed: 0x12345 becomes 0x2345, and 0x1FFFF becomes 0xFFFF, which is -1.
  struct Case {
    const char* what;
    const Items* items;
    std::optional<SInt32> errn;
    OSStatus status;
    std::size_t count;
  } cases[] = {
      {"errn 0", &good, 0, noErr, 2},
      {"errn nonzero", &good, -1728, -1728, 0},
      {"errn above 16 bits", &good, 0x12345, 0x2345, 0},
      {"errn whose low half is negative", &good, 0x1FFFF, -1, 0},
      {"no direct object", nullptr, std::nullopt, errAEDescNotFound, 0},
      {"an element without ppth", &noPath, std::nullopt, errAEDescNotFound, 0},
  };
  for (const auto& c : cases) {
    PeerScript script;
    script.answer(vostrel::testing::replyParameters(c.items, c.errn));
    sandbox.useScriptedPeer(script);
    OSStatus status;
    std::vector<Item> items = read(&status);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(items.size(), c.count) << c.what;
    // Just the "errn 0" case yields items; the index below would be out of range for the others.
    if (c.count == 2) {
      EXPECT_TRUE(items[0].hidden) << "any nonzero hidn byte is true";
      EXPECT_FALSE(items[1].hidden) << "no hidn is false";
    }
    // The peer is stopped so that the next case is answered by its own script and not by this one.
    sandbox.stopAll();
  }
}

TEST_F(LoginItems, NoSystemEventsToLaunch) {
  sandbox.useNoSystemEvents();
  OSStatus status;
  EXPECT_TRUE(read(&status).empty());
  EXPECT_EQ(status, kLSApplicationNotFoundErr);
}

using LoginItemsDeathTest = LoginItems;

TEST_F(LoginItemsDeathTest, Assertions) {
  // In this style the child process runs the test program afresh up to the death statement,
  // instead of carrying on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(LIAECopyLoginItems(nullptr), "failed assertion `itemsPtr != NULL'");
  // A string stands in for the array: the assertion looks at whether the pointer is null, and the
  // call dies before it could use the object.
  CFArrayRef notNull = reinterpret_cast<CFArrayRef>(CFSTR("x"));
  EXPECT_DEATH(LIAECopyLoginItems(&notNull), "failed assertion `\\*itemsPtr == NULL'");
  EXPECT_DEATH(LIAEAddRefAtEnd(nullptr, false), "failed assertion `item != NULL'");
  EXPECT_DEATH(LIAEAddURLAtEnd(nullptr, false), "failed assertion `item != NULL'");
  EXPECT_DEATH(LIAERemove(-1), "LoginItemsAE.cpp:[0-9]+: failed assertion `itemIndex >= 0'");
}

TEST_F(LoginItems, EightCallersAtOnceLaunchSystemEventsOnce) {
  sandbox.useRealSystemEvents();
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      // Autorelease pools belong to a thread, so the fixture's pool does not serve these callers
      // and each opens its own.
      vostrel::ScopedAutoreleasePool threadPool;
      OSStatus status;
      read(&status);
      if (status != noErr) ++failures;
    });
  // The threads use locals of this test by reference, and the counts below mean something only
  // once all eight have finished.
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sandbox.processes().size(), 1u) << "one System Events for all";
}

TEST_F(LoginItems, AProcessThatQuitsBetweenTheTwoQuestionsEndsTheSearch) {
  // The peer is found by GetNextProcess and gone for GetProcessInformation:
  // the search stops there and System Events is launched; the peer gets
  // nothing.
  PeerScript script;
  // This reply would be a valid one, so a success alone does not tell who answered. The peer's
  // empty record below does.
  script.answer(vostrel::testing::replyParameters(nullptr, 0));
  vostrel::testing::PeerProcess peer(sandbox, script, "peer");
  sandbox.useRealSystemEvents();
  auto vanishing = std::make_shared<vostrel::testing::VanishingProcess>(peer.pid(), 1);
  OSStatus status;
  {
    // The seam covers the read alone; the block ends it before the results are checked.
    vostrel::proc::ScopedSystemCalls seam(vanishing);
    read(&status);
  }
  EXPECT_EQ(status, noErr);
  EXPECT_TRUE(vostrel::testing::recordedEvents(peer.recordFolder()).empty());
}

TEST_F(LoginItems, ATargetThatNeverAnswersTimesOut) {
  PeerScript script;
  // The peer takes the event and sends no answer, so the call has to end by its own time limit.
  script.silent();
  sandbox.useScriptedPeer(script);
  OSStatus status;
  EXPECT_TRUE(read(&status).empty());
  EXPECT_EQ(status, errAETimeout) << "after the 300 ticks";
}
