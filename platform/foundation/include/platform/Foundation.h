// Foundation: the platform's object model and its value classes.
//
// Maps the slice of Cocoa's Foundation that the library uses onto C++:
// NSObject with an atomic reference count, per-thread autorelease pools,
// NSString, NSArray/NSMutableArray, NSDictionary/NSMutableDictionary,
// NSNumber, NSData, NSURL (file URLs only) and NSLog.
//
// Conventions, as on the platform:
// - alloc gives a +1 object that init... completes; an init that fails
//   releases the receiver and answers nil. Class factory methods
//   (stringWithUTF8String:, fileURLWithPath:, ...) answer autoreleased
//   objects. Who owns what (the Create/Copy rule) is stated once, at
//   vostrel::RetainPtr below, the holder of every owned reference.
// - Every method and class method accepts nil for an object argument and
//   answers as the platform answers for nil (nil, NO or 0); where the
//   platform raises an exception (an index out of range, nil inserted into
//   a collection) this one logs and answers nil or does nothing, because no
//   exception may cross into the Java VM.
// - Objects made by CFSTR and the shared singletons are immortal: retain
//   and release leave them alone and the census does not count them.
//
// Left out: mutable strings, NSCopying (immutable strings and URLs are
// retained where the platform would copy them), exceptions, key-value
// coding, archiving, and URLs of any scheme but file.
#pragma once

#include <platform/ObjCTypes.h>

#include <atomic>
#include <cstdarg>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

class NSString;
class NSArray;
class NSURL;

// ---------------------------------------------------------------------------
// NSObject

class NSObject {
 public:
  static NSObject* alloc();
  NSObject* init() { return this; }

  id retain();
  void release();
  id autorelease();
  NSUInteger retainCount() const;

  virtual NSUInteger hash() const;
  virtual BOOL isEqual(id other) const;
  // Used by NSLog's %@; NSString answers itself.
  virtual NSString* description() const;
  virtual const char* className() const { return "NSObject"; }

  // Frees the object. Subclasses that own references release them and then
  // call their superclass's dealloc, as on the platform.
  virtual void dealloc();

  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;

  // Platform-side: the object lives for the rest of the process; retain and
  // release leave it alone and the census stops counting it.
  void makeImmortal();
  bool isImmortal() const { return refs_.load(std::memory_order_relaxed) >= kImmortal; }

 protected:
  NSObject() noexcept;
  virtual ~NSObject();

 private:
  static constexpr std::uint32_t kImmortal = 0x40000000u;
  std::atomic<std::uint32_t> refs_{1};
};

// ---------------------------------------------------------------------------
// NSAutoreleasePool: one stack of pools per thread. Releasing (or draining)
// a pool releases what was autoreleased into it and into every pool above
// it on the same thread. Objects autoreleased with no pool in place are
// leaked with a log line, as on the platform.

class NSAutoreleasePool : public NSObject {
 public:
  static NSAutoreleasePool* alloc();
  NSAutoreleasePool* init();
  void drain() { release(); }
  static void addObject(id object);
  const char* className() const override { return "NSAutoreleasePool"; }
  void dealloc() override;

 private:
  NSAutoreleasePool() = default;
  bool pushed_ = false;
};

// ---------------------------------------------------------------------------
// NSString: immutable Unicode text held as UTF-8.

enum : NSUInteger {
  NSASCIIStringEncoding = 1,
  NSUTF8StringEncoding = 4,
  NSUTF16StringEncoding = 10,  // byte order mark decides; big-endian without
  NSUTF16BigEndianStringEncoding = 0x90000100,
  NSUTF16LittleEndianStringEncoding = 0x94000100,
};
using NSStringEncoding = NSUInteger;

