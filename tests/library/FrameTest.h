// The fixture of the library's tests that call a JNI method through the
// fake JNIEnv: a VM, the log lines written during the test, and at its end
// no object left alive, no string still borrowed and no JNI call made while
// an exception was pending.
#pragma once

#include "FakeJNIEnv.h"

#include <platform/Foundation.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vostrel::test {

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vostrel::setLogSink([this](std::string_view text) { log.emplace_back(text); });
    census = vostrel::liveObjectCount();
  }
  void TearDown() override {
    vostrel::setLogSink(nullptr);
    EXPECT_EQ(vostrel::liveObjectCount(), census) << "a call left objects alive";
    EXPECT_EQ(jvm.outstandingBorrows(), 0u);
    EXPECT_TRUE(jvm.callsWhilePending().empty());
  }

  FakeJvm jvm;
  std::vector<std::string> log;
  long census = 0;
};

}  // namespace vostrel::test
