// getAppsForFile's array building through a fake JNIEnv: the order of its
// JNI calls, and what it does when the VM cannot make the class, the array
// or a string (no further JNI call while the exception is pending, null,
// nothing left alive).
#include "FrameTest.h"

#include <platform/Foundation.h>

#include <vostrel-fixtures/Bundles.h>
#include <vostrel-fixtures/Files.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

extern "C" {
void Java_com_mivra_platform_JNIWrapper_setCocoa(JNIEnv*, jobject, jboolean);
jobjectArray Java_com_mivra_platform_JNIWrapper_getAppsForFile(JNIEnv*, jobject, jstring);
}

using vostrel::test::FakeJvm;
using vostrel::test::FrameTest;
using vostrel::test::JniFunction;
namespace fs = std::filesystem;

namespace {

class AppsForFile : public FrameTest {
 protected:
  static void SetUpTestSuite() {
    dir.emplace();
    root = dir->path();
    for (const char* name : {"Zed", "Alpha", "Mid"})
      vostrel::testing::makeBundle(root / "Applications" / (std::string(name) + ".app"),
                                   vostrel::testing::InfoPlist()
                                       .string("CFBundlePackageType", "APPL")
                                       .documentTypes({{.extensions = {"txt"}, .role = "Editor"}}));
    setenv("VOSTREL_APPLICATION_DIRS", (root / "Applications").c_str(), 1);
    setenv("VOSTREL_CORESERVICES_DIR", (root / "CoreServices").c_str(), 1);
    // Bundles only: no desktop entries of this machine's (its icon themes
    // come back for the tests after these).
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_DATA_DIRS");
    dir.reset();
  }

  void SetUp() override {
    Java_com_mivra_platform_JNIWrapper_setCocoa(jvm.env(), nullptr, JNI_TRUE);
    FrameTest::SetUp();
  }

  jobjectArray call() {
    return Java_com_mivra_platform_JNIWrapper_getAppsForFile(jvm.env(), nullptr, jvm.str((root / "a.txt").string()));
  }

  static inline std::optional<vostrel::testing::TempDir> dir;
  static inline fs::path root;
};

}  // namespace

TEST_F(AppsForFile, BuildsAStringArrayInSortedOrder) {
  jobjectArray apps = call();
  ASSERT_NE(apps, nullptr);
  EXPECT_EQ(jvm.className(apps), "[Ljava/lang/String;");
  std::string dir = (root / "Applications").string();
  EXPECT_EQ(jvm.utf8Elements(apps),
            (std::vector<std::string>{dir + "/Alpha.app", dir + "/Mid.app", dir + "/Zed.app"}));
  EXPECT_EQ(jvm.callNames(), (std::vector<std::string>{
                                 "GetStringUTFChars", "ReleaseStringUTFChars", "FindClass", "NewObjectArray",
                                 "NewStringUTF", "SetObjectArrayElement", "NewStringUTF", "SetObjectArrayElement",
                                 "NewStringUTF", "SetObjectArrayElement"}));
  EXPECT_EQ(log, (std::vector<std::string>{"entered getAppsForFile", "leaving getAppsForFile"}));
}

TEST_F(AppsForFile, WhenTheVMCannotMakeWhatItNeeds) {
  struct Case {
    JniFunction function;
    std::size_t n;
    std::size_t callsMade;  // JNI calls up to and including the failing one
  } cases[] = {
      {JniFunction::FindClass, 1, 3},
      {JniFunction::NewObjectArray, 1, 4},
      {JniFunction::NewStringUTF, 1, 5},
      {JniFunction::NewStringUTF, 3, 9},
  };
  for (const auto& c : cases) {
    FakeJvm vm;
    log.clear();
    vm.failCall(c.function, c.n);
    jobjectArray apps =
        Java_com_mivra_platform_JNIWrapper_getAppsForFile(vm.env(), nullptr, vm.str((root / "a.txt").string()));
    EXPECT_EQ(apps, nullptr) << c.function << " #" << c.n;
    EXPECT_EQ(vm.calls().size(), c.callsMade) << c.function << " #" << c.n;
    EXPECT_TRUE(vm.callsWhilePending().empty()) << c.function << " #" << c.n;
    EXPECT_EQ(log, (std::vector<std::string>{"entered getAppsForFile"})) << "a failed call has no exit line";
    EXPECT_EQ(vm.outstandingBorrows(), 0u);
  }
}