class NSString : public NSObject {
 public:
  static NSString* alloc();
  static NSString* string();
  // nil for NULL or for bytes that are not well-formed UTF-8.
  static NSString* stringWithUTF8String(const char* bytes);
  static NSString* stringWithString(NSString* other);
  static NSString* stringWithFormat(NSString* format, ...);
  static NSString* stringWithBytes_length_encoding(const void* bytes, NSUInteger length,
                                                   NSStringEncoding encoding);
  NSString* initWithUTF8String(const char* bytes);
  NSString* initWithBytes_length_encoding(const void* bytes, NSUInteger length,
                                          NSStringEncoding encoding);

  // Valid until the innermost autorelease pool is released, even when the
  // string itself is released sooner (the string is kept alive by it).
  const char* UTF8String() const;
  // Length in UTF-16 code units, as on the platform.
  NSUInteger length() const;

  // Case-sensitive and not localized; canonically equivalent sequences
  // (a precomposed "é" and "e" with a combining acute) compare equal.
  // Ordering is by UTF-16 code units of the canonical decompositions.
  // nil sorts before every string.
  NSComparisonResult compare(NSString* other) const;
  // Literal: the same code units, no normalization.
  BOOL isEqualToString(NSString* other) const;
  BOOL hasPrefix(NSString* prefix) const;
  BOOL hasSuffix(NSString* suffix) const;

  NSString* stringByAppendingString(NSString* other) const;
  // Path utilities on '/'-separated paths.
  NSString* lastPathComponent() const;
  NSString* pathExtension() const;
  NSString* stringByDeletingLastPathComponent() const;
  NSString* stringByDeletingPathExtension() const;
  NSString* stringByAppendingPathComponent(NSString* component) const;

  NSUInteger hash() const override;
  BOOL isEqual(id other) const override;
  NSString* description() const override;
  const char* className() const override { return "NSString"; }

  // Platform-side access to the UTF-8 text, without a pool.
  std::string_view utf8() const { return text_; }
  // A new autoreleased string from UTF-8 the caller has already checked.
  static NSString* withValidUTF8(std::string_view text);
  // An immortal string, for CFSTR.
  static NSString* constant(std::string_view text);

 private:
  NSString() = default;
  std::string text_;
  mutable std::atomic<NSUInteger> utf16Length_{~NSUInteger{0}};
};

// A constant string object: CFSTR("URL"). The literal must be UTF-8.
#define CFSTR(literal)                                                   \
  ([]() -> NSString* {                                                   \
    static NSString* const s = NSString::constant(std::string_view(literal)); \
    return s;                                                            \
  }())

// ---------------------------------------------------------------------------
// Collections. They retain what they hold and release it when they go.

using NSComparatorFunction = NSInteger (*)(id, id, void*);

class NSArray : public NSObject {
 public:
  static NSArray* alloc();
  static NSArray* array();
  static NSArray* arrayWithObject(id object);
  static NSArray* arrayWithArray(NSArray* other);
  // The objects up to the first nil (the list's terminator, as on the
  // platform): NSArray::arrayWithObjects(a, b, nil).
  template <class... Objects>
  static NSArray* arrayWithObjects(Objects... objects) {
    return arrayWithVector(std::vector<id>{static_cast<id>(objects)...});
  }
  NSArray* init() { return this; }

  NSUInteger count() const { return items_.size(); }
  // nil, with a log line, when the index is out of range.
  id objectAtIndex(NSUInteger index) const;
  id firstObject() const { return items_.empty() ? nil : items_.front(); }
  id lastObject() const { return items_.empty() ? nil : items_.back(); }
  BOOL containsObject(id object) const;
  NSUInteger indexOfObject(id object) const;
  // A new autoreleased array in ascending order under the comparator; the
  // sort is stable.
  NSArray* sortedArrayUsingFunction_context(NSComparatorFunction comparator, void* context) const;

  NSUInteger hash() const override { return items_.size(); }
  BOOL isEqual(id other) const override;
  NSString* description() const override;
  const char* className() const override { return "NSArray"; }
  void dealloc() override;

