// runIsolated: each way a child can end is told apart, with its time and
// peak memory, and the bounds end a runaway child.
#include <vostrel-testing/Isolated.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using vostrel::testing::IsolatedLimits;
using vostrel::testing::IsolatedRun;
using vostrel::testing::runIsolated;

namespace {

// What the child does, by the name in VOSTREL_ISOLATED_CASE.
TEST(IsolatedChild, Case) {
  const char* which = std::getenv("VOSTREL_ISOLATED_CASE");
  // In an ordinary run of the test binary the variable is unset, so this test skips and none of
  // the endings below can happen there.
  if (!which) GTEST_SKIP() << "run by Isolated.EachEndIsToldApart";
  const std::string c = which;
  // The failure is nonfatal and no later branch matches, so the child still ends by itself, with
  // exit code 1. "passes" matches no branch at all and exits with 0.
  if (c == "fails") ADD_FAILURE() << "failing on purpose";
  if (c == "crashes") std::abort();
  if (c == "hangs") std::this_thread::sleep_for(std::chrono::hours(1));
  if (c == "grows") {
    std::vector<char*> blocks;
    for (;;) {
      char* block = static_cast<char*>(std::malloc(1 << 20));
      // Writing to every byte makes the pages resident; memory that is only reserved may not count
      // towards the peak.
      std::memset(block, 1, 1 << 20);
      blocks.push_back(block);
    }
  }
}

TEST(Isolated, EachEndIsToldApart) {
  // 256 << 20 is 268435456 bytes, which "grows" reaches after about 256 blocks of 1 << 20.
  const IsolatedLimits limits{std::size_t{256} << 20, std::chrono::seconds(3)};
  struct Row {
    const char* name;
    IsolatedRun::End end;
    // Exit status or signal number, by `end`; not compared for TimedOut and OverMemory.
    int code;
  };
  for (const Row& row : std::vector<Row>{{"passes", IsolatedRun::End::Exited, 0},
                                         {"fails", IsolatedRun::End::Exited, 1},
                                         {"crashes", IsolatedRun::End::Signalled, SIGABRT},
                                         {"hangs", IsolatedRun::End::TimedOut, 0},
                                         {"grows", IsolatedRun::End::OverMemory, 0}}) {
    IsolatedRun run = runIsolated("IsolatedChild.Case", {{"VOSTREL_ISOLATED_CASE", row.name}}, limits);
    EXPECT_EQ(run.end, row.end) << row.name << ": " << run.describe();
    if (row.end == IsolatedRun::End::Exited || row.end == IsolatedRun::End::Signalled) {
      EXPECT_EQ(run.code, row.code) << row.name << ": " << run.describe();
    }
    // "fails" also ends as Exited, so passed() has to look at the code too.
    EXPECT_EQ(run.passed(), std::string(row.name) == "passes") << row.name;
    EXPECT_GT(run.peakBytes, 0u) << row.name;
  }
}

}  // namespace
