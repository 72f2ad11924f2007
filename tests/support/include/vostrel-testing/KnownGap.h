// A known gap, kept running instead of switched off: the body is a check
// that fails today, for the reason `why` names. While it fails, the test
// passes and prints "[ KNOWN GAP ]" with the reason and what failed (and
// records the reason as the test's "known_gap" property in the XML report);
// the day it passes, the test fails with "known gap closed", so the marker
// goes once the gap is closed instead of hiding a fix. A fatal failure
// (ASSERT_*) ends the body early, as it would end a test.
//
//   TEST(Icons, ScalableIconsAtTheSizeAskedFor) {
//     vostrel::testing::knownGap("SVG icons are not rendered yet", [] {
//       EXPECT_EQ(iconPixels("txt", 64), 64);
//     });
//   }
//
// Failures from every thread count, since a gap may show on another thread.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <string_view>
#include <utility>

namespace vostrel::testing {

template <class Body>
void knownGap(std::string_view why, Body&& body) {
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
    std::forward<Body>(body)();
  }
  if (failures.size() == 0) {
    ADD_FAILURE() << "known gap closed: " << why << " (the check passes now: make it an ordinary test)";
    return;
  }
  ::testing::Test::RecordProperty("known_gap", std::string(why));
  std::cout << "[ KNOWN GAP ] " << why << '\n';
  for (int i = 0; i < failures.size(); ++i) {
    const ::testing::TestPartResult& failure = failures.GetTestPartResult(i);
    std::cout << "  " << (failure.file_name() ? failure.file_name() : "?") << ':' << failure.line_number()
              << ": " << failure.summary() << '\n';
  }
}

}  // namespace vostrel::testing
