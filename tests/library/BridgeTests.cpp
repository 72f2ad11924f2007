// The JNI frame of the library, seen through a fake JNIEnv: the readiness
// check and setCocoa, the order of borrowing and giving back, the failed
// borrowing, the entry and exit lines, strings beyond the Basic
// Multilingual Plane both ways, and nothing left alive after a call.
//
// DISPLAY is unset, so every readiness check fails and logs its line.
#include "FrameTest.h"

#include <platform/Foundation.h>

#include <vostrel-fixtures/Bundles.h>
#include <vostrel-fixtures/Files.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

extern "C" {
void Java_com_mivra_platform_JNIWrapper_setCocoa(JNIEnv*, jobject, jboolean);
jboolean Java_com_mivra_platform_JNIWrapper_isBundle(JNIEnv*, jobject, jstring);
jstring Java_com_mivra_platform_JNIWrapper_getPathForApplication(JNIEnv*, jobject, jstring);
jstring Java_com_mivra_platform_JNIWrapper_getLocalizedAppName(JNIEnv*, jobject, jstring);
}

using vostrel::test::FakeJvm;
using vostrel::test::FrameTest;
using vostrel::test::JniFunction;
using vostrel::testing::InfoPlist;
using vostrel::testing::makeBundle;
using vostrel::testing::writeFile;

namespace fs = std::filesystem;

namespace {

const std::string kReadiness = "NSApplicationLoad() was not successful :(\n";
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600

class Bridge : public FrameTest {
 protected:
  static void SetUpTestSuite() {
    dir.emplace();
    root = dir->path();
    fs::path apps = root / "Applications";
    makeBundle(apps / "Mivra.app", InfoPlist().string("CFBundleName", "Mivra").flag("LSHasLocalizedDisplayName", true));
    writeFile(apps / "Mivra.app/Contents/Resources/de.lproj/InfoPlist.strings",
              "\"CFBundleDisplayName\" = \"Mivra (Deutsch)\";\n");
    makeBundle(apps / (kEmoji + ".app"), InfoPlist().string("CFBundleName", kEmoji));
    fs::create_directories(root / "CoreServices");
    unsetenv("DISPLAY");
    setenv("VOSTREL_APPLICATION_DIRS", apps.c_str(), 1);
    setenv("VOSTREL_CORESERVICES_DIR", (root / "CoreServices").c_str(), 1);
    setenv("LANGUAGE", "de", 1);
  }
  static void TearDownTestSuite() { dir.reset(); }

  void SetUp() override {
    Java_com_mivra_platform_JNIWrapper_setCocoa(jvm.env(), nullptr, JNI_FALSE);
    FrameTest::SetUp();
  }
  void TearDown() override {
    FrameTest::TearDown();
    EXPECT_TRUE(jvm.badUtf8Calls().empty());
  }

  static std::string app(const std::string& name) { return (root / "Applications" / (name + ".app")).string(); }

  static inline std::optional<vostrel::testing::TempDir> dir;
  static inline fs::path root;
};

}  // namespace

using Lines = std::vector<std::string>;

TEST_F(Bridge, SetCocoaTakesOnlyExactlyTrue) {
  struct Case {
    jboolean value;
    bool readinessLine;
  } cases[] = {{JNI_TRUE, false}, {JNI_FALSE, true}, {2, true}, {255, true}};
  for (const auto& c : cases) {
    Java_com_mivra_platform_JNIWrapper_setCocoa(jvm.env(), nullptr, c.value);
    log.clear();
    Java_com_mivra_platform_JNIWrapper_isBundle(jvm.env(), nullptr, jvm.str(app("Mivra")));
    EXPECT_EQ(log, c.readinessLine ? Lines{kReadiness} : Lines{}) << "setCocoa(" << int(c.value) << ")";
  }
}

TEST_F(Bridge, IsBundleFrame) {
  EXPECT_EQ(Java_com_mivra_platform_JNIWrapper_isBundle(jvm.env(), nullptr, jvm.str(app("Mivra"))), JNI_TRUE);
  EXPECT_EQ(Java_com_mivra_platform_JNIWrapper_isBundle(jvm.env(), nullptr, jvm.str(root.string())), JNI_FALSE);
  EXPECT_EQ(Java_com_mivra_platform_JNIWrapper_isBundle(jvm.env(), nullptr, jvm.str("/no/such/thing.app")), JNI_FALSE);
  EXPECT_EQ(log, (Lines{kReadiness, kReadiness, kReadiness}));
  EXPECT_EQ(jvm.callNames(), (std::vector<std::string>{"GetStringUTFChars", "ReleaseStringUTFChars",
                                                       "GetStringUTFChars", "ReleaseStringUTFChars",
                                                       "GetStringUTFChars", "ReleaseStringUTFChars"}));
}

TEST_F(Bridge, IsBundleAnswers255WhenTheBorrowingFails) {
  jstring path = jvm.str(app("Mivra"));
  jvm.failCall(JniFunction::GetStringUTFChars, 1);
  EXPECT_EQ(Java_com_mivra_platform_JNIWrapper_isBundle(jvm.env(), nullptr, path), 255);
  EXPECT_EQ(Java_com_mivra_platform_JNIWrapper_isBundle(jvm.env(), nullptr, nullptr), 255);
  EXPECT_EQ(log, (Lines{kReadiness, kReadiness})) << "no line of its own";
  EXPECT_EQ(jvm.count(JniFunction::GetStringUTFChars), 1u) << "a null reference is not borrowed";
  jvm.clearPendingException();
}