  // Platform-side access.
  const std::vector<id>& items() const { return items_; }
  static NSArray* arrayWithVector(std::vector<id> objects);

 protected:
  NSArray() = default;
  std::vector<id> items_;
};

class NSMutableArray : public NSArray {
 public:
  static NSMutableArray* alloc();
  static NSMutableArray* array();
  static NSMutableArray* arrayWithCapacity(NSUInteger capacity);
  NSMutableArray* init() { return this; }
  NSMutableArray* initWithCapacity(NSUInteger capacity);

  void addObject(id object);
  void insertObject_atIndex(id object, NSUInteger index);
  void removeObjectAtIndex(NSUInteger index);
  void removeLastObject();
  void removeAllObjects();
  void addObjectsFromArray(NSArray* other);
  const char* className() const override { return "NSMutableArray"; }

 private:
  NSMutableArray() = default;
};

class NSDictionary : public NSObject {
 public:
  static NSDictionary* alloc();
  static NSDictionary* dictionary();
  static NSDictionary* dictionaryWithObject_forKey(id object, id key);
  // Parallel arrays of objects and keys, as on the platform.
  static NSDictionary* dictionaryWithObjects_forKeys(NSArray* objects, NSArray* keys);
  NSDictionary* init() { return this; }
  // `count` objects and their keys from two C arrays, none of them nil.
  NSDictionary* initWithObjects_forKeys_count(const id* objects, const id* keys, NSUInteger count);

  NSUInteger count() const { return entries_.size(); }
  id objectForKey(id key) const;
  // Keys in insertion order.
  NSArray* allKeys() const;

  NSUInteger hash() const override { return entries_.size(); }
  BOOL isEqual(id other) const override;
  NSString* description() const override;
  const char* className() const override { return "NSDictionary"; }
  void dealloc() override;

  // Platform-side access: entries in insertion order.
  const std::vector<std::pair<id, id>>& entries() const { return entries_; }

 protected:
  NSDictionary() = default;
  void set(id object, id key);
  void remove(id key);
  std::vector<std::pair<id, id>> entries_;
};

class NSMutableDictionary : public NSDictionary {
 public:
  static NSMutableDictionary* alloc();
  static NSMutableDictionary* dictionary();
  NSMutableDictionary* init() { return this; }
  void setObject_forKey(id object, id key);
  void removeObjectForKey(id key);
  const char* className() const override { return "NSMutableDictionary"; }

 private:
  NSMutableDictionary() = default;
};

// ---------------------------------------------------------------------------
// NSNumber: a boolean, an integer or a floating-point value. The booleans
// are two immortal objects, as kCFBooleanTrue and kCFBooleanFalse are.

class NSNumber : public NSObject {
 public:
  enum class Kind { Bool, Integer, Real };
  static NSNumber* numberWithBool(BOOL value);
  static NSNumber* numberWithInt(int value);
  static NSNumber* numberWithInteger(NSInteger value);
  static NSNumber* numberWithLongLong(long long value);
  static NSNumber* numberWithDouble(double value);

  BOOL boolValue() const;
  int intValue() const { return static_cast<int>(longLongValue()); }
  NSInteger integerValue() const { return static_cast<NSInteger>(longLongValue()); }
  long long longLongValue() const;
  double doubleValue() const;
  Kind kind() const { return kind_; }

  NSUInteger hash() const override;
  BOOL isEqual(id other) const override;
  NSString* description() const override;
  const char* className() const override { return "NSNumber"; }

 private:
  NSNumber() = default;
  Kind kind_ = Kind::Integer;
  long long integer_ = 0;
  double real_ = 0;
};

// ---------------------------------------------------------------------------
// NSData: an immutable byte buffer.

class NSData : public NSObject {
 public:
  static NSData* alloc();
  static NSData* data();
  static NSData* dataWithBytes_length(const void* bytes, NSUInteger length);
  // nil when the file cannot be read.
  static NSData* dataWithContentsOfFile(NSString* path);
  NSData* initWithBytes_length(const void* bytes, NSUInteger length);

