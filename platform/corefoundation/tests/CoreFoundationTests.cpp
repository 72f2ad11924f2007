// Conformance of the Core Foundation calls as the login item module relies
// on them: the array it returns, the login item records in it, the
// booleans, the URL calls, and CFRelease. The census shows what a call
// leaves behind; none of these calls needs an autorelease pool, so the
// tests open none unless they say so.
//
// Left out: file references (files/tests).
#include <platform/CoreFoundation.h>

#include <gtest/gtest.h>

#include <cstring>

#include <mutex>
#include <string>
#include <vector>

namespace {

class CF : public ::testing::Test {
 protected:
  void SetUp() override {
    live_ = vostrel::liveObjectCount();
    previous_ = vostrel::setLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    vostrel::setLogSink(previous_);
    EXPECT_EQ(vostrel::liveObjectCount(), live_) << "objects left behind";
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  long live_ = 0;
  vostrel::LogSink previous_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

CFURLRef urlFrom(const char* path, bool directory) {
  return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path),
                                                 static_cast<CFIndex>(std::strlen(path)), directory);
}

std::string text(CFStringRef s) { return s ? std::string(s->utf8()) : std::string("(null)"); }

TEST_F(CF, ArrayOfLoginItemRecords) {
  // The list reader's array: created empty, one record appended per item,
  // each record holding "URL" and "Hidden"; the caller releases the array
  // and with it everything.
  CFMutableArrayRef items = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(CFArrayGetCount(items), 0);
  for (bool hidden : {false, true}) {
    CFURLRef url = urlFrom(hidden ? "/Applications/B.app" : "/Applications/A.app", true);
    ASSERT_NE(url, nullptr);
    const void* keys[] = {CFSTR("URL"), CFSTR("Hidden")};
    const void* values[] = {url, hidden ? kCFBooleanTrue : kCFBooleanFalse};
    CFDictionaryRef record = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2,
                                                &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    ASSERT_NE(record, nullptr);
    CFRelease(url);  // the record holds its own reference
    CFArrayAppendValue(items, record);
    EXPECT_EQ(CFGetRetainCount(record), 2) << "the array holds its own reference";
    CFRelease(record);
  }
  CFArrayRef result = items;
  ASSERT_EQ(CFArrayGetCount(result), 2);

  auto record = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(result, 1));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(CFDictionaryGetCount(record), 2);
  // Looked up with another string of the same text, as the host check does.
  NSString* key = NSString::alloc()->initWithUTF8String("URL");
  auto url = static_cast<CFURLRef>(CFDictionaryGetValue(record, key));
  key->release();
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(text(CFURLGetString(url)), "file:///Applications/B.app/");
  EXPECT_EQ(CFDictionaryGetValue(record, CFSTR("Hidden")), kCFBooleanTrue);
  EXPECT_EQ(CFDictionaryGetValue(record, CFSTR("Missing")), nullptr);

  EXPECT_EQ(CFArrayGetValueAtIndex(result, 2), nullptr);
  EXPECT_EQ(CFArrayGetValueAtIndex(result, -1), nullptr);
  EXPECT_EQ(log().size(), 2u) << "each index out of range is logged";
  CFRelease(result);
}

TEST_F(CF, CollectionsRefuseWhatTheyCannotDo) {
  CFArrayCallBacks own = kCFTypeArrayCallBacks;
  own.retain = nullptr;
  EXPECT_EQ(CFArrayCreateMutable(kCFAllocatorDefault, 0, nullptr), nullptr) << "no retaining callbacks";
  EXPECT_EQ(CFArrayCreateMutable(kCFAllocatorDefault, 0, &own), nullptr);
  EXPECT_EQ(CFArrayCreateMutable(kCFAllocatorDefault, -1, &kCFTypeArrayCallBacks), nullptr);
  const void* keys[] = {CFSTR("URL"), nullptr};
  const void* values[] = {kCFBooleanTrue, kCFBooleanFalse};
  EXPECT_EQ(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                               &kCFTypeDictionaryValueCallBacks),
            nullptr);
  EXPECT_EQ(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, nullptr, &kCFTypeDictionaryValueCallBacks),
            nullptr);
  EXPECT_EQ(log().size(), 5u) << "every refusal says why";

  // A key given twice keeps its last value.
  const void* twice[] = {CFSTR("K"), CFSTR("K")};
  CFDictionaryRef d = CFDictionaryCreate(kCFAllocatorDefault, twice, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                         &kCFTypeDictionaryValueCallBacks);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(CFDictionaryGetCount(d), 1);
  EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("K")), kCFBooleanFalse);
  CFRelease(d);
  // More pairs than a typical dictionary holds, and a NULL key among them.
  std::vector<CFStringRef> names;
  std::vector<const void*> many, manyValues;
  for (int i = 0; i < 20; ++i) {
    names.push_back(CFStringCreateWithCString(kCFAllocatorDefault, std::to_string(i).c_str(), kCFStringEncodingUTF8));
    many.push_back(names.back());
    manyValues.push_back(i % 2 ? kCFBooleanTrue : kCFBooleanFalse);
  }
  d = CFDictionaryCreate(kCFAllocatorDefault, many.data(), manyValues.data(), 20, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(CFDictionaryGetCount(d), 20);
  EXPECT_EQ(CFDictionaryGetValue(d, names[19]), kCFBooleanTrue);
  CFRelease(d);
  many[12] = nullptr;
  EXPECT_EQ(CFDictionaryCreate(kCFAllocatorDefault, many.data(), manyValues.data(), 20,
                               &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks),
            nullptr);
  EXPECT_EQ(log().size(), 6u) << "the NULL key is told";
  for (CFStringRef name : names) CFRelease(name);

  const void* objects[] = {CFSTR("a"), kCFBooleanTrue};
  CFArrayRef a = CFArrayCreate(kCFAllocatorDefault, objects, 2, &kCFTypeArrayCallBacks);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(CFArrayGetCount(a), 2);
  EXPECT_EQ(CFArrayGetValueAtIndex(a, 1), kCFBooleanTrue);
  CFRelease(a);
}

