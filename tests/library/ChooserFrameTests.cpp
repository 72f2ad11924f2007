// chooseAppForFile's frame through a fake JNIEnv, without a display: the
// three borrowings and their giving back, the failed borrowing, and the
// cancel path's lines.
#include "FakeJNIEnv.h"

#include <platform/Foundation.h>

#include <gtest/gtest.h>

#include <cstdlib>

extern "C" {
void Java_com_mivra_platform_JNIWrapper_setCocoa(JNIEnv*, jobject, jboolean);
jstring Java_com_mivra_platform_JNIWrapper_chooseAppForFile(JNIEnv*, jobject, jstring, jstring, jstring);
}

using vostrel::test::FakeJvm;
using vostrel::test::JniFunction;
using Lines = std::vector<std::string>;

namespace {

class ChooserFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");
    vostrel::setLogSink([this](std::string_view text) { log.emplace_back(text); });
    census = vostrel::liveObjectCount();
  }
  void TearDown() override {
    vostrel::setLogSink(nullptr);
    EXPECT_EQ(vostrel::liveObjectCount(), census);
  }
  std::vector<std::string> log;
  long census = 0;
};

}  // namespace

TEST_F(ChooserFrame, WithoutADisplayThePanelCancels) {
  FakeJvm vm;
  Java_com_mivra_platform_JNIWrapper_setCocoa(vm.env(), nullptr, JNI_TRUE);
  jstring result = Java_com_mivra_platform_JNIWrapper_chooseAppForFile(vm.env(), nullptr, vm.str("/tmp/a.txt"),
                                                                       vm.str("Can open"), vm.str("All"));
  EXPECT_EQ(result, nullptr);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log.front(), "entered chooseAppForFile");
  EXPECT_EQ(log.back(), "leaving chooseAppForFile");
  EXPECT_EQ(vm.callNames(), (std::vector<std::string>{"GetStringUTFChars", "GetStringUTFChars", "GetStringUTFChars",
                                                      "ReleaseStringUTFChars", "ReleaseStringUTFChars",
                                                      "ReleaseStringUTFChars"}));
}

TEST_F(ChooserFrame, AFailedBorrowingShowsNoPanel) {
  // A null reference makes no JNI call; a failing GetStringUTFChars leaves an
  // exception pending, and no JNI call may follow it but the giving back.
  struct Case {
    const char* what;
    int nullArgument;     // -1: none
    std::size_t failing;  // the n-th GetStringUTFChars fails; 0: none
    std::size_t borrows;  // GetStringUTFChars made
  } cases[] = {
      {"null title", 1, 0, 2},
      {"null path", 0, 0, 2},
      {"first borrowing fails", -1, 1, 1},
      {"third borrowing fails", -1, 3, 3},
  };
  for (const auto& c : cases) {
    FakeJvm vm;
    log.clear();
    Java_com_mivra_platform_JNIWrapper_setCocoa(vm.env(), nullptr, JNI_TRUE);
    jstring args[3] = {vm.str("/tmp/a.txt"), vm.str("Can open"), vm.str("All")};
    if (c.nullArgument >= 0) args[c.nullArgument] = nullptr;
    if (c.failing) vm.failCall(JniFunction::GetStringUTFChars, c.failing);
    EXPECT_EQ(Java_com_mivra_platform_JNIWrapper_chooseAppForFile(vm.env(), nullptr, args[0], args[1], args[2]), nullptr);
    EXPECT_EQ(log, (Lines{"entered chooseAppForFile", "out of memory!"})) << c.what;
    EXPECT_EQ(vm.count(JniFunction::GetStringUTFChars), c.borrows) << c.what;
    EXPECT_EQ(vm.outstandingBorrows(), 0u) << c.what;
    EXPECT_TRUE(vm.callsWhilePending().empty()) << c.what;
  }
}
