// The login item store under load, through System Events: eight processes
// (this test binary run again as writers) add items at once while System
// Events is killed with SIGKILL, three times, each time launched again by
// the next event. Each writer's adds come in four stages, and a stage waits
// for the kill before it, so that however slowly this process runs, adds
// always come after every kill. Every add that reported success is listed
// exactly once, every item listed came from an add, every entry of the
// autostart folder reads whenever it is read, and the adds that failed came
// in short runs, one per kill.
// Then removals, mixed with additions, by one writer against a model of the
// list.
//
// Uses internal pieces: the store (loginitems/LoginItemStore.h) and its
// desktop entry reader (loginitems/DesktopEntry.h), which reads the entries
// while the writers run.
#include <vostrel-fixtures/LoginItems.h>

#include <loginitems/DesktopEntry.h>
#include <loginitems/LoginItemStore.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace vostrel::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kWriters = 8;
constexpr int kAddsPerWriter = 40;
constexpr int kKills = 3;
constexpr int kStage = kAddsPerWriter / (kKills + 1);  // a writer's adds between two kills

using Desc = vostrel::ae::ScopedDesc;

OSStatus add(const std::string& path) {
  const DescType loginItem = FOUR_CHAR_CODE("logi");
  Desc cls, properties(loginItemProperties(path, 0)), location(insertionAtEnd());
  AECreateDesc(typeType, &loginItem, sizeof loginItem, &cls.d);
  return sendToSystemEvents(
      kAECoreSuite, kAECreateElement,
      {{keyAEObjectClass, &cls.d}, {keyAEPropData, &properties.d}, {keyAEInsertHere, &location.d}}, nullptr);
}

OSStatus removeAt(SInt32 position) {
  Desc item(loginItemAt(position));
  return sendToSystemEvents(kAECoreSuite, kAEDelete, {{keyDirectObject, &item.d}}, nullptr);
}

std::vector<std::string> listedPaths(const Sandbox& sandbox) {
  std::vector<loginitems::Item> items;
  std::vector<std::string> out;
  EXPECT_EQ(loginitems::Store::forUser().read(items), noErr);
  for (auto& i : items) out.push_back(i.path);
  return out;
}

std::string pathOf(int writer, int n) { return "/load/w" + std::to_string(writer) + "-" + std::to_string(n); }

// The file the checking process writes after its kill number `kill`.
std::string killedMark(const std::string& folder, int kill) { return folder + "/killed-" + std::to_string(kill); }