TEST_F(Bridge, LookupFramesInOrder) {
  using Method = jstring (*)(JNIEnv*, jobject, jstring);
  struct Case {
    const char* name;
    Method method;
    std::string argument;
    std::optional<std::string> result;
    std::vector<std::string> calls;
  } cases[] = {
      {"getPathForApplication", Java_com_mivra_platform_JNIWrapper_getPathForApplication, "Mivra", app("Mivra"),
       {"GetStringUTFChars", "ReleaseStringUTFChars", "NewStringUTF"}},
      {"getPathForApplication", Java_com_mivra_platform_JNIWrapper_getPathForApplication, "mivra", std::nullopt,
       {"GetStringUTFChars", "ReleaseStringUTFChars"}},
      {"getLocalizedAppName", Java_com_mivra_platform_JNIWrapper_getLocalizedAppName, app("Mivra"),
       "Mivra (Deutsch)", {"GetStringUTFChars", "NewStringUTF", "ReleaseStringUTFChars"}},
      {"getLocalizedAppName", Java_com_mivra_platform_JNIWrapper_getLocalizedAppName, "", std::nullopt,
       {"GetStringUTFChars", "ReleaseStringUTFChars"}},
  };
  for (const auto& c : cases) {
    for (bool cocoa : {false, true}) {
      FakeJvm vm;
      log.clear();
      Java_com_mivra_platform_JNIWrapper_setCocoa(vm.env(), nullptr, cocoa ? JNI_TRUE : JNI_FALSE);
      jstring result = c.method(vm.env(), nullptr, vm.str(c.argument));
      std::string where = std::string(c.name) + "(\"" + c.argument + "\"), isCocoa " + (cocoa ? "true" : "false");
      EXPECT_EQ(vm.utf8(result), c.result) << where;
      Lines expected = {std::string("entered ") + c.name, std::string("leaving ") + c.name};
      if (!cocoa) expected.insert(expected.begin(), kReadiness);
      EXPECT_EQ(log, expected) << where;
      EXPECT_EQ(vm.callNames(), c.calls) << where;
      EXPECT_EQ(vm.outstandingBorrows(), 0u);
    }
  }
}

TEST_F(Bridge, LookupsOnAFailedBorrowing) {
  using Method = jstring (*)(JNIEnv*, jobject, jstring);
  for (auto [name, method] : {std::pair<const char*, Method>{"getPathForApplication",
                                                             Java_com_mivra_platform_JNIWrapper_getPathForApplication},
                              {"getLocalizedAppName", Java_com_mivra_platform_JNIWrapper_getLocalizedAppName}}) {
    for (bool nullReference : {false, true}) {
      FakeJvm vm;
      log.clear();
      jstring argument = vm.str("Mivra");
      if (!nullReference) vm.failCall(JniFunction::GetStringUTFChars, 1);
      EXPECT_EQ(method(vm.env(), nullptr, nullReference ? nullptr : argument), nullptr) << name;
      EXPECT_EQ(log, (Lines{kReadiness, std::string("entered ") + name, "out of memory!"})) << name;
      EXPECT_EQ(vm.count(JniFunction::NewStringUTF), 0u);
      EXPECT_EQ(vm.count(JniFunction::ReleaseStringUTFChars), 0u);
    }
  }
}

TEST_F(Bridge, CharactersBeyondTheBasicPlaneCrossBothWays) {
  // The VM hands U+1F600 over as two three-byte surrogates; the platform
  // must see the real character, and Java must get it back whole.
  jstring path = Java_com_mivra_platform_JNIWrapper_getPathForApplication(jvm.env(), nullptr, jvm.str(kEmoji));
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(jvm.utf8(path), app(kEmoji));
  EXPECT_EQ(Java_com_mivra_platform_JNIWrapper_isBundle(jvm.env(), nullptr, jvm.str(app(kEmoji))), JNI_TRUE);
  jstring name = Java_com_mivra_platform_JNIWrapper_getLocalizedAppName(jvm.env(), nullptr, jvm.str(app(kEmoji)));
  EXPECT_EQ(jvm.javaString(name), std::u16string(u"\U0001F600"));
}

TEST_F(Bridge, TextWithoutAStandardFormIsNil) {
  // U+0000 and an unpaired surrogate: nothing the platform can name.
  std::u16string withNul = u"Mivra";
  withNul += u'\0';
  std::u16string loneSurrogate = u"Mivra";
  loneSurrogate += static_cast<char16_t>(0xD83D);
  for (const auto& text : {withNul, loneSurrogate}) {
    log.clear();
    EXPECT_EQ(Java_com_mivra_platform_JNIWrapper_isBundle(jvm.env(), nullptr, jvm.str(text)), JNI_FALSE);
    EXPECT_EQ(Java_com_mivra_platform_JNIWrapper_getPathForApplication(jvm.env(), nullptr, jvm.str(text)), nullptr);
    EXPECT_EQ(Java_com_mivra_platform_JNIWrapper_getLocalizedAppName(jvm.env(), nullptr, jvm.str(text)), nullptr);
    EXPECT_EQ(log, (Lines{kReadiness, kReadiness, "entered getPathForApplication", "leaving getPathForApplication",
                          kReadiness, "entered getLocalizedAppName", "leaving getLocalizedAppName"}));
  }
}

TEST_F(Bridge, AFailedNewStringUTFGivesNull) {
  jstring name = jvm.str("Mivra");
  jvm.failCall(JniFunction::NewStringUTF, 1);
  EXPECT_EQ(Java_com_mivra_platform_JNIWrapper_getPathForApplication(jvm.env(), nullptr, name), nullptr);
  EXPECT_EQ(jvm.pendingException(), "java/lang/OutOfMemoryError");
  jvm.clearPendingException();
}
