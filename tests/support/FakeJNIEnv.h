// A stand-in for the Java VM's JNIEnv, for the library's C++ tests.
//
// FakeJvm answers the ten JNIEnv functions the library may use (FindClass,
// NewStringUTF, GetStringUTFChars, ReleaseStringUTFChars, GetArrayLength,
// NewObjectArray, GetObjectArrayElement, SetObjectArrayElement, NewByteArray,
// SetByteArrayRegion) from a small store of Java objects it owns, records
// every call, and reports misuse as a GoogleTest failure. Every other slot of
// the function table names itself on standard error and aborts, so a call
// outside the ten ends the test. Strings are held as UTF-16 and cross as the
// VM's modified UTF-8; NewStringUTF makes of bad bytes what OpenJDK 17 makes
// of them. Failures can be injected (NULL result and a pending exception, as
// the VM fails).
//
// Left out: local and global reference frames (every object lives until the
// FakeJvm is destroyed, and one object always has one handle), garbage
// collection, class loading beyond a table of names, array covariance,
// exceptions beyond a pending class name, and per-thread environments (one
// lock guards the whole fake; using one JNIEnv from two threads is not
// reported).
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::test {

// The ten JNIEnv functions the library may call.
enum class JniFunction {
  FindClass,
  NewStringUTF,
  GetStringUTFChars,
  ReleaseStringUTFChars,
  GetArrayLength,
  NewObjectArray,
  GetObjectArrayElement,
  SetObjectArrayElement,
  NewByteArray,
  SetByteArrayRegion,
};
inline constexpr std::size_t kJniFunctionCount = 10;

std::string_view jniFunctionName(JniFunction function);
std::ostream& operator<<(std::ostream& out, JniFunction function);

// One call the library made, in the order made.
struct JniCall {
  JniFunction function;
  std::string arguments;  // short form: string#2 "abc", String[3]#4, 0, ...
  std::string result;     // chars#1 "abc", null (java/lang/OutOfMemoryError pending), ...
  bool exceptionPending;  // an exception was pending when the call was made
};
std::ostream& operator<<(std::ostream& out, const JniCall& call);

// A NewStringUTF call whose bytes were not modified UTF-8.
struct BadUtf8 {
  std::string bytes;    // as passed, without the terminating NUL
  std::string problem;  // the first fault found, with its byte offset
};
std::ostream& operator<<(std::ostream& out, const BadUtf8& bad);

// Conversions between the VM's UTF-16 strings and byte forms.
//
// toModifiedUtf8: what GetStringUTFChars hands out: each UTF-16 unit on its
// own, U+0000 as C0 80, a surrogate (paired or not) as three bytes.
std::string toModifiedUtf8(std::u16string_view units);

// decodeModifiedUtf8: `units` is what the VM makes of the bytes up to the
// first NUL (it reads a C string); `problem` names the first fault a strict
// reading finds (a 4-byte sequence, a raw NUL, an overlong form, a stray or
// missing continuation byte, a byte that starts nothing), or is empty.
struct ModifiedUtf8Reading {
  std::u16string units;
  std::optional<std::string> problem;
};
ModifiedUtf8Reading decodeModifiedUtf8(std::string_view bytes);

// Standard UTF-8 both ways, strict: nullopt for malformed UTF-8, and for a
// UTF-16 string holding an unpaired surrogate (it has no standard form).
std::optional<std::u16string> utf16FromUtf8(std::string_view utf8);
std::optional<std::string> utf8FromUtf16(std::u16string_view units);

// One fake VM per test. Not copyable or movable: env() points into it.
class FakeJvm {
 public:
  FakeJvm();
  // Reports a test failure for each string borrowed and never given back.
  ~FakeJvm();
  FakeJvm(const FakeJvm&) = delete;
  FakeJvm& operator=(const FakeJvm&) = delete;

  JNIEnv* env();

  // Objects made by the test; they stay valid until the FakeJvm goes. None of
  // these is a JNI call: they do not enter the call log.
  jstring str(std::u16string units);
  jstring str(std::string utf8);  // standard UTF-8; malformed input is a test failure and gives null
  jobjectArray strArray(std::vector<std::string> utf8);
  jobjectArray objectArray(jclass elementClass, std::vector<jobject> elements);
  jbyteArray byteArray(std::vector<std::uint8_t> bytes);
  // The class of that name (slash form, "java/lang/String"), made and made
  // known to FindClass on first use. java/lang/String and java/lang/Object
  // are known from the start.
  jclass classNamed(std::string name);
  jclass stringClass();

  // Reading objects back; nullopt for null, a handle this FakeJvm did not
  // hand out, or an object of another kind.
  std::optional<std::u16string> javaString(jobject object) const;
  std::optional<std::string> utf8(jobject object) const;  // also nullopt without a standard form
  std::optional<std::vector<jobject>> elements(jobject array) const;
  // Every element a string with a standard UTF-8 form, else nullopt.
  std::optional<std::vector<std::string>> utf8Elements(jobject array) const;
  std::optional<std::vector<std::uint8_t>> bytes(jobject array) const;
  // "java/lang/String", "[Ljava/lang/String;", "[B", "java/lang/Class".
  std::optional<std::string> className(jobject object) const;

  // Strings borrowed with GetStringUTFChars and not yet given back.
  std::size_t outstandingBorrows() const;

  // Failure injection, for FindClass, NewStringUTF, GetStringUTFChars,
  // NewObjectArray and NewByteArray (others are a test failure): the chosen
  // call returns NULL and leaves java/lang/OutOfMemoryError pending. n counts
  // the calls of that function since the FakeJvm was made, from 1.
  void failCall(JniFunction function, std::size_t n);
  void failEveryCall(JniFunction function);

  // The pending exception's class, set by a failing call (an injected
  // failure, FindClass of an unknown name, a negative array length). The
  // library never clears it; a test may, to stand for the return to Java.
  std::optional<std::string> pendingException() const;
  void clearPendingException();
  // Calls made while an exception was pending, ReleaseStringUTFChars aside
  // (JNI allows giving back what was borrowed then).
  std::vector<JniCall> callsWhilePending() const;

  std::vector<BadUtf8> badUtf8Calls() const;

  // The call log.
  std::vector<JniCall> calls() const;
  std::vector<std::string> callNames() const;
  std::size_t count(JniFunction function) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vostrel::test
