// The known-gap marker: a check that still fails keeps the test passing, one
// that passes fails it.
#include <vostrel-testing/KnownGap.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>

using vostrel::testing::knownGap;

TEST(KnownGap, AGapThatStillFailsPasses) {
  knownGap("the check fails on purpose", [] { EXPECT_EQ(1, 2); });
  knownGap("a fatal failure ends the body", [] {
    ASSERT_TRUE(false);
    ADD_FAILURE() << "not reached";
  });
  knownGap("a failure on another thread counts", [] { std::thread([] { ADD_FAILURE(); }).join(); });
}

TEST(KnownGap, AGapThatPassesFails) {
  EXPECT_NONFATAL_FAILURE(knownGap("nothing fails any more", [] { EXPECT_EQ(1, 1); }),
                          "known gap closed: nothing fails any more");
}