  NSUInteger length() const { return bytes_.size(); }
  const void* bytes() const { return bytes_.data(); }

  NSUInteger hash() const override;
  BOOL isEqual(id other) const override;
  const char* className() const override { return "NSData"; }

  static NSData* withBytes(std::vector<std::uint8_t> bytes);

 private:
  NSData() = default;
  std::vector<std::uint8_t> bytes_;
};

// ---------------------------------------------------------------------------
// NSURL: file URLs.
//
// fileURLWithPath: makes a relative path absolute against the current
// folder, drops trailing slashes, and marks the URL as a directory (its
// string ends in "/") when a directory exists at the path at that moment.
// nil and the empty path give nil. absoluteString is "file://" followed by
// the path with every byte outside RFC 3986's path characters
// percent-encoded ("file:///tmp/a%20b", "file:///Applications/Mivra.app/").

class NSURL : public NSObject {
 public:
  static NSURL* alloc();
  static NSURL* fileURLWithPath(NSString* path);
  static NSURL* fileURLWithPath_isDirectory(NSString* path, BOOL isDirectory);
  // Parses "file://" URLs ("file:///p" and "file://localhost/p"); nil for
  // any other scheme or a malformed escape.
  static NSURL* URLWithString(NSString* string);
  NSURL* initFileURLWithPath(NSString* path);
  NSURL* initFileURLWithPath_isDirectory(NSString* path, BOOL isDirectory);

  // The decoded path, without a trailing slash except for "/".
  NSString* path() const;
  NSString* absoluteString() const;
  NSString* pathExtension() const;
  NSString* lastPathComponent() const;
  BOOL isFileURL() const { return YES; }
  BOOL hasDirectoryPath() const { return directory_; }

  NSUInteger hash() const override;
  BOOL isEqual(id other) const override;
  NSString* description() const override { return absoluteString(); }
  const char* className() const override { return "NSURL"; }
  void dealloc() override;

  std::string_view filePath() const { return path_; }
  // Platform-side: initFileURLWithPath_isDirectory of a path given as UTF-8
  // the caller has checked, without making a string of it first.
  NSURL* initFileURLWithUTF8Path_isDirectory(std::string_view path, BOOL isDirectory);

 private:
  NSURL() = default;
  NSURL* setUp(std::string_view path, int directory /* -1: ask the file system */);
  NSURL* setUpWithPath(NSString* path, int directory);
  std::string path_;
  bool directory_ = false;
  mutable std::atomic<NSString*> pathString_{nullptr};
  mutable std::atomic<NSString*> absolute_{nullptr};
};

// ---------------------------------------------------------------------------
// NSFileManager: questions about items in the file system.

class NSFileManager : public NSObject {
 public:
  // The shared manager, immortal.
  static NSFileManager* defaultManager();
  // Whether an item exists at the path (symbolic links followed), and in
  // *isDirectory whether it is a directory. nil or an empty path: NO.
  BOOL fileExistsAtPath(NSString* path) const;
  BOOL fileExistsAtPath_isDirectory(NSString* path, BOOL* isDirectory) const;
  // The name under which the user sees the item: for a bundle that says
  // LSHasLocalizedDisplayName, its CFBundleDisplayName (else CFBundleName)
  // from InfoPlist.strings for the first of the user's languages that the
  // bundle has; otherwise the file name, without ".app" for an application.
  // A desktop entry of the desktop's applications gives its Name in the
  // user's languages (Name[de_CH], Name[de], then Name).
  // A path that names nothing still gives its last component; nil and the
  // empty path give nil. The bundle names come from Launch Services; the
  // core build, which has none, gives the file name.
  NSString* displayNameAtPath(NSString* path) const;
  const char* className() const override { return "NSFileManager"; }

 private:
  NSFileManager() = default;
};

