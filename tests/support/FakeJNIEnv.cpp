// The fake JNIEnv behind FakeJvm (see FakeJNIEnv.h).
//
// The function table is a full JNINativeInterface_: the ten functions the
// library may use are real entries below; every other slot holds a
// trampoline, one per slot index, that prints the slot's name and aborts.
// The trampolines are stored into slots of other signatures and called
// through them; they read no argument and never return, which is what lets
// one `void()` shape stand in for every signature on the processors we build
// for. The slot list is checked against the JDK's jni.h at compile time.
// Java objects are nodes owned by the FakeJvm; a handle is the node's
// address, and every handle passed in is looked up before use, so a stray
// pointer is reported instead of followed. Left out: reference frames,
// array covariance, exceptions beyond a pending class name.
#include "FakeJNIEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <variant>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace vostrel::test {
namespace {

// Every slot of JNINativeInterface_ in table order, as OpenJDK 17's jni.h
// declares them.
#define VOSTREL_JNI_SLOTS(X) \
  X(reserved0) X(reserved1) X(reserved2) X(reserved3) X(GetVersion) \
  X(DefineClass) X(FindClass) X(FromReflectedMethod) X(FromReflectedField) \
  X(ToReflectedMethod) X(GetSuperclass) X(IsAssignableFrom) \
  X(ToReflectedField) X(Throw) X(ThrowNew) X(ExceptionOccurred) \
  X(ExceptionDescribe) X(ExceptionClear) X(FatalError) X(PushLocalFrame) \
  X(PopLocalFrame) X(NewGlobalRef) X(DeleteGlobalRef) X(DeleteLocalRef) \
  X(IsSameObject) X(NewLocalRef) X(EnsureLocalCapacity) X(AllocObject) \
  X(NewObject) X(NewObjectV) X(NewObjectA) X(GetObjectClass) \
  X(IsInstanceOf) X(GetMethodID) X(CallObjectMethod) X(CallObjectMethodV) \
  X(CallObjectMethodA) X(CallBooleanMethod) X(CallBooleanMethodV) \
  X(CallBooleanMethodA) X(CallByteMethod) X(CallByteMethodV) \
  X(CallByteMethodA) X(CallCharMethod) X(CallCharMethodV) \
  X(CallCharMethodA) X(CallShortMethod) X(CallShortMethodV) \
  X(CallShortMethodA) X(CallIntMethod) X(CallIntMethodV) X(CallIntMethodA) \
  X(CallLongMethod) X(CallLongMethodV) X(CallLongMethodA) \
  X(CallFloatMethod) X(CallFloatMethodV) X(CallFloatMethodA) \
  X(CallDoubleMethod) X(CallDoubleMethodV) X(CallDoubleMethodA) \
  X(CallVoidMethod) X(CallVoidMethodV) X(CallVoidMethodA) \
  X(CallNonvirtualObjectMethod) X(CallNonvirtualObjectMethodV) \
  X(CallNonvirtualObjectMethodA) X(CallNonvirtualBooleanMethod) \
  X(CallNonvirtualBooleanMethodV) X(CallNonvirtualBooleanMethodA) \
  X(CallNonvirtualByteMethod) X(CallNonvirtualByteMethodV) \
  X(CallNonvirtualByteMethodA) X(CallNonvirtualCharMethod) \
  X(CallNonvirtualCharMethodV) X(CallNonvirtualCharMethodA) \
  X(CallNonvirtualShortMethod) X(CallNonvirtualShortMethodV) \
  X(CallNonvirtualShortMethodA) X(CallNonvirtualIntMethod) \
  X(CallNonvirtualIntMethodV) X(CallNonvirtualIntMethodA) \
  X(CallNonvirtualLongMethod) X(CallNonvirtualLongMethodV) \
  X(CallNonvirtualLongMethodA) X(CallNonvirtualFloatMethod) \
  X(CallNonvirtualFloatMethodV) X(CallNonvirtualFloatMethodA) \
  X(CallNonvirtualDoubleMethod) X(CallNonvirtualDoubleMethodV) \
  X(CallNonvirtualDoubleMethodA) X(CallNonvirtualVoidMethod) \
  X(CallNonvirtualVoidMethodV) X(CallNonvirtualVoidMethodA) X(GetFieldID) \
  X(GetObjectField) X(GetBooleanField) X(GetByteField) X(GetCharField) \
  X(GetShortField) X(GetIntField) X(GetLongField) X(GetFloatField) \
  X(GetDoubleField) X(SetObjectField) X(SetBooleanField) X(SetByteField) \
  X(SetCharField) X(SetShortField) X(SetIntField) X(SetLongField) \
  X(SetFloatField) X(SetDoubleField) X(GetStaticMethodID) \
  X(CallStaticObjectMethod) X(CallStaticObjectMethodV) \
  X(CallStaticObjectMethodA) X(CallStaticBooleanMethod) \
  X(CallStaticBooleanMethodV) X(CallStaticBooleanMethodA) \
  X(CallStaticByteMethod) X(CallStaticByteMethodV) X(CallStaticByteMethodA) \
  X(CallStaticCharMethod) X(CallStaticCharMethodV) X(CallStaticCharMethodA) \
  X(CallStaticShortMethod) X(CallStaticShortMethodV) \
  X(CallStaticShortMethodA) X(CallStaticIntMethod) X(CallStaticIntMethodV) \
  X(CallStaticIntMethodA) X(CallStaticLongMethod) X(CallStaticLongMethodV) \
  X(CallStaticLongMethodA) X(CallStaticFloatMethod) \
  X(CallStaticFloatMethodV) X(CallStaticFloatMethodA) \
  X(CallStaticDoubleMethod) X(CallStaticDoubleMethodV) \
  X(CallStaticDoubleMethodA) X(CallStaticVoidMethod) \
  X(CallStaticVoidMethodV) X(CallStaticVoidMethodA) X(GetStaticFieldID) \
  X(GetStaticObjectField) X(GetStaticBooleanField) X(GetStaticByteField) \
  X(GetStaticCharField) X(GetStaticShortField) X(GetStaticIntField) \
  X(GetStaticLongField) X(GetStaticFloatField) X(GetStaticDoubleField) \
  X(SetStaticObjectField) X(SetStaticBooleanField) X(SetStaticByteField) \
  X(SetStaticCharField) X(SetStaticShortField) X(SetStaticIntField) \
  X(SetStaticLongField) X(SetStaticFloatField) X(SetStaticDoubleField) \
  X(NewString) X(GetStringLength) X(GetStringChars) X(ReleaseStringChars) \
  X(NewStringUTF) X(GetStringUTFLength) X(GetStringUTFChars) \
  X(ReleaseStringUTFChars) X(GetArrayLength) X(NewObjectArray) \
  X(GetObjectArrayElement) X(SetObjectArrayElement) X(NewBooleanArray) \
  X(NewByteArray) X(NewCharArray) X(NewShortArray) X(NewIntArray) \
  X(NewLongArray) X(NewFloatArray) X(NewDoubleArray) \
  X(GetBooleanArrayElements) X(GetByteArrayElements) \
  X(GetCharArrayElements) X(GetShortArrayElements) X(GetIntArrayElements) \
  X(GetLongArrayElements) X(GetFloatArrayElements) \
  X(GetDoubleArrayElements) X(ReleaseBooleanArrayElements) \
  X(ReleaseByteArrayElements) X(ReleaseCharArrayElements) \
  X(ReleaseShortArrayElements) X(ReleaseIntArrayElements) \
  X(ReleaseLongArrayElements) X(ReleaseFloatArrayElements) \
  X(ReleaseDoubleArrayElements) X(GetBooleanArrayRegion) \
  X(GetByteArrayRegion) X(GetCharArrayRegion) X(GetShortArrayRegion) \
  X(GetIntArrayRegion) X(GetLongArrayRegion) X(GetFloatArrayRegion) \
  X(GetDoubleArrayRegion) X(SetBooleanArrayRegion) X(SetByteArrayRegion) \
  X(SetCharArrayRegion) X(SetShortArrayRegion) X(SetIntArrayRegion) \
  X(SetLongArrayRegion) X(SetFloatArrayRegion) X(SetDoubleArrayRegion) \
  X(RegisterNatives) X(UnregisterNatives) X(MonitorEnter) X(MonitorExit) \
  X(GetJavaVM) X(GetStringRegion) X(GetStringUTFRegion) \
  X(GetPrimitiveArrayCritical) X(ReleasePrimitiveArrayCritical) \
  X(GetStringCritical) X(ReleaseStringCritical) X(NewWeakGlobalRef) \
  X(DeleteWeakGlobalRef) X(ExceptionCheck) X(NewDirectByteBuffer) \
  X(GetDirectBufferAddress) X(GetDirectBufferCapacity) X(GetObjectRefType) \
  X(GetModule)

// Each name's value is its place in the table, because the list is in table order: reserved0 is 0,
// GetVersion is 4 and FindClass is 6. kSlotCount comes last and so equals the number of slots.
enum SlotIndex : std::size_t {
#define VOSTREL_SLOT_INDEX(name) kSlot_##name,
  VOSTREL_JNI_SLOTS(VOSTREL_SLOT_INDEX)
#undef VOSTREL_SLOT_INDEX
  kSlotCount
};

// Made from the same list as the indices, so kSlotNames[kSlot_FindClass] is "FindClass" without a
// second list to keep in step.
constexpr const char* kSlotNames[] = {
#define VOSTREL_SLOT_NAME(name) #name,
    VOSTREL_JNI_SLOTS(VOSTREL_SLOT_NAME)
#undef VOSTREL_SLOT_NAME
};

// A jni.h with a slot more or less, or in another place, stops the build
// here rather than misnaming slots at run time.
static_assert(kSlotCount * sizeof(void*) == sizeof(JNINativeInterface_));
// Compares the place of each member with its index. With 8-byte pointers FindClass, index 6, must
// lie at offset 48; if it does not, the build stops with the member's name.
#define VOSTREL_SLOT_CHECK(name) \
  static_assert(offsetof(JNINativeInterface_, name) == kSlot_##name * sizeof(void*), #name);
VOSTREL_JNI_SLOTS(VOSTREL_SLOT_CHECK)
#undef VOSTREL_SLOT_CHECK

[[noreturn]] void forbiddenSlotCalled(std::size_t slot) {
  std::fprintf(stderr,
               "FakeJvm: the library called JNIEnv function %s (slot %zu), "
               "which is not one of the ten it may use\n",
               kSlotNames[slot], slot);
  // abort does not flush streams, so the message is pushed out first; it is the one trace of which
  // function was called.
  std::fflush(stderr);
  std::abort();
}

// One function for each slot number. The number is part of the type, so the trampoline knows its
// slot without reading an argument, whose layout it could not know.
template <std::size_t Slot>
[[noreturn]] void forbiddenSlot() {
  forbiddenSlotCalled(Slot);
}

using AnySlot = void (*)();

template <std::size_t... Slots>
constexpr std::array<AnySlot, sizeof...(Slots)> forbiddenSlots(std::index_sequence<Slots...>) {
  // The pack expands in order, so element n is the trampoline that reports slot n.
  return {{&forbiddenSlot<Slots>...}};
}

constexpr const char* kOutOfMemoryError = "java/lang/OutOfMemoryError";
constexpr const char* kNoClassDefFoundError = "java/lang/NoClassDefFoundError";
constexpr const char* kNegativeArraySizeException = "java/lang/NegativeArraySizeException";
constexpr const char* kArrayStoreException = "java/lang/ArrayStoreException";
constexpr const char* kStringClass = "java/lang/String";
constexpr const char* kObjectClass = "java/lang/Object";

// The value is used directly as an index into the counts, the injections and the names. The
// enumerators must therefore run from 0 without gaps and stay below kJniFunctionCount.
constexpr std::size_t indexOf(JniFunction function) {
  return static_cast<std::size_t>(function);
}

// These five are the functions whose fakes ask injectedFailure. A function added here needs that
// question in its fake as well, or the test's request would be accepted and do nothing.
bool canBeMadeToFail(JniFunction function) {
  switch (function) {
    case JniFunction::FindClass:
    case JniFunction::NewStringUTF:
    case JniFunction::GetStringUTFChars:
    case JniFunction::NewObjectArray:
    case JniFunction::NewByteArray:
      return true;
    default:
      return false;
  }
}

std::string hexByte(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

std::string codePointName(char32_t codePoint) {
  char text[16];
  // Pads to at least four digits, so 0x41 gives U+0041, while the largest code point, U+10FFFF,
  // still fits the buffer.
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(codePoint));
  return text;
}

// Bytes as a C string literal would show them: printable ASCII as is, the
// rest as \xNN.
std::string quoteBytes(std::string_view bytes, std::size_t limit = 64) {
  std::string out = "\"";
  // The limit counts bytes read, not characters written, so a text full of escapes can come out
  // about four times as long.
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    }
  }
  // The dots stand outside the closing quote, so a shortened text cannot be confused with one that
  // really ends in dots.
  out += bytes.size() > limit ? "\"..." : "\"";
  return out;
}