// Run as one of the writers: adds its items one after the other and writes
// one line per attempt, "<n> <status>", as soon as the status is known.
// Each stage after the first waits for its kill's mark in the folder
// VOSTREL_LOAD_MARKS (a minute at most).
TEST(LoadWriter, AddsItsItems) {
  const char* writer = std::getenv("VOSTREL_LOAD_WRITER");
  if (!writer) GTEST_SKIP() << "only run by another test";
  std::ofstream report(std::getenv("VOSTREL_LOAD_REPORT"));
  const std::string marks = std::getenv("VOSTREL_LOAD_MARKS");
  for (int n = 0; n < kAddsPerWriter; ++n) {
    if (n > 0 && n % kStage == 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!fs::exists(killedMark(marks, n / kStage)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const OSStatus status = add(pathOf(std::atoi(writer), n));
    report << n << " " << status << std::endl;
  }
}

TEST(LoginItemsUnderLoad, EightWritersAtOnceWhileSystemEventsIsKilled) {
  Sandbox sandbox;
  sandbox.useRealSystemEvents();
  sandbox.setEnv("VOSTREL_LOAD_MARKS", sandbox.root());
  std::vector<pid_t> writers;
  for (int i = 0; i < kWriters; ++i) {
    sandbox.setEnv("VOSTREL_LOAD_WRITER", std::to_string(i));
    sandbox.setEnv("VOSTREL_LOAD_REPORT", sandbox.root() + "/report-" + std::to_string(i));
    writers.push_back(
        runThisBinaryAgain("LoadWriter.AddsItsItems", sandbox.root() + "/writer-" + std::to_string(i) + ".log"));
  }
  sandbox.setEnv("VOSTREL_LOAD_WRITER", std::nullopt);

  // Whoever reads the folder while the writers run finds whole entries.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::string> damaged;
  std::thread reader([&] {
    while (!done) {
      std::error_code error;
      for (const auto& e : fs::directory_iterator(sandbox.autostartFolder(), error)) {
        if (e.path().extension() != ".desktop") continue;
        std::ifstream in(e.path(), std::ios::binary);
        if (!in) continue;  // removed in between
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string why;
        if (!loginitems::parseDesktopEntry(text, &why)) damaged.push_back(e.path().string() + ": " + why);
      }
      ++reads;
    }
  });

  // Kill System Events halfway through each stage but the last, once the
  // one the last kill left is running again.
  std::vector<pid_t> killed;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (killed.size() < kKills && std::chrono::steady_clock::now() < until) {
    std::vector<loginitems::Item> items;
    loginitems::Store::forUser().read(items);
    const auto running = sandbox.processes();
    const std::size_t halfway = kWriters * kStage * killed.size() + kWriters * kStage / 2;
    if (items.size() >= halfway && running.size() == 1 &&
        std::find(killed.begin(), killed.end(), running[0].pid) == killed.end()) {
      killed.push_back(running[0].pid);
      ::kill(killed.back(), SIGKILL);
      std::ofstream mark(killedMark(sandbox.root(), static_cast<int>(killed.size())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(killed.size(), static_cast<std::size_t>(kKills)) << "the adds stopped after " << killed.size() << " kills";

  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  done = true;
  reader.join();
  EXPECT_TRUE(damaged.empty()) << damaged.size() << " damaged reads, the first: " << damaged.front();
  EXPECT_GT(reads, 0);

  // What each writer was told, add by add.
  std::set<std::string> attempted, succeeded;
  std::vector<std::vector<OSStatus>> told(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    std::ifstream report(sandbox.root() + "/report-" + std::to_string(i));
    int n = 0;
    OSStatus status = 0;
    while (report >> n >> status) {
      told[i].push_back(status);
      attempted.insert(pathOf(i, n));
      if (status == noErr) succeeded.insert(pathOf(i, n));
    }
    EXPECT_EQ(told[i].size(), static_cast<std::size_t>(kAddsPerWriter)) << "writer " << i;
  }
  std::map<std::string, int> listed;
  for (const auto& path : listedPaths(sandbox)) ++listed[path];
  for (const auto& path : succeeded) EXPECT_EQ(listed[path], 1) << path << " was added";
  for (const auto& [path, count] : listed) {
    EXPECT_TRUE(attempted.count(path)) << path << " was never added";
    EXPECT_EQ(count, 1) << path;
  }
  // A kill fails the events in flight (connectionInvalid) and those sent
  // while System Events dies: the kernel may let its connections go before
  // its listening socket, so an event sent at once can still connect and be
  // cut off too (seen on a loaded machine), and one that finds the process
  // dying with its socket gone gets procNotFound. Then the next event
  // launches a new one. So each writer's failures come in at most one run
  // of consecutive adds per kill, each run shorter than a stage, and its
  // last add succeeds.
  for (int i = 0; i < kWriters; ++i) {
    std::string said;
    for (OSStatus status : told[i]) said += std::to_string(status) + " ";
    SCOPED_TRACE("writer " + std::to_string(i) + " was told: " + said);
    int runs = 0, run = 0, longest = 0;
    for (OSStatus status : told[i]) {
      if (status == noErr) {
        run = 0;
        continue;
      }
      EXPECT_TRUE(status == connectionInvalid || status == procNotFound);
      if (run++ == 0) ++runs;
      longest = std::max(longest, run);
    }
    EXPECT_LE(runs, kKills);
    EXPECT_LT(longest, kStage);
    EXPECT_TRUE(!told[i].empty() && told[i].back() == noErr);
  }
  const auto running = sandbox.processes();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(std::find(killed.begin(), killed.end(), running[0].pid), killed.end());
}

TEST(LoginItemsUnderLoad, RemovalsAndAdditionsByOneWriterFollowTheModel) {
  Sandbox sandbox;
  sandbox.useRealSystemEvents();
  std::vector<std::pair<std::string, bool>> initial;
  std::vector<std::string> model;
  for (int i = 0; i < 20; ++i) {
    initial.emplace_back("/start/" + std::to_string(i), false);
    model.push_back("/start/" + std::to_string(i));
  }
  writeStore(sandbox, initial);
  std::mt19937 random(20240601);
  for (int step = 0; step < 80; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int n = static_cast<int>(model.size());
    if (random() % 4 == 0) {
      const std::string path = "/added/" + std::to_string(step);
      ASSERT_EQ(add(path), noErr);
      model.push_back(path);
    } else {
      // Positions from past the start to past the end, 0 included.
      const int position = static_cast<int>(random() % static_cast<unsigned>(2 * n + 5)) - (n + 2);
      const bool exists = position != 0 && position >= -n && position <= n;
      ASSERT_EQ(removeAt(position), exists ? noErr : errAENoSuchObject) << "position " << position << " of " << n;
      if (exists) model.erase(model.begin() + (position > 0 ? position - 1 : n + position));
    }
    ASSERT_EQ(listedPaths(sandbox), model);
  }
}

}  // namespace
}  // namespace vostrel::testing