// ---------------------------------------------------------------------------
// NSLog: one write of one line on standard error,
// "YYYY-MM-DD HH:MM:SS.mmm process[pid:tid] text", local time in the zone
// tzset last set, the calling process's own pid (a forked child's is its
// own), the thread id in hexadecimal; a newline is added only when the text
// has none. The format takes printf's conversions and %@ for an object's
// description.

void NSLog(NSString* format, ...);
void NSLogv(NSString* format, va_list args);

// ---------------------------------------------------------------------------
// Platform-side helpers, not part of the Mac OS X interface.

namespace vostrel {

// The number of live objects (immortal ones excepted).
long liveObjectCount();

// A number that changes whenever an autorelease pool is pushed or popped on
// the calling thread: work done under one value happened within one pool.
// 0 while the thread has no pool.
std::uint64_t autoreleasePoolGeneration();

// Routes log texts (without prefix and added newline) to a sink instead of
// standard error; nullptr restores standard error. Returns the sink in place
// before. The sink is called under a lock, one line at a time.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

// printf-style formatting with %@, as NSLog and stringWithFormat: do.
std::string formatString(std::string_view format, va_list args);

// The user's preferred languages, most preferred first: the entries of
// LANGUAGE (colon-separated), else the first of LC_ALL, LC_MESSAGES and
// LANG that is set, without encoding or modifier ("de_DE.UTF-8" gives
// "de_DE"). "C", "POSIX" or nothing means "en". Read anew on every call.
std::vector<std::string> userLanguages();

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogate
// code points, nothing beyond U+10FFFF, no NUL).
bool isValidUTF8(std::string_view bytes);
// Appends one code point, encoded as UTF-8.
void appendUTF8(std::string& out, char32_t codePoint);
// Appends `raw` with '%', the control characters and DEL written as %XX
// (upper-case hex): how the platform's line-based files keep any text on
// one line.
void appendPercentEscaped(std::string& out, std::string_view raw);
// UTF-16 bytes of the given order (no byte order mark) as UTF-8; nullopt for
// an odd byte count, an unpaired surrogate or a NUL.
std::optional<std::string> utf8FromUTF16(std::string_view bytes, bool bigEndian);

// A reference held for its scope, in WebKit's RetainPtr style. This is the
// platform's one ownership convention.
//
// The Create/Copy rule: whoever gets an object from alloc/init, or from a
// function or method whose name holds Create, Copy or new, owns one
// reference (+1) and gives it back; every other object it is handed is
// borrowed. A +1 reference goes into a holder where it arrives: adopt()
// for one that is returned, adoptInto() for a Create or Copy call that
// answers through a pointer (LIAECopyLoginItems(items.adoptInto())). The
// plain constructor and assignment from a pointer retain, as a holder of a
// borrowed object must. leak() is the one way to hand the reference out to
// an owner that is not a holder; autorelease() hands it to the current pool.
// Raw retain and release belong to collection internals (the storage of
// NSArray and NSDictionary, the autorelease pool), and to an init that
// fails and releases its receiver; to nothing else.
//
// T is a class (RetainPtr<NSURL>) or a Core Foundation pointer type
// (RetainPtr<CFArrayRef> holds a const NSArray*, and adoptInto() gives the
// CFArrayRef* a Copy call writes into). The count of a const object
// changes too, as CFRetain and CFRelease take const objects. A holder of a
// derived class converts to one of its base (RetainPtr<NSMutableArray> to
// RetainPtr<NSArray> or RetainPtr<CFArrayRef>), by copy or by move.
template <class T>
class RetainPtr {
 public:
  using ValueType = std::remove_pointer_t<T>;
  using PtrType = ValueType*;