// The fake's UTF-8 and UTF-16 codecs here and under "Conversions" below are
// its own on purpose, written apart from the platform's (platform/Unicode.h)
// and the library's modified UTF-8: the fake is the oracle the library's
// conversions are tested against, so it must not share their code.
void appendUtf8(std::string& out, char32_t codePoint) {
  // The size is chosen by value alone. An unpaired surrogate would be written as three bytes
  // without complaint, so both callers sort those out first.
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    // U+1F600, for example: the top bits are 0 and give F0, then 0x1F gives 9F, 0x18 gives 98 and
    // 0 gives 80.
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A Java string for a failure message: readable characters as UTF-8,
// controls and unpaired surrogates as \uXXXX.
std::string quoteUnits(std::u16string_view units, std::size_t limit = 48) {
  std::string out = "\"";
  for (std::size_t i = 0; i < units.size() && i < limit; ++i) {
    char32_t unit = units[i];
    // A pair is shown as the one character it stands for: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600. The second half is looked for up to the end of the text, not up to the
    // limit, so a pair is not split at the cut.
    if (isHighSurrogate(unit) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit == '"' || unit == '\\') {
      out += '\\';
      out += static_cast<char>(unit);
    } else if (unit < 0x20 || (unit >= 0x7F && unit < 0xA0) || isHighSurrogate(unit) ||
               isLowSurrogate(unit)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(unit));
      out += escape;
    } else {
      appendUtf8(out, unit);
    }
  }
  out += units.size() > limit ? "\"..." : "\"";
  return out;
}

