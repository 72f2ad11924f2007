// Tests of FakeJvm, the fake JNIEnv the library tests run against: strings
// cross as the VM's modified UTF-8 both ways, bad bytes for NewStringUTF are
// caught and made into what OpenJDK 17 makes of them, misused borrows are
// failures, injected failures look like the VM's, arrays check indices and
// element classes, and a JNIEnv function outside the ten ends the test. The
// wording of the call log is left out: it is for reading, not for asserting.
#include "FakeJNIEnv.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vostrel::test {
namespace {

struct Conversion {
  const char* label;
  std::u16string java;
  std::string vm;                     // what GetStringUTFChars hands out
  std::optional<std::string> standard;  // the string's standard UTF-8, if it has one
};

// Byte strings are split where a hex escape would run into the next letter.
const Conversion kConversions[] = {
    {"ASCII path", u"/Applications/Mail.app", "/Applications/Mail.app", "/Applications/Mail.app"},
    {"empty", u"", "", ""},
    {"U+0000 as two bytes", std::u16string(u"a\0b", 3), "a\xC0\x80" "b", std::string("a\0b", 3)},
    {"two-byte range and its edges", u"\u00E9\u0080\u07FF", "\xC3\xA9\xC2\x80\xDF\xBF",
     "\xC3\xA9\xC2\x80\xDF\xBF"},
    {"CJK", u"\u4E2D\u6587", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
    {"U+FFFF", u"\uFFFF", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
    {"U+1F600 as two 3-byte surrogates", u"\U0001F600", "\xED\xA0\xBD\xED\xB8\x80",
     "\xF0\x9F\x98\x80"},
    {"CJK extension B U+20000", u"\U00020000", "\xED\xA1\x80\xED\xB0\x80", "\xF0\xA0\x80\x80"},
    {"unpaired high surrogate", u"a\xD800z", "a\xED\xA0\x80z", std::nullopt},
    {"unpaired low surrogate", u"\xDC00" u"b", "\xED\xB0\x80" "b", std::nullopt},
};

TEST(FakeJvmStrings, ModifiedUtf8BothWays) {
  for (const Conversion& c : kConversions) {
    SCOPED_TRACE(c.label);
    FakeJvm jvm;
    JNIEnv* env = jvm.env();

    jstring given = jvm.str(c.java);
    const char* chars = env->GetStringUTFChars(given, nullptr);
    ASSERT_NE(chars, nullptr);
    EXPECT_EQ(std::string(chars), c.vm);  // NUL-terminated right after the form
    env->ReleaseStringUTFChars(given, chars);

    jstring made = env->NewStringUTF(c.vm.c_str());
    EXPECT_EQ(jvm.javaString(made), c.java);
    EXPECT_EQ(jvm.utf8(made), c.standard);
    EXPECT_TRUE(jvm.badUtf8Calls().empty());
  }
}

struct BadInput {
  const char* label;
  std::string bytes;
  std::u16string made;  // as OpenJDK 17 makes it
  const char* problem;
};

const BadInput kBadInputs[] = {
    {"4-byte standard UTF-8", "\xF0\x9F\x98\x80", u"\u00F0", "4-byte standard UTF-8 sequence for U+1F600"},
    {"stray continuation byte", "a\x80z", u"a\u0080", "stray continuation byte 0x80 at offset 1"},
    {"truncated 3-byte sequence", "\xE4\xB8", u"\u00E4", "truncated 3-byte sequence at offset 0"},
    {"overlong 2-byte 'A'", "\xC1\x81", u"A", "overlong 2-byte form of U+0041"},
    {"overlong 3-byte U+0000", "\xE0\x80\x80", std::u16string(1, u'\0'), "overlong 3-byte form"},
    {"byte that starts nothing", "\xF8z", u"\u00F8z", "byte 0xF8 at offset 0 starts no sequence"},
};

TEST(FakeJvmStrings, NewStringUTFReportsBadBytesAndMakesWhatTheVmMakes) {
  for (const BadInput& c : kBadInputs) {
    SCOPED_TRACE(c.label);
    FakeJvm jvm;
    jstring made = nullptr;
    EXPECT_NONFATAL_FAILURE(made = jvm.env()->NewStringUTF(c.bytes.c_str()), c.problem);
    EXPECT_EQ(jvm.javaString(made), c.made);
    ASSERT_EQ(jvm.badUtf8Calls().size(), 1u);
    EXPECT_EQ(jvm.badUtf8Calls()[0].bytes, c.bytes);
  }

  // A raw NUL ends the C string NewStringUTF is given, so only a reading of
  // the whole byte range can see one.
  ModifiedUtf8Reading reading = decodeModifiedUtf8(std::string_view("a\0b", 3));
  EXPECT_EQ(reading.units, u"a");
  ASSERT_TRUE(reading.problem.has_value());
  EXPECT_NE(reading.problem->find("raw NUL byte at offset 1"), std::string::npos) << *reading.problem;
}

class FakeJvmBorrowing : public ::testing::Test {
 protected:
  FakeJvm jvm;
  JNIEnv* env = jvm.env();
  jstring path = jvm.str("/Applications/Mail.app");
  jstring other = jvm.str("other");
};

TEST_F(FakeJvmBorrowing, EachBorrowIsAFreshCopyCountedUntilGivenBack) {
  jboolean isCopy = JNI_FALSE;
  const char* first = env->GetStringUTFChars(path, &isCopy);
  const char* second = env->GetStringUTFChars(path, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(isCopy, JNI_TRUE);
  EXPECT_EQ(jvm.outstandingBorrows(), 2u);

  env->ReleaseStringUTFChars(path, second);
  EXPECT_EQ(jvm.outstandingBorrows(), 1u);
  env->ReleaseStringUTFChars(path, first);
  EXPECT_EQ(jvm.outstandingBorrows(), 0u);

  EXPECT_EQ(jvm.callNames(),
            (std::vector<std::string>{"GetStringUTFChars", "GetStringUTFChars",
                                      "ReleaseStringUTFChars", "ReleaseStringUTFChars"}));
  EXPECT_EQ(jvm.count(JniFunction::GetStringUTFChars), 2u);
  EXPECT_NE(jvm.calls()[0].arguments.find("/Applications/Mail.app"), std::string::npos)
      << jvm.calls()[0];
}

TEST_F(FakeJvmBorrowing, MisusedReleasesAreFailures) {
  const char* chars = env->GetStringUTFChars(path, nullptr);
  env->ReleaseStringUTFChars(path, chars);
  EXPECT_NONFATAL_FAILURE(env->ReleaseStringUTFChars(path, chars), "released twice");

  const char* borrowed = env->GetStringUTFChars(path, nullptr);
  EXPECT_NONFATAL_FAILURE(env->ReleaseStringUTFChars(other, borrowed),
                          "not from the string given back with it");

  char own[] = "/Applications/Mail.app";
  EXPECT_NONFATAL_FAILURE(env->ReleaseStringUTFChars(path, own),
                          "did not come from GetStringUTFChars");
  EXPECT_EQ(jvm.outstandingBorrows(), 0u);
}

TEST_F(FakeJvmBorrowing, BorrowingNullOrANonStringIsAFailure) {
  const char* chars = "untouched";
  EXPECT_NONFATAL_FAILURE(chars = env->GetStringUTFChars(nullptr, nullptr), "the string is null");
  EXPECT_EQ(chars, nullptr);
  auto array = reinterpret_cast<jstring>(jvm.strArray({"a"}));
  EXPECT_NONFATAL_FAILURE(env->GetStringUTFChars(array, nullptr),
                          "is a [Ljava/lang/String;, not a string");
  EXPECT_EQ(jvm.outstandingBorrows(), 0u);
}

TEST(FakeJvmLeaks, ABorrowNeverGivenBackFailsWhenTheFakeGoes) {
  EXPECT_NONFATAL_FAILURE(
      {
        FakeJvm jvm;
        jvm.env()->GetStringUTFChars(jvm.str("kept"), nullptr);
      },
      "1 string(s) borrowed with GetStringUTFChars and never given back");
}

// Each function that fails by returning NULL, called so that it would
// succeed; `failed` says whether it returned NULL.
struct Fallible {
  JniFunction function;
  std::function<bool(FakeJvm&)> failed;
};

TEST(FakeJvmFailureInjection, TheChosenCallFailsAsTheVmFails) {
  const Fallible cases[] = {
      {JniFunction::FindClass,
       [](FakeJvm& jvm) { return jvm.env()->FindClass("java/lang/String") == nullptr; }},
      {JniFunction::NewStringUTF,
       [](FakeJvm& jvm) { return jvm.env()->NewStringUTF("x") == nullptr; }},
      {JniFunction::GetStringUTFChars,
       [](FakeJvm& jvm) {
         jstring string = jvm.str("x");
         const char* chars = jvm.env()->GetStringUTFChars(string, nullptr);
         if (chars) {
           jvm.env()->ReleaseStringUTFChars(string, chars);
         }
         return chars == nullptr;
       }},
      {JniFunction::NewObjectArray,
       [](FakeJvm& jvm) {
         return jvm.env()->NewObjectArray(1, jvm.stringClass(), nullptr) == nullptr;
       }},
      {JniFunction::NewByteArray,
       [](FakeJvm& jvm) { return jvm.env()->NewByteArray(4) == nullptr; }},
  };
  for (const Fallible& c : cases) {
    SCOPED_TRACE(jniFunctionName(c.function));
    FakeJvm jvm;
    jvm.failCall(c.function, 2);
    EXPECT_FALSE(c.failed(jvm));
    EXPECT_EQ(jvm.pendingException(), std::nullopt);
    EXPECT_TRUE(c.failed(jvm));
    EXPECT_EQ(jvm.pendingException(), "java/lang/OutOfMemoryError");
    jvm.clearPendingException();
    EXPECT_FALSE(c.failed(jvm));

    jvm.failEveryCall(c.function);
    EXPECT_TRUE(c.failed(jvm));
    EXPECT_TRUE(c.failed(jvm));
  }
}

TEST(FakeJvmFailureInjection, CallsWhileAnExceptionIsPendingAreRecordedReleasesAside) {
  FakeJvm jvm;
  JNIEnv* env = jvm.env();
  jstring first = jvm.str("first");
  jstring second = jvm.str("second");
  jvm.failCall(JniFunction::GetStringUTFChars, 2);

  const char* chars = env->GetStringUTFChars(first, nullptr);
  EXPECT_EQ(env->GetStringUTFChars(second, nullptr), nullptr);
  env->ReleaseStringUTFChars(first, chars);  // allowed with an exception pending
  env->FindClass("java/lang/String");        // not allowed

  std::vector<JniCall> late = jvm.callsWhilePending();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].function, JniFunction::FindClass);
  EXPECT_EQ(jvm.outstandingBorrows(), 0u);

  EXPECT_NONFATAL_FAILURE(jvm.failCall(JniFunction::GetArrayLength, 1), "does not fail");
}

TEST(FakeJvmClasses, FindClassKnowsStringAndFailsOnOtherNames) {
  FakeJvm jvm;
  EXPECT_EQ(jvm.env()->FindClass("java/lang/String"), jvm.stringClass());
  EXPECT_EQ(jvm.pendingException(), std::nullopt);
  EXPECT_EQ(jvm.env()->FindClass("java.lang.String"), nullptr);
  EXPECT_EQ(jvm.pendingException(), "java/lang/NoClassDefFoundError");
}

class FakeJvmArrays : public ::testing::Test {
 protected:
  FakeJvm jvm;
  JNIEnv* env = jvm.env();
};

TEST_F(FakeJvmArrays, AStringArrayBuiltAsTheLibraryBuildsIt) {
  jclass stringClass = env->FindClass("java/lang/String");
  jobjectArray array = env->NewObjectArray(2, stringClass, nullptr);
  env->SetObjectArrayElement(array, 0, env->NewStringUTF("/Applications/Mail.app"));
  env->SetObjectArrayElement(array, 1, env->NewStringUTF("\xE4\xB8\xAD.app"));

  EXPECT_EQ(jvm.className(array), "[Ljava/lang/String;");
  EXPECT_EQ(jvm.utf8Elements(array),
            (std::vector<std::string>{"/Applications/Mail.app", "\xE4\xB8\xAD.app"}));
  EXPECT_EQ(env->GetArrayLength(array), 2);
  EXPECT_EQ(jvm.utf8(env->GetObjectArrayElement(array, 1)), "\xE4\xB8\xAD.app");
}

TEST_F(FakeJvmArrays, BadIndicesRegionsAndElementsAreFailures) {
  jobjectArray names = jvm.strArray({"en", "de"});
  jbyteArray bytes = env->NewByteArray(4);
  FakeJvm otherJvm;

  EXPECT_NONFATAL_FAILURE(env->SetObjectArrayElement(names, 2, jvm.str("fr")),
                          "index 2 out of range for length 2");
  EXPECT_NONFATAL_FAILURE(env->GetObjectArrayElement(names, -1), "index -1 out of range");
  EXPECT_NONFATAL_FAILURE(env->SetObjectArrayElement(names, 0, bytes),
                          "is a [B, not of the array's element class java/lang/String");
  EXPECT_NONFATAL_FAILURE(env->SetObjectArrayElement(names, 0, otherJvm.str("fr")),
                          "not a reference this FakeJvm handed out");
  env->SetObjectArrayElement(names, 1, nullptr);
  std::optional<std::vector<jobject>> elements = jvm.elements(names);
  ASSERT_TRUE(elements.has_value());
  EXPECT_EQ(jvm.utf8(elements->at(0)), "en");
  EXPECT_EQ(elements->at(1), nullptr);

  const jbyte data[] = {1, 2, 3};
  EXPECT_NONFATAL_FAILURE(env->SetByteArrayRegion(bytes, 2, 3, data),
                          "region [2, +3) out of range for length 4");
  env->SetByteArrayRegion(bytes, 1, 3, data);
  EXPECT_EQ(jvm.bytes(bytes), (std::vector<std::uint8_t>{0, 1, 2, 3}));
  EXPECT_NONFATAL_FAILURE(env->GetArrayLength(reinterpret_cast<jarray>(jvm.str("x"))), "not an array");
}

TEST(FakeJvmDeathTest, ASlotOutsideTheTenAbortsNamingItself) {
  FakeJvm jvm;
  JNIEnv* env = jvm.env();
  jstring string = jvm.str("x");
  // The first and last slots show that names and indices line up across the
  // table; the others are the kind of call a library slips into.
  EXPECT_DEATH(env->GetVersion(), "JNIEnv function GetVersion \\(slot 4\\)");
  EXPECT_DEATH(env->GetModule(nullptr), "JNIEnv function GetModule \\(slot 233\\)");
  EXPECT_DEATH(env->GetStringLength(string), "JNIEnv function GetStringLength ");
  EXPECT_DEATH(env->ExceptionCheck(), "JNIEnv function ExceptionCheck ");
  // The C++ wrapper of a variadic function goes through its V form; the C
  // form calls the variadic slot itself.
  EXPECT_DEATH(env->CallStaticVoidMethod(nullptr, nullptr, 1, 2), "CallStaticVoidMethodV ");
  EXPECT_DEATH(env->functions->CallStaticVoidMethod(env, nullptr, nullptr, 1, 2),
               "CallStaticVoidMethod ");
}

TEST(FakeJvmDeathTest, BytesGivenBackAreNoLongerTheString) {
  FakeJvm jvm;
  JNIEnv* env = jvm.env();
  jstring path = jvm.str("/Applications/Mail.app");
  const char* chars = env->GetStringUTFChars(path, nullptr);
  env->ReleaseStringUTFChars(path, chars);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_DEATH(std::fprintf(stderr, "%s\n", std::string(chars).c_str()), "use-after-poison");
#else
  EXPECT_NE(std::string(chars), "/Applications/Mail.app");
#endif
}

}  // namespace
}  // namespace vostrel::test