  RetainPtr() = default;
  RetainPtr(PtrType object) : object_(object) {  // NOLINT: retains, as a plain holder does
    if (object_) counted(object_)->retain();
  }
  RetainPtr(const RetainPtr& other) : RetainPtr(other.object_) {}
  RetainPtr(RetainPtr&& other) noexcept : object_(other.leak()) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<typename RetainPtr<U>::PtrType, PtrType>>>
  RetainPtr(const RetainPtr<U>& other) : RetainPtr(other.get()) {}  // NOLINT: derived to base
  template <class U, class = std::enable_if_t<std::is_convertible_v<typename RetainPtr<U>::PtrType, PtrType>>>
  RetainPtr(RetainPtr<U>&& other) noexcept : object_(other.leak()) {}  // NOLINT: derived to base
  RetainPtr& operator=(RetainPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~RetainPtr() { clear(); }

  [[nodiscard]] static RetainPtr adopt(PtrType object) {
    RetainPtr p;
    p.object_ = object;
    return p;
  }
  // Releases what is held and gives the place where a Create or Copy call
  // writes the reference it answers with; the holder owns what it finds
  // there afterwards.
  [[nodiscard]] PtrType* adoptInto() {
    clear();
    return &object_;
  }
  // Hands the reference out; the holder is left empty.
  [[nodiscard]] PtrType leak() { return std::exchange(object_, nullptr); }
  // Hands the reference to the innermost autorelease pool and gives the
  // object back, valid until that pool goes; the holder is left empty.
  PtrType autorelease() {
    PtrType object = leak();
    if (object) counted(object)->autorelease();
    return object;
  }
  // Releases what is held; the holder is left empty.
  void clear() {
    if (PtrType object = leak()) counted(object)->release();
  }

  PtrType get() const { return object_; }
  PtrType operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  static auto* counted(PtrType object) { return const_cast<std::remove_const_t<ValueType>*>(object); }
  PtrType object_ = nullptr;
};

template <class T>
RetainPtr(T*) -> RetainPtr<T>;

template <class T>
[[nodiscard]] RetainPtr<T> adopt(T* object) {
  return RetainPtr<T>::adopt(object);
}

// An autorelease pool for the scope: stack-only, popped at the end of the
// scope, or earlier by release().
class ScopedAutoreleasePool {
 public:
  ScopedAutoreleasePool() : pool_(NSAutoreleasePool::alloc()->init()) {}
  ~ScopedAutoreleasePool() { release(); }
  void release() {
    if (pool_) std::exchange(pool_, nullptr)->release();
  }
  ScopedAutoreleasePool(const ScopedAutoreleasePool&) = delete;
  ScopedAutoreleasePool& operator=(const ScopedAutoreleasePool&) = delete;
  static void* operator new(std::size_t) = delete;

 private:
  NSAutoreleasePool* pool_;
};

// Hands a +1 reference to the pool and gives the object back with its own
// type, as a class factory method answers: adopt(object).autorelease().
template <class T>
T* autoreleased(T* object) {
  return adopt(object).autorelease();
}

// dynamic_cast for platform objects: nil when the object is of another class.
template <class T>
T* as(id object) {
  return dynamic_cast<T*>(object);
}

}  // namespace vostrel

// ---------------------------------------------------------------------------
// NSBundle: the localization lookup of bundles. Bundle instances (the main
// bundle, resources) are not part of this platform.

class NSBundle : public NSObject {
 public:
  // The entries of `localizations` (localization names such as "de",
  // "pt_BR", "zh-Hant", or old names such as "English") that the user's
  // languages (vostrel::userLanguages) ask for, the preferred first: for
  // each language in order, the entry ICU's LocaleMatcher finds best for it
  // (regional and script fallbacks: de_CH finds de, pt_BR finds pt, zh_TW
  // finds zh-Hant), each entry once. When no language finds one, the first
  // entry alone. Entries that are not strings are skipped. A new
  // autoreleased array, empty for nil and for an empty array.
  static NSArray* preferredLocalizationsFromArray(NSArray* localizations);
  const char* className() const override { return "NSBundle"; }

 private:
  NSBundle() = default;
};