// The first fault a strict reading of modified UTF-8 finds, or nothing.
std::optional<std::string> firstModifiedUtf8Problem(std::string_view bytes) {
  auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // The bounds test comes first, so a sequence cut off by the end of the text counts as truncated
  // and is not read past.
  auto continues = [&](std::size_t i) {
    return i < bytes.size() && (byteAt(i) & 0xC0) == 0x80;
  };
  // The header does not advance: each accepted sequence moves on by its own length, and everything
  // else returns.
  for (std::size_t i = 0; i < bytes.size();) {
    unsigned char lead = byteAt(i);
    std::string where = " at offset " + std::to_string(i);
    // A C string ends before its NUL, so this applies to a view that was given with a longer
    // length.
    if (lead == 0) {
      return "raw NUL byte" + where + " (U+0000 is C0 80)";
    }
    if (lead < 0x80) {
      i += 1;
      continue;
    }
    if (lead < 0xC0) {
      return "stray continuation byte " + hexByte(lead) + where;
    }
    if (lead < 0xE0) {
      if (!continues(i + 1)) {
        return "truncated 2-byte sequence" + where;
      }
      char32_t value = ((lead & 0x1F) << 6) | (byteAt(i + 1) & 0x3F);
      // The one exception is C0 80, which gives 0 and is the proper form of U+0000. C1 81 gives
      // 0x41, a letter that fits in one byte, and is refused.
      if (value < 0x80 && value != 0) {
        return "overlong 2-byte form of " + codePointName(value) + where;
      }
      i += 2;
      continue;
    }
    if (lead < 0xF0) {
      if (!continues(i + 1) || !continues(i + 2)) {
        return "truncated 3-byte sequence" + where;
      }
      char32_t value =
          ((lead & 0x0F) << 12) | ((byteAt(i + 1) & 0x3F) << 6) | (byteAt(i + 2) & 0x3F);
      // Values from D800 to DFFF are let through here. Modified UTF-8 writes each half of a
      // surrogate pair as a three-byte sequence of its own, so they are no fault.
      if (value < 0x800) {
        return "overlong 3-byte form of " + codePointName(value) + where;
      }
      i += 3;
      continue;
    }
    // A complete four-byte sequence gets a message of its own, as F0 9F 98 80 would for U+1F600.
    // Incomplete ones and leads from F5 up go to the general message below.
    if (lead < 0xF5 && continues(i + 1) && continues(i + 2) && continues(i + 3)) {
      char32_t value = ((lead & 0x07) << 18) | ((byteAt(i + 1) & 0x3F) << 12) |
                       ((byteAt(i + 2) & 0x3F) << 6) | (byteAt(i + 3) & 0x3F);
      // F4 90 80 80 has the right shape but gives 0x110000, beyond the last code point, so it too
      // is reported as starting no sequence.
      if (value >= 0x10000 && value <= 0x10FFFF) {
        return "4-byte standard UTF-8 sequence for " + codePointName(value) + where +
               " (the VM takes it as two 3-byte surrogates)";
      }
    }
    return "byte " + hexByte(lead) + where + " starts no sequence";
  }
  return std::nullopt;
}

// Java objects held by the fake.
struct JavaString {
  std::u16string units;
};
// The class is kept by name, which is enough for the type checks. The elements are plain handles
// and own nothing; the nodes they name stay in the FakeJvm's table until it goes.
struct ObjectArray {
  std::string elementClass;
  std::vector<jobject> elements;
};
struct ByteArray {
  std::vector<jbyte> bytes;
};
struct JavaClass {
  std::string name;
};
// The id is a small running number for messages. Addresses differ from run to run, while the id
// stays the same as long as the calls do.
struct JavaObject {
  std::size_t id;
  std::variant<JavaString, ObjectArray, ByteArray, JavaClass> value;
};

// One GetStringUTFChars result. Its bytes are kept until the FakeJvm goes,
// so an address is never handed out twice and a second release is known
// for what it is.
struct Borrow {
  // Numbered apart from the objects, in order of borrowing, and shown as chars#1, chars#2 and so
  // on.
  std::size_t id;
  jstring string;
  std::unique_ptr<char[]> bytes;
  std::size_t size;  // without the NUL
  bool released = false;
};

// Which calls of one function are to fail. The set holds call numbers counted from 1, and the flag
// overrides it.
struct Injection {
  bool every = false;
  std::set<std::size_t> calls;
};

// What the library reads after giving the bytes back is no longer the
// string: the bytes are overwritten, and under AddressSanitizer any read of
// them is reported.
void poison(Borrow& borrow) {
  // The overwrite has to come before the region is marked, or the sanitizer would report this
  // write itself. It leaves the final NUL in place, so without the sanitizer a late reader still
  // finds an end.
  std::memset(borrow.bytes.get(), 0xDD, borrow.size);
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(borrow.bytes.get(), borrow.size + 1);
#endif
}

void unpoison(Borrow& borrow) {
#if defined(__SANITIZE_ADDRESS__)
  // Covers the same range as the marking above, terminator included. The destructor calls this
  // before the buffers are freed, so that no mark outlives its buffer.
  ASAN_UNPOISON_MEMORY_REGION(borrow.bytes.get(), borrow.size + 1);
#else
  (void)borrow;
#endif
}

}  // namespace

// The JNIEnv handed to the library is the first member of this block, so the
// functions find their FakeJvm from the pointer they are given.
struct EnvBlock {
  // Must stay the first member: stateOf turns the address of this field back into the address of
  // the block.
  JNIEnv env;
  FakeJvm::State* state;
};

// All that one FakeJvm knows. The methods in here take no lock; the JNI functions and the public
// methods hold the mutex when they call them. The mutex is not recursive, so code that holds it
// must not call a public method that locks.
struct FakeJvm::State {
  EnvBlock block{};
  mutable std::mutex mutex;
  // Keyed by the node's address, which is also the handle. The nodes are allocated one by one, so
  // a growing table does not move them and handles stay valid.
  std::unordered_map<const void*, std::unique_ptr<JavaObject>> objects;
  // The transparent comparison lets a lookup use a string_view without building a string.
  std::map<std::string, jclass, std::less<>> classes;
  // Shared by objects of all kinds. The constructor makes two classes first, so the first object a
  // test creates is #3.
  std::size_t nextObjectId = 1;
  // Entries are marked as released but not erased, which is how a second release can be told from
  // a stray pointer.
  std::unordered_map<const char*, Borrow> borrows;
  std::size_t nextBorrowId = 1;
  // The class name of the pending exception. There is room for one, so a later failure replaces an
  // earlier one; it stays until the test clears it.
  std::optional<std::string> pending;
  std::array<Injection, kJniFunctionCount> injections{};
  std::array<std::size_t, kJniFunctionCount> counts{};
  // Calls are appended and not removed, so the index that begin returns keeps naming the same
  // call.
  std::vector<JniCall> log;
  std::vector<BadUtf8> badUtf8;