TEST_F(CF, BooleansAndNull) {
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
  EXPECT_EQ(kCFBooleanTrue, NSNumber::numberWithBool(YES)) << "the same objects as Foundation's";
  EXPECT_TRUE(CFEqual(kCFBooleanFalse, NSNumber::numberWithBool(NO)));
  for (int i = 0; i < 3; ++i) CFRelease(kCFBooleanTrue);  // immortal: no harm
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));

  // Where the platform crashes, this one logs and goes on.
  CFRelease(nullptr);
  EXPECT_EQ(CFRetain(nullptr), nullptr);
  EXPECT_EQ(CFArrayGetCount(nullptr), 0);
  EXPECT_EQ(CFDictionaryGetValue(nullptr, CFSTR("URL")), nullptr);
  std::vector<std::string> lines = log();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("CFRelease"), std::string::npos) << lines[0];
}

TEST_F(CF, URLsFromPathBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    bool directory;
    const char* string;  // nullptr: no URL
  } cases[] = {
      {"file", "/tmp/a b", false, "file:///tmp/a%20b"},
      {"directory", "/Applications/Mivra.app", true, "file:///Applications/Mivra.app/"},
      {"not ASCII", "/Users/j\xC3\xB6rg", false, "file:///Users/j%C3%B6rg"},
      {"only the given length", std::string("/tmp/abc", 6), false, "file:///tmp/a"},
      {"not UTF-8", "/tmp/\xFF", false, nullptr},
      {"a NUL inside", std::string("/tmp/a\0b", 8), false, nullptr},
      {"no bytes", "", false, nullptr},
  };
  for (const Case& c : cases) {
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(c.bytes.data()), static_cast<CFIndex>(c.bytes.size()),
        c.directory);
    if (!c.string) {
      EXPECT_EQ(url, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(url, nullptr) << c.name;
    EXPECT_EQ(text(CFURLGetString(url)), c.string) << c.name;
    EXPECT_EQ(CFURLHasDirectoryPath(url), c.directory) << c.name;
    CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
    EXPECT_EQ(text(path), c.bytes.substr(0, c.bytes.find_last_not_of('/') + 1)) << c.name;
    CFRelease(path);
    CFRelease(url);
  }
}

TEST_F(CF, BorrowedURLStringLivesAsLongAsTheURL) {
  // CFURLGetString follows the Get rule: no pool, no release, and the
  // string stays valid until the URL goes (ASan checks the reads).
  CFURLRef url = urlFrom("/Applications/Mivra.app", true);
  ASSERT_NE(url, nullptr);
  CFStringRef first = CFURLGetString(url);
  {
    vostrel::ScopedAutoreleasePool pool;  // a pool drained in between changes nothing
  }
  CFStringRef second = CFURLGetString(url);
  EXPECT_EQ(first, second);
  EXPECT_EQ(text(first), "file:///Applications/Mivra.app/");
  EXPECT_TRUE(log().empty()) << "nothing was autoreleased without a pool: " << log().front();

  UInt8 buffer[24];
  EXPECT_TRUE(CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer));
  EXPECT_STREQ(reinterpret_cast<char*>(buffer), "/Applications/Mivra.app");
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(url, true, buffer, 23)) << "no room for the terminating zero";
  CFRelease(url);
}

}  // namespace
