// getIcon's and getLocale's frames through a fake JNIEnv: their JNI calls
// in order, and the failure tables (a null type, a failed NewByteArray; a
// null array, a null element, a failed borrowing).
#include "FakeJNIEnv.h"

#include <platform/Foundation.h>

#include <gtest/gtest.h>

#include <cstdlib>

extern "C" {
void Java_com_mivra_platform_JNIWrapper_setCocoa(JNIEnv*, jobject, jboolean);
jbyteArray Java_com_mivra_platform_JNIWrapper_getIcon(JNIEnv*, jobject, jstring, jint);
jstring Java_com_mivra_platform_JNIWrapper_getLocale(JNIEnv*, jobject, jobjectArray);
}

using vostrel::test::FakeJvm;
using vostrel::test::JniFunction;
using Names = std::vector<std::string>;

namespace {

class IconLocaleFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");
    census = vostrel::liveObjectCount();
  }
  void TearDown() override { EXPECT_EQ(vostrel::liveObjectCount(), census); }
  long census = 0;
};

}  // namespace

TEST_F(IconLocaleFrame, GetIcon) {
  {
    FakeJvm vm;
    Java_com_mivra_platform_JNIWrapper_setCocoa(vm.env(), nullptr, JNI_TRUE);
    jbyteArray jpeg = Java_com_mivra_platform_JNIWrapper_getIcon(vm.env(), nullptr, vm.str("txt"), 32);
    ASSERT_NE(jpeg, nullptr);
    auto bytes = vm.bytes(jpeg);
    ASSERT_TRUE(bytes && bytes->size() > 2);
    EXPECT_EQ((*bytes)[0], 0xFF);
    EXPECT_EQ((*bytes)[1], 0xD8);
    EXPECT_EQ(vm.callNames(),
              (Names{"GetStringUTFChars", "ReleaseStringUTFChars", "NewByteArray", "SetByteArrayRegion"}));
  }
  {
    FakeJvm vm;
    EXPECT_EQ(Java_com_mivra_platform_JNIWrapper_getIcon(vm.env(), nullptr, nullptr, 32), nullptr);
    EXPECT_TRUE(vm.calls().empty()) << "a null type is answered before anything is borrowed";
  }
  {
    FakeJvm vm;
    vm.failCall(JniFunction::NewByteArray, 1);
    EXPECT_EQ(Java_com_mivra_platform_JNIWrapper_getIcon(vm.env(), nullptr, vm.str("/usr/"), 16), nullptr);
    EXPECT_EQ(vm.count(JniFunction::SetByteArrayRegion), 0u);
    EXPECT_TRUE(vm.callsWhilePending().empty());
  }
}

TEST_F(IconLocaleFrame, GetLocale) {
  setenv("LANGUAGE", "de", 1);
  {
    FakeJvm vm;
    jstring chosen = Java_com_mivra_platform_JNIWrapper_getLocale(vm.env(), nullptr, vm.strArray({"en", "de"}));
    EXPECT_EQ(vm.utf8(chosen), "de");
    EXPECT_EQ(vm.callNames(), (Names{"GetArrayLength", "GetObjectArrayElement", "GetStringUTFChars",
                                     "ReleaseStringUTFChars", "GetObjectArrayElement", "GetStringUTFChars",
                                     "ReleaseStringUTFChars", "NewStringUTF"}))
        << "each element is borrowed and given back before the next is read";
  }
  {
    FakeJvm vm;
    EXPECT_EQ(Java_com_mivra_platform_JNIWrapper_getLocale(vm.env(), nullptr, nullptr), nullptr);
    EXPECT_EQ(Java_com_mivra_platform_JNIWrapper_getLocale(vm.env(), nullptr, vm.strArray({})), nullptr);
    jobjectArray withNull = vm.objectArray(vm.stringClass(), {vm.str("en"), nullptr});
    EXPECT_EQ(Java_com_mivra_platform_JNIWrapper_getLocale(vm.env(), nullptr, withNull), nullptr);
    EXPECT_EQ(vm.outstandingBorrows(), 0u);
  }
  {
    FakeJvm vm;
    vm.failCall(JniFunction::GetStringUTFChars, 2);
    EXPECT_EQ(Java_com_mivra_platform_JNIWrapper_getLocale(vm.env(), nullptr, vm.strArray({"en", "de", "fr"})), nullptr);
    EXPECT_TRUE(vm.callsWhilePending().empty()) << "nothing after the failed borrowing";
    EXPECT_EQ(vm.outstandingBorrows(), 0u);
  }
  unsetenv("LANGUAGE");
}