  // Objects.

  template <typename Handle, typename Value>
  Handle add(Value value) {
    auto object = std::make_unique<JavaObject>(JavaObject{nextObjectId++, std::move(value)});
    // The address is taken before the pointer is moved into the table; the move does not change
    // where the node lies.
    const void* key = object.get();
    objects.emplace(key, std::move(object));
    // The handle has a JNI type in name only. Nothing may follow it as such; it is turned back
    // into a node by lookup.
    return reinterpret_cast<Handle>(const_cast<void*>(key));
  }

  JavaObject* find(const void* handle) const {
    // The handle serves as a key and is not followed, so null and stray pointers give a null
    // result.
    auto found = objects.find(handle);
    return found == objects.end() ? nullptr : found->second.get();
  }

  template <typename T>
  T* get(const void* handle) const {
    JavaObject* object = find(handle);
    // Null both for an unknown handle and for an object of another kind. Callers make this one
    // test and leave it to wrongObject to say which it was.
    return object ? std::get_if<T>(&object->value) : nullptr;
  }

  jclass classFor(std::string_view name) {
    // A name gets one class object, so asking twice gives the same handle. Unlike fakeFindClass,
    // this makes a class that is not there yet.
    auto found = classes.find(name);
    if (found != classes.end()) {
      return found->second;
    }
    jclass made = add<jclass>(JavaClass{std::string(name)});
    classes.emplace(std::string(name), made);
    return made;
  }

  static std::string runtimeClass(const JavaObject& object) {
    if (std::holds_alternative<JavaString>(object.value)) {
      return kStringClass;
    }
    if (auto* array = std::get_if<ObjectArray>(&object.value)) {
      // Array classes are named as the VM names them: elements of java/lang/String give
      // [Ljava/lang/String; while elements that are arrays themselves take just a further bracket,
      // so [B gives [[B.
      return array->elementClass.starts_with('[') ? "[" + array->elementClass
                                                  : "[L" + array->elementClass + ";";
    }
    if (std::holds_alternative<ByteArray>(object.value)) {
      return "[B";
    }
    return "java/lang/Class";
  }

  static bool isInstance(const JavaObject& object, std::string_view className) {
    // Object accepts everything and any other class needs the exact name. No inheritance between
    // other classes is known here.
    return className == kObjectClass || runtimeClass(object) == className;
  }

  std::string describe(const void* handle) const {
    if (!handle) {
      return "null";
    }
    JavaObject* object = find(handle);
    if (!object) {
      std::ostringstream out;
      out << "unknown reference " << handle;
      return out.str();
    }
    std::string id = "#" + std::to_string(object->id);
    if (auto* string = std::get_if<JavaString>(&object->value)) {
      return "string" + id + " " + quoteUnits(string->units);
    }
    if (auto* array = std::get_if<ObjectArray>(&object->value)) {
      std::string_view element = array->elementClass;
      // Shortens java/lang/String to String, so an array of three reads String[3]#5. A name
      // without a slash stays whole, because the failed search plus one wraps round to 0.
      element = element.substr(element.rfind('/') + 1);
      return std::string(element) + "[" + std::to_string(array->elements.size()) + "]" + id;
    }
    if (auto* array = std::get_if<ByteArray>(&object->value)) {
      return "byte[" + std::to_string(array->bytes.size()) + "]" + id;
    }
    return "class" + id + " " + std::get<JavaClass>(object->value).name;
  }

  std::string describeChars(const char* chars) const {
    if (!chars) {
      return "NULL";
    }
    // Released bytes are still found, so a message about a second release can name them by number.
    auto found = borrows.find(chars);
    if (found == borrows.end()) {
      std::ostringstream out;
      out << "unknown chars " << static_cast<const void*>(chars);
      return out.str();
    }
    return "chars#" + std::to_string(found->second.id);
  }

  // Calls.

  std::size_t begin(JniFunction function, std::string arguments) {
    ++counts[indexOf(function)];
    // Whether an exception is pending is noted on entry, before this call can raise one of its
    // own. The result stays empty until the call sets it, and for the functions that return
    // nothing it remains so.
    log.push_back(JniCall{function, std::move(arguments), "", pending.has_value()});
    return log.size() - 1;
  }

  // The count already includes the call itself, so a function's first call is number 1. This holds
  // for the newest call alone, which is enough because the lock is held from begin until the
  // function returns.
  std::size_t callNumber(std::size_t call) const { return counts[indexOf(log[call].function)]; }

  bool injectedFailure(std::size_t call) const {
    const Injection& injection = injections[indexOf(log[call].function)];
    return injection.every || injection.calls.contains(callNumber(call));
  }

  void result(std::size_t call, std::string text) { log[call].result = std::move(text); }

  // Fails the call as the VM does: NULL back, an exception pending.
  std::nullptr_t raise(std::size_t call, const char* exceptionClass) {
    // Returning nullptr_t lets each fake write one return statement for this, whatever handle or
    // pointer type it gives back.
    pending = exceptionClass;
    result(call, std::string("null (") + exceptionClass + " pending)");
    return nullptr;
  }

  void fault(std::size_t call, const std::string& what) const {
    const JniCall& made = log[call];
    // The failure is recorded without ending the test, and control comes back to the fake. Each
    // fake therefore has to choose a result after reporting.
    ADD_FAILURE() << "FakeJvm: " << jniFunctionName(made.function) << "(" << made.arguments
                  << "): " << what;
  }

  std::string kindOf(const void* handle) const {
    JavaObject* object = find(handle);
    return object ? runtimeClass(*object) : "nothing";
  }

  // Why `handle` will not do as `role`, which wants `wanted`.
  std::string wrongObject(const void* handle, std::string_view role,
                          std::string_view wanted) const {
    std::string text(role);
    // The three answers go from null over unknown to the wrong kind, since the last one may name
    // the class only after the handle was found.
    if (!handle) {
      return text + " is null";
    }
    if (!find(handle)) {
      return text + " is not a reference this FakeJvm handed out";
    }
    return text + " is a " + kindOf(handle) + ", not " + std::string(wanted);
  }
};

namespace {

// Valid for the env inside a State alone, where the field is the start of its EnvBlock.
FakeJvm::State& stateOf(JNIEnv* env) { return *reinterpret_cast<EnvBlock*>(env)->state; }

// The pattern the other fakes follow: lock, enter the call in the log, report misuse, apply a
// requested failure, do the work, note the result. The entry comes first so that calls which fail
// are in the log too.
jclass fakeFindClass(JNIEnv* env, const char* name) {
  auto& s = stateOf(env);
  std::lock_guard lock(s.mutex);
  auto call = s.begin(JniFunction::FindClass, name ? quoteBytes(name) : "NULL");
  if (!name) {
    s.fault(call, "the class name is a null pointer");
    s.result(call, "null");
    return nullptr;
  }
  // Asked before the lookup, so a call chosen to fail gives OutOfMemoryError even for a name that
  // is not known.
  if (s.injectedFailure(call)) {
    return s.raise(call, kOutOfMemoryError);
  }
  auto found = s.classes.find(std::string_view(name));
  // Known are String, Object and what the test has named through classNamed. Another name fails as
  // a missing class would, which lets a test provoke that without an injection.
  if (found == s.classes.end()) {
    return s.raise(call, kNoClassDefFoundError);
  }
  s.result(call, s.describe(found->second));
  return found->second;
}

jstring fakeNewStringUTF(JNIEnv* env, const char* bytes) {
  auto& s = stateOf(env);
  std::lock_guard lock(s.mutex);
  auto call = s.begin(JniFunction::NewStringUTF, bytes ? quoteBytes(bytes) : "NULL");
  if (!bytes) {
    s.fault(call, "the bytes are a null pointer");
    s.result(call, "null");
    return nullptr;
  }
  ModifiedUtf8Reading reading = decodeModifiedUtf8(bytes);
  if (reading.problem) {
    // Bad bytes fail the test and are kept in full, since the log shortens long texts. The call
    // still goes on and makes the string the VM would, so the library can be watched further.
    s.badUtf8.push_back(BadUtf8{bytes, *reading.problem});
    s.fault(call, "not modified UTF-8: " + *reading.problem);
  }
  // Comes after the check of the bytes, so bad text is reported even by a call that is meant to
  // fail.
  if (s.injectedFailure(call)) {
    return s.raise(call, kOutOfMemoryError);
  }
  auto made = s.add<jstring>(JavaString{std::move(reading.units)});
  s.result(call, s.describe(made));
  return made;
}

const char* fakeGetStringUTFChars(JNIEnv* env, jstring string, jboolean* isCopy) {
  auto& s = stateOf(env);
  std::lock_guard lock(s.mutex);
  auto call = s.begin(JniFunction::GetStringUTFChars, s.describe(string));
  auto* java = s.get<JavaString>(string);
  if (!java) {
    s.fault(call, s.wrongObject(string, "the string", "a string"));
    s.result(call, "null");
    return nullptr;
  }
  if (s.injectedFailure(call)) {
    return s.raise(call, kOutOfMemoryError);
  }
  std::string bytes = toModifiedUtf8(java->units);
  // A buffer of its own for each borrow, even for the same string, so that giving one back does
  // not spoil another. The extra byte is for the terminator.
  auto copy = std::make_unique<char[]>(bytes.size() + 1);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  copy[bytes.size()] = '\0';
  // Taken before the buffer moves into the table below. It serves as both the key and the result,
  // and moving the owner leaves the address as it is.
  const char* chars = copy.get();
  std::size_t id = s.nextBorrowId++;
  s.borrows.emplace(chars, Borrow{id, string, std::move(copy), bytes.size()});
  // The caller may pass null if it does not want to know.
  if (isCopy) {
    *isCopy = JNI_TRUE;
  }
  s.result(call, "chars#" + std::to_string(id) + " " + quoteBytes(bytes));
  return chars;
}

void fakeReleaseStringUTFChars(JNIEnv* env, jstring string, const char* chars) {
  auto& s = stateOf(env);
  std::lock_guard lock(s.mutex);
  auto call = s.begin(JniFunction::ReleaseStringUTFChars,
                      s.describe(string) + ", " + s.describeChars(chars));
  auto found = s.borrows.find(chars);
  // A null pointer ends here as well, as no borrow has that key.
  if (found == s.borrows.end()) {
    s.fault(call, "these bytes did not come from GetStringUTFChars");
    return;
  }
  Borrow& borrow = found->second;
  std::string name = "chars#" + std::to_string(borrow.id);
  if (borrow.released) {
    s.fault(call, name + " was already given back: released twice");
    return;
  }
  // Marked and overwritten before the string is compared. Bytes given back with the wrong string
  // are thus reported for that alone and not again as never given back.
  borrow.released = true;
  poison(borrow);
  if (borrow.string != string) {
    s.fault(call, name + " was borrowed from " + s.describe(borrow.string) +
                      ", not from the string given back with it");
  }
}

jsize fakeGetArrayLength(JNIEnv* env, jarray array) {
  auto& s = stateOf(env);
  std::lock_guard lock(s.mutex);
  auto call = s.begin(JniFunction::GetArrayLength, s.describe(array));
  std::size_t length = 0;
  // Both kinds of array have a length. A handle to something else is reported and answered with 0,
  // so a loop over it does not run.
  if (auto* objects = s.get<ObjectArray>(array)) {
    length = objects->elements.size();
  } else if (auto* bytes = s.get<ByteArray>(array)) {
    length = bytes->bytes.size();
  } else {
    s.fault(call, s.wrongObject(array, "the array", "an array"));
  }
  s.result(call, std::to_string(length));
  return static_cast<jsize>(length);
}

jobjectArray fakeNewObjectArray(JNIEnv* env, jsize length, jclass elementClass, jobject initial) {
  auto& s = stateOf(env);
  std::lock_guard lock(s.mutex);
  auto call = s.begin(JniFunction::NewObjectArray, std::to_string(length) + ", " +
                                                       s.describe(elementClass) + ", " +
                                                       s.describe(initial));
  auto* klass = s.get<JavaClass>(elementClass);
  if (!klass) {
    s.fault(call, s.wrongObject(elementClass, "the element class", "a class"));
    s.result(call, "null");
    return nullptr;
  }
  if (initial) {
    JavaObject* object = s.find(initial);
    if (!object) {
      s.fault(call, s.wrongObject(initial, "the initial element", "an object"));
      s.result(call, "null");
      return nullptr;
    }
    // An initial element of the wrong class is both a test failure and an ArrayStoreException,
    // because the library must not ask for it and the VM would refuse it.
    if (!FakeJvm::State::isInstance(*object, klass->name)) {
      s.fault(call, "the initial element is a " + s.kindOf(initial) + ", not a " + klass->name);
      return s.raise(call, kArrayStoreException);
    }
  }
  if (length < 0) {
    s.fault(call, "negative length");
    return s.raise(call, kNegativeArraySizeException);
  }
  // Last of the checks, so wrong arguments are reported even when the call was chosen to fail.
  if (s.injectedFailure(call)) {
    return s.raise(call, kOutOfMemoryError);
  }
  auto made = s.add<jobjectArray>(
      ObjectArray{klass->name, std::vector<jobject>(static_cast<std::size_t>(length), initial)});
  // A length of 0 is valid and gives an empty array. Otherwise each place starts with the initial
  // element, which may be null.
  s.result(call, s.describe(made));
  return made;
}

jobject fakeGetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index) {
  auto& s = stateOf(env);
  std::lock_guard lock(s.mutex);
  auto call = s.begin(JniFunction::GetObjectArrayElement,
                      s.describe(array) + ", " + std::to_string(index));
  auto* objects = s.get<ObjectArray>(array);
  if (!objects) {
    s.fault(call, s.wrongObject(array, "the array", "an object array"));
    s.result(call, "null");
    return nullptr;
  }
  // The negative case is tested first; converted to the unsigned size, -1 would become a huge
  // number.
  if (index < 0 || static_cast<std::size_t>(index) >= objects->elements.size()) {
    s.fault(call, "index " + std::to_string(index) + " out of range for length " +
                      std::to_string(objects->elements.size()));
    s.result(call, "null");
    return nullptr;
  }
  jobject element = objects->elements[static_cast<std::size_t>(index)];
  s.result(call, s.describe(element));
  return element;
}

void fakeSetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index, jobject value) {
  auto& s = stateOf(env);
  std::lock_guard lock(s.mutex);
  auto call = s.begin(JniFunction::SetObjectArrayElement,
                      s.describe(array) + ", " + std::to_string(index) + ", " + s.describe(value));
  auto* objects = s.get<ObjectArray>(array);
  if (!objects) {
    s.fault(call, s.wrongObject(array, "the array", "an object array"));
    return;
  }
  if (index < 0 || static_cast<std::size_t>(index) >= objects->elements.size()) {
    s.fault(call, "index " + std::to_string(index) + " out of range for length " +
                      std::to_string(objects->elements.size()));
    return;
  }
  // Null may be stored in an array of any class and skips both checks.
  if (value) {
    JavaObject* object = s.find(value);
    if (!object) {
      s.fault(call, s.wrongObject(value, "the element", "an object"));
      return;
    }
    if (!FakeJvm::State::isInstance(*object, objects->elementClass)) {
      s.fault(call, "the element is a " + s.kindOf(value) + ", not of the array's element class " +
                        objects->elementClass);
      return;
    }
  }
  objects->elements[static_cast<std::size_t>(index)] = value;
}

jbyteArray fakeNewByteArray(JNIEnv* env, jsize length) {
  auto& s = stateOf(env);
  std::lock_guard lock(s.mutex);
  auto call = s.begin(JniFunction::NewByteArray, std::to_string(length));
  if (length < 0) {
    s.fault(call, "negative length");
    return s.raise(call, kNegativeArraySizeException);
  }
  if (s.injectedFailure(call)) {
    return s.raise(call, kOutOfMemoryError);
  }
  // The new bytes start as zero, as in a Java array.
  auto made = s.add<jbyteArray>(ByteArray{std::vector<jbyte>(static_cast<std::size_t>(length))});
  s.result(call, s.describe(made));
  return made;
}

void fakeSetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length,
                            const jbyte* bytes) {
  auto& s = stateOf(env);
  std::lock_guard lock(s.mutex);
  auto call = s.begin(JniFunction::SetByteArrayRegion,
                      s.describe(array) + ", " + std::to_string(start) + ", " +
                          std::to_string(length) + (bytes ? ", bytes" : ", NULL"));
  auto* target = s.get<ByteArray>(array);
  if (!target) {
    s.fault(call, s.wrongObject(array, "the array", "a byte array"));
    return;
  }
  auto size = static_cast<long long>(target->bytes.size());
  // Added up as long long: a start of 2147483647 with a length of 1 would overflow a 32-bit sum
  // and might pass the test. A start equal to the size is accepted when the length is 0.
  if (start < 0 || length < 0 || static_cast<long long>(start) + length > size) {
    s.fault(call, "region [" + std::to_string(start) + ", +" + std::to_string(length) +
                      ") out of range for length " + std::to_string(size));
    return;
  }
  // An empty copy needs no source, so null is a fault just when there is something to read.
  if (length > 0 && !bytes) {
    s.fault(call, "the source bytes are a null pointer");
    return;
  }
  std::copy_n(bytes, length, target->bytes.begin() + start);
}

const JNINativeInterface_& functionTable() {
  // Built on first use and shared by all FakeJvms. It holds function addresses and no state; which
  // FakeJvm is meant comes from the env pointer of each call.
  static const JNINativeInterface_ table = [] {
    JNINativeInterface_ made;
    auto slots = forbiddenSlots(std::make_index_sequence<kSlotCount>());
    static_assert(sizeof slots == sizeof made);
    // The trampolines fill the whole table first and the real functions then replace ten of them.
    // The other way round the copy would wipe those out.
    std::memcpy(static_cast<void*>(&made), slots.data(), sizeof made);
    made.FindClass = &fakeFindClass;
    made.NewStringUTF = &fakeNewStringUTF;
    made.GetStringUTFChars = &fakeGetStringUTFChars;
    made.ReleaseStringUTFChars = &fakeReleaseStringUTFChars;
    made.GetArrayLength = &fakeGetArrayLength;
    made.NewObjectArray = &fakeNewObjectArray;
    made.GetObjectArrayElement = &fakeGetObjectArrayElement;
    made.SetObjectArrayElement = &fakeSetObjectArrayElement;
    made.NewByteArray = &fakeNewByteArray;
    made.SetByteArrayRegion = &fakeSetByteArrayRegion;
    return made;
  }();
  return table;
}

}  // namespace

// Names and printing.

std::string_view jniFunctionName(JniFunction function) {
  // The order must be that of JniFunction's enumerators, since the value is the index. A value
  // outside the ten makes at() throw instead of reading beyond the names.
  static constexpr std::array<std::string_view, kJniFunctionCount> names = {
      "FindClass",      "NewStringUTF",          "GetStringUTFChars",     "ReleaseStringUTFChars",
      "GetArrayLength", "NewObjectArray",        "GetObjectArrayElement", "SetObjectArrayElement",
      "NewByteArray",   "SetByteArrayRegion",
  };
  return names.at(indexOf(function));
}

std::ostream& operator<<(std::ostream& out, JniFunction function) {
  return out << jniFunctionName(function);
}

std::ostream& operator<<(std::ostream& out, const JniCall& call) {
  out << call.function << "(" << call.arguments << ")";
  // Functions that return nothing leave the result empty, and so they print without an arrow.
  if (!call.result.empty()) {
    out << " -> " << call.result;
  }
  // Tells of an exception that was pending when the call was made. One that the call itself raised
  // shows in the result instead.
  if (call.exceptionPending) {
    out << " [exception pending]";
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const BadUtf8& bad) {
  return out << quoteBytes(bad.bytes) << ": " << bad.problem;
}

// Conversions.

std::string toModifiedUtf8(std::u16string_view units) {
  std::string out;
  // A lower bound, as a unit takes at least one byte and at most three.
  out.reserve(units.size());
  for (char16_t unit : units) {
    // Zero is kept out of the one-byte form and falls to the two-byte one, giving C0 80. The
    // result therefore has no NUL inside and can be handed out as a C string.
    if (unit != 0 && unit < 0x80) {
      out += static_cast<char>(unit);
    } else if (unit < 0x800) {
      out += static_cast<char>(0xC0 | (unit >> 6));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      // Surrogates are not joined; each half is written by itself. D83D DE00 becomes ED A0 BD ED
      // B8 80, six bytes where standard UTF-8 has four.
      out += static_cast<char>(0xE0 | (unit >> 12));
      out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return out;
}

ModifiedUtf8Reading decodeModifiedUtf8(std::string_view bytes) {
  ModifiedUtf8Reading reading;
  // The verdict and the decoding are separate: bytes with a fault still give units, and the caller
  // gets both.
  reading.problem = firstModifiedUtf8Problem(bytes);

  // What OpenJDK 17 makes of the bytes (measured): it reads a C string, takes
  // the count of bytes that are not continuation bytes (10xxxxxx) as the
  // length, then decodes that many units; a byte that starts no complete 1-,
  // 2- or 3-byte form becomes the unit of the same value and decoding goes on
  // at the next byte. So F0 9F 98 80 makes the one unit U+00F0, and "a\x80z"
  // makes "a\u0080".
  std::string_view text = bytes.substr(0, bytes.find('\0'));
  // Beyond the end this gives 0, which is not a continuation byte, so an incomplete sequence at
  // the end is recognised without reading outside the text.
  auto byteAt = [&](std::size_t i) -> unsigned char {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  auto continues = [&](std::size_t i) { return (byteAt(i) & 0xC0) == 0x80; };
  auto length = static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char byte) { return (byte & 0xC0) != 0x80; }));
  reading.units.reserve(length);
  // Runs until the counted number of units is there, not until the bytes are used up. A unit takes
  // at most one byte that is not a continuation byte, so the count is reached by the end of the
  // text at the latest; stray continuation bytes make it come earlier.
  for (std::size_t i = 0; reading.units.size() < length;) {
    unsigned char lead = byteAt(i);
    // The upper half of the byte picks the form: 0 to 7 for one byte, C and D for two, E for
    // three. The rest, 8 to B and F, starts nothing.
    switch (lead >> 4) {
      case 0x0: case 0x1: case 0x2: case 0x3: case 0x4: case 0x5: case 0x6: case 0x7:
        reading.units += static_cast<char16_t>(lead);
        i += 1;
        continue;
      case 0xC: case 0xD:
        // If the next byte does not continue the sequence, the lead alone becomes a unit: C3 41
        // gives U+00C3 and then A.
        if (continues(i + 1)) {
          reading.units += static_cast<char16_t>(((lead & 0x1F) << 6) | (byteAt(i + 1) & 0x3F));
          i += 2;
          continue;
        }
        break;
      case 0xE:
        if (continues(i + 1) && continues(i + 2)) {
          reading.units += static_cast<char16_t>(((lead & 0x0F) << 12) |
                                                 ((byteAt(i + 1) & 0x3F) << 6) |
                                                 (byteAt(i + 2) & 0x3F));
          i += 3;
          continue;
        }
        break;
      default:
        break;
    }
    reading.units += static_cast<char16_t>(lead);
    i += 1;
  }
  return reading;
}

// Reads strict standard UTF-8 for the texts that tests pass in. One bad sequence refuses the whole
// text, and an empty text gives an empty result.
std::optional<std::u16string> utf16FromUtf8(std::string_view utf8) {
  std::u16string out;
  auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
  auto continues = [&](std::size_t i) { return i < utf8.size() && (byteAt(i) & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char lead = byteAt(i);
    char32_t value;
    std::size_t size;
    if (lead < 0x80) {
      value = lead;
      size = 1;
    } else if (lead >= 0xC2 && lead < 0xE0 && continues(i + 1)) {
      value = ((lead & 0x1F) << 6) | (byteAt(i + 1) & 0x3F);
      size = 2;
    } else if (lead >= 0xE0 && lead < 0xF0 && continues(i + 1) && continues(i + 2)) {
      value = ((lead & 0x0F) << 12) | ((byteAt(i + 1) & 0x3F) << 6) | (byteAt(i + 2) & 0x3F);
      size = 3;
      // Refuses longer forms than needed, such as E0 80 80, and surrogates such as ED A0 80, which
      // standard UTF-8 does not allow.
      if (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
      }
    } else if (lead >= 0xF0 && lead < 0xF5 && continues(i + 1) && continues(i + 2) &&
               continues(i + 3)) {
      value = ((lead & 0x07) << 18) | ((byteAt(i + 1) & 0x3F) << 12) |
              ((byteAt(i + 2) & 0x3F) << 6) | (byteAt(i + 3) & 0x3F);
      size = 4;
      if (value < 0x10000 || value > 0x10FFFF) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    if (value >= 0x10000) {
      // The 20 bits above 0x10000 are split in halves: U+1F600 leaves 0xF600, whose upper part
      // 0x3D gives D83D and whose lower part 0x200 gives DE00.
      out += static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(value);
    }
    i += size;
  }
  return out;
}

std::optional<std::string> utf8FromUtf16(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t unit = units[i];
    // Both halves are taken in one step. A half without its partner has no UTF-8 form, so the text
    // is refused below rather than altered.
    if (isHighSurrogate(unit) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      return std::nullopt;
    } else {
      // U+0000 becomes a plain zero byte here, not the C0 80 of toModifiedUtf8, because this is
      // standard UTF-8 for comparison in tests.
      appendUtf8(out, unit);
    }
  }
  return out;
}

// FakeJvm.

FakeJvm::FakeJvm() : state_(std::make_unique<State>()) {
  state_->block.env.functions = &functionTable();
  // Without this the functions could not get from the env back to the state, so it is set before
  // env() can give the pointer out.
  state_->block.state = state_.get();
  // These two classes can be found from the start; others have to be named by the test before the
  // library looks for them.
  state_->classFor(kStringClass);
  state_->classFor(kObjectClass);
}

FakeJvm::~FakeJvm() {
  // Sorted by number, since the table of borrows has no order of its own and the report should
  // list them as they were made.
  std::map<std::size_t, const Borrow*> leaked;
  for (auto& [chars, borrow] : state_->borrows) {
    if (!borrow.released) {
      leaked.emplace(borrow.id, &borrow);
    }
  }
  if (!leaked.empty()) {
    std::ostringstream list;
    for (auto& [id, borrow] : leaked) {
      list << "\n  chars#" << id << " of " << state_->describe(borrow->string);
    }
    ADD_FAILURE() << "FakeJvm: " << leaked.size()
                  << " string(s) borrowed with GetStringUTFChars and never given back:"
                  << list.str();
  }
  // A second pass over the borrows, for those given back. It runs in the body because the members,
  // and with them the buffers, are destroyed after it. No lock is taken here, so other threads
  // must be done with the env by now.
  for (auto& [chars, borrow] : state_->borrows) {
    if (borrow.released) {
      unpoison(borrow);
    }
  }
}

// Points into the separately allocated state, and so it stays the same until the FakeJvm is
// destroyed.
JNIEnv* FakeJvm::env() { return &state_->block.env; }

jstring FakeJvm::str(std::u16string units) {
  std::lock_guard lock(state_->mutex);
  return state_->add<jstring>(JavaString{std::move(units)});
}

jstring FakeJvm::str(std::string utf8) {
  std::optional<std::u16string> units = utf16FromUtf8(utf8);
  if (!units) {
    ADD_FAILURE() << "FakeJvm::str: not UTF-8: " << quoteBytes(utf8);
    return nullptr;
  }
  // Hands on to the overload above, which takes the lock. Taking it here as well would block for
  // good.
  return str(std::move(*units));
}

jobjectArray FakeJvm::strArray(std::vector<std::string> utf8) {
  std::vector<jobject> elements;
  for (std::string& text : utf8) {
    // A text that is not UTF-8 has already failed the test in str and becomes a null element, so
    // the other places keep their positions.
    elements.push_back(str(std::move(text)));
  }
  return objectArray(stringClass(), std::move(elements));
}

jobjectArray FakeJvm::objectArray(jclass elementClass, std::vector<jobject> elements) {
  std::lock_guard lock(state_->mutex);
  auto* klass = state_->get<JavaClass>(elementClass);
  if (!klass) {
    ADD_FAILURE() << "FakeJvm::objectArray: "
                  << state_->wrongObject(elementClass, "the element class", "a class");
    return nullptr;
  }
  for (jobject element : elements) {
    JavaObject* object = state_->find(element);
    // Null elements are allowed. Others must be known and of the right class, the same rule that
    // fakeSetObjectArrayElement applies to the library.
    if (element && (!object || !State::isInstance(*object, klass->name))) {
      ADD_FAILURE() << "FakeJvm::objectArray: " << state_->describe(element)
                    << " is no element of a " << klass->name << " array";
      return nullptr;
    }
  }
  return state_->add<jobjectArray>(ObjectArray{klass->name, std::move(elements)});
}

jbyteArray FakeJvm::byteArray(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(state_->mutex);
  // Java bytes are signed, so 0xFF is stored as -1; bytes() turns it back to 0xFF.
  return state_->add<jbyteArray>(ByteArray{std::vector<jbyte>(bytes.begin(), bytes.end())});
}

jclass FakeJvm::classNamed(std::string name) {
  std::lock_guard lock(state_->mutex);
  // Naming a class also registers it, so from then on FindClass succeeds for the name.
  return state_->classFor(name);
}

jclass FakeJvm::stringClass() { return classNamed(kStringClass); }

std::optional<std::u16string> FakeJvm::javaString(jobject object) const {
  std::lock_guard lock(state_->mutex);
  // A null handle, an unknown one and an object of another kind all give an empty result and
  // report no failure, so a test can ask about whatever it was given.
  if (auto* string = state_->get<JavaString>(object)) {
    return string->units;
  }
  return std::nullopt;
}

std::optional<std::string> FakeJvm::utf8(jobject object) const {
  std::optional<std::u16string> units = javaString(object);
  // Empty also for a string with an unpaired surrogate. Such strings have to be compared as units
  // through javaString.
  return units ? utf8FromUtf16(*units) : std::nullopt;
}

std::optional<std::vector<jobject>> FakeJvm::elements(jobject array) const {
  std::lock_guard lock(state_->mutex);
  if (auto* objects = state_->get<ObjectArray>(array)) {
    return objects->elements;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> FakeJvm::utf8Elements(jobject array) const {
  // The lock is taken inside elements and then inside utf8 for each element, not here, as the
  // mutex cannot be taken twice.
  std::optional<std::vector<jobject>> objects = elements(array);
  if (!objects) {
    return std::nullopt;
  }
  std::vector<std::string> texts;
  for (jobject element : *objects) {
    std::optional<std::string> text = utf8(element);
    // One element that is null, no string or not convertible makes the whole result empty, whereas
    // an empty array gives an empty list.
    if (!text) {
      return std::nullopt;
    }
    texts.push_back(std::move(*text));
  }
  return texts;
}

std::optional<std::vector<std::uint8_t>> FakeJvm::bytes(jobject array) const {
  std::lock_guard lock(state_->mutex);
  if (auto* bytes = state_->get<ByteArray>(array)) {
    return std::vector<std::uint8_t>(bytes->bytes.begin(), bytes->bytes.end());
  }
  return std::nullopt;
}

std::optional<std::string> FakeJvm::className(jobject object) const {
  std::lock_guard lock(state_->mutex);
  if (JavaObject* found = state_->find(object)) {
    // Gives array classes in the VM's notation, so a byte array answers [B.
    return State::runtimeClass(*found);
  }
  return std::nullopt;
}

std::size_t FakeJvm::outstandingBorrows() const {
  std::lock_guard lock(state_->mutex);
  // Counts the entries not yet marked, as released ones stay in the table. A test can use this
  // before the destructor makes its own check.
  return static_cast<std::size_t>(std::count_if(
      state_->borrows.begin(), state_->borrows.end(),
      [](const auto& entry) { return !entry.second.released; }));
}

void FakeJvm::failCall(JniFunction function, std::size_t n) {
  // A request for a function that cannot fail this way would have no effect, so it is reported as
  // a mistake in the test.
  if (!canBeMadeToFail(function)) {
    ADD_FAILURE() << "FakeJvm::failCall: " << function << " does not fail by returning NULL";
    return;
  }
  std::lock_guard lock(state_->mutex);
  // n counts from 1 over the life of the FakeJvm, calls already made included. After two calls, 3
  // means the next one, and 1 or 2 would no longer match. Several numbers can be added one after
  // the other.
  state_->injections[indexOf(function)].calls.insert(n);
}

void FakeJvm::failEveryCall(JniFunction function) {
  if (!canBeMadeToFail(function)) {
    ADD_FAILURE() << "FakeJvm::failEveryCall: " << function << " does not fail by returning NULL";
    return;
  }
  std::lock_guard lock(state_->mutex);
  // Applies to later calls and stays on; nothing in here turns it off again.
  state_->injections[indexOf(function)].every = true;
}

std::optional<std::string> FakeJvm::pendingException() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

void FakeJvm::clearPendingException() {
  std::lock_guard lock(state_->mutex);
  // Removes just the pending exception. The log keeps its marks, so callsWhilePending still tells
  // of calls made before this.
  state_->pending.reset();
}

std::vector<JniCall> FakeJvm::callsWhilePending() const {
  std::lock_guard lock(state_->mutex);
  std::vector<JniCall> made;
  for (const JniCall& call : state_->log) {
    // ReleaseStringUTFChars is left out because JNI permits it while an exception is pending, and
    // cleaning up needs it then.
    if (call.exceptionPending && call.function != JniFunction::ReleaseStringUTFChars) {
      made.push_back(call);
    }
  }
  return made;
}

std::vector<BadUtf8> FakeJvm::badUtf8Calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->badUtf8;
}

std::vector<JniCall> FakeJvm::calls() const {
  std::lock_guard lock(state_->mutex);
  // The log is returned by value, so the caller's copy does not change when further calls are
  // made.
  return state_->log;
}

std::vector<std::string> FakeJvm::callNames() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> names;
  for (const JniCall& call : state_->log) {
    names.emplace_back(jniFunctionName(call.function));
  }
  return names;
}

std::size_t FakeJvm::count(JniFunction function) const {
  std::lock_guard lock(state_->mutex);
  // Counts attempts, so calls that were misused or made to fail are included.
  return state_->counts[indexOf(function)];
}

}  // namespace vostrel::test
