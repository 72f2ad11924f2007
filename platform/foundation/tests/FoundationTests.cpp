// Contracts of Foundation that the library relies on: ownership and pools,
// the census, strings and their two comparisons, collections, file URLs and
// NSLog's line.
#include <platform/Foundation.h>

#include <foundation/EnvironmentMark.h>

#include <vostrel-fixtures/Files.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

using vostrel::adopt;
using vostrel::liveObjectCount;
using vostrel::RetainPtr;
using vostrel::ScopedAutoreleasePool;

namespace {

// Collects NSLog texts for the scope.
class LogCapture {
 public:
  LogCapture() {
    vostrel::setLogSink([this](std::string_view text) { lines.emplace_back(text); });
  }
  ~LogCapture() { vostrel::setLogSink(nullptr); }
  std::vector<std::string> lines;
};

NSString* S(const char* text) { return NSString::stringWithUTF8String(text); }

}  // namespace

TEST(ObjectModel, PoolReleasesWhatWasAutoreleasedIntoIt) {
  long before = liveObjectCount();
  {
    ScopedAutoreleasePool pool;
    NSString* s = S("kept by the pool");
    ASSERT_NE(s, nil);
    EXPECT_EQ(liveObjectCount(), before + 2);  // the pool and the string
  }
  EXPECT_EQ(liveObjectCount(), before);
}

TEST(ObjectModel, ReleasingAnOuterPoolReleasesThePoolsAboveIt) {
  long before = liveObjectCount();
  NSAutoreleasePool* outer = NSAutoreleasePool::alloc()->init();
  S("outer");
  NSAutoreleasePool::alloc()->init();  // never released by hand
  S("inner");
  NSMutableArray::array();
  outer->release();
  EXPECT_EQ(liveObjectCount(), before);
}

TEST(ObjectModel, AutoreleaseWithoutAPoolLeaksWithALogLine) {
  LogCapture log;
  NSString* s = NSString::alloc()->initWithUTF8String("orphan");
  s->autorelease();
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("autoreleased with no pool in place - just leaking"), std::string::npos) << log.lines[0];
  s->release();  // nothing took it: the leak is ours to mend
}

TEST(ObjectModel, AThreadsLeftoverPoolIsDrainedWhenTheThreadEnds) {
  long before = liveObjectCount();
  std::thread([] {
    NSAutoreleasePool::alloc()->init();
    S("left behind");
  }).join();
  EXPECT_EQ(liveObjectCount(), before);
}

TEST(ObjectModel, ConcurrentRetainAndReleaseKeepTheCount) {
  long before = liveObjectCount();
  NSObject* shared = NSObject::alloc()->init();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([shared] {
      for (int i = 0; i < 100000; ++i) {
        shared->retain();
        shared->release();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared->retainCount(), 1u);
  shared->release();
  EXPECT_EQ(liveObjectCount(), before);
}

TEST(ObjectModel, ImmortalsAreNotCounted) {
  long before = liveObjectCount();
  NSString* c = CFSTR("constant");
  c->release();
  c->release();
  EXPECT_STREQ(c->UTF8String(), "constant");
  NSNumber::numberWithBool(YES)->release();
  EXPECT_EQ(NSNumber::numberWithBool(YES)->boolValue(), YES);
  EXPECT_EQ(liveObjectCount(), before);
}

TEST(ObjectModel, RetainPtrAdoptsAndLeaks) {
  long before = liveObjectCount();
  {
    auto held = adopt(NSString::alloc()->initWithUTF8String("held"));
    RetainPtr<NSString> second = held;
    EXPECT_EQ(held->retainCount(), 2u);
    NSString* out = second.leak();
    EXPECT_EQ(out->retainCount(), 2u);
    out->release();
  }
  EXPECT_EQ(liveObjectCount(), before);
}

TEST(ObjectModel, RetainPtrClearReleasesAtOnce) {
  long before = liveObjectCount();
  auto held = adopt(NSString::alloc()->initWithUTF8String("cleared"));
  held.clear();
  EXPECT_FALSE(held);
  EXPECT_EQ(liveObjectCount(), before);
}

TEST(ObjectModel, RetainPtrAutoreleaseHandsTheObjectToThePool) {
  long before = liveObjectCount();
  {
    ScopedAutoreleasePool pool;
    auto held = adopt(NSString::alloc()->initWithUTF8String("pooled"));
    NSString* out = held.autorelease();
    EXPECT_FALSE(held);
    ASSERT_NE(out, nil);
    EXPECT_EQ(out->retainCount(), 1u) << "the pool's reference is the holder's";
    EXPECT_STREQ(out->utf8().data(), "pooled");
  }
  EXPECT_EQ(liveObjectCount(), before);
}

TEST(ObjectModel, RetainPtrConvertsFromDerivedToBase) {
  long before = liveObjectCount();
  {
    auto mutableList = adopt(NSMutableArray::alloc()->init());
    RetainPtr<NSArray> copied = mutableList;
    EXPECT_EQ(copied.get(), mutableList.get());
    EXPECT_EQ(mutableList->retainCount(), 2u) << "a copy retains";
    // A Core Foundation pointer type: CFArrayRef is a const NSArray*.
    RetainPtr<const NSArray*> moved = std::move(mutableList);
    EXPECT_FALSE(mutableList);
    EXPECT_EQ(moved.get(), copied.get());
    EXPECT_EQ(moved->retainCount(), 2u) << "a move takes the reference over";
  }
  EXPECT_EQ(liveObjectCount(), before);
}

TEST(ObjectModel, RetainPtrAdoptIntoOwnsWhatACopyCallWritesThroughAPointer) {
  long before = liveObjectCount();
  // The shape of a Copy call that answers through a CFStringRef*.
  auto copyGreeting = [](const NSString** out) { *out = NSString::alloc()->initWithUTF8String("hello"); };
  {
    RetainPtr<const NSString*> greeting = adopt(NSString::alloc()->initWithUTF8String("before"));
    const NSString** place = greeting.adoptInto();
    EXPECT_EQ(*place, nullptr) << "what was held is released first";
    EXPECT_EQ(liveObjectCount(), before);
    copyGreeting(place);
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->utf8(), "hello");
    EXPECT_EQ(greeting->retainCount(), 1u) << "adopted, not retained";
  }
  EXPECT_EQ(liveObjectCount(), before);
}

// ---------------------------------------------------------------------------

TEST(NSStringTest, UTF8InAndOut) {
  ScopedAutoreleasePool pool;
  struct Case {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},                 // é
      {"\xF0\x9F\x98\x80", true},            // U+1F600
      {"\xE4\xB8\xAD\xE6\x96\x87", true},    // CJK
      {"\xC0\x80", false},                   // the VM's NUL
      {"\xED\xA0\xBD\xED\xB8\x80", false},   // U+1F600 as surrogates
      {"\xC1\xBF", false},                   // overlong
      {"\xE0\x80\xAF", false},               // overlong
      {"\xF4\x90\x80\x80", false},           // beyond U+10FFFF
      {"\xC3", false},                       // cut short
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    NSString* s = NSString::stringWithUTF8String(c.bytes);
    EXPECT_EQ(s != nil, c.valid) << "bytes: " << c.bytes;
    if (s) {
      EXPECT_STREQ(s->UTF8String(), c.bytes);
    }
  }
  EXPECT_EQ(NSString::stringWithUTF8String(nullptr), nil);
  EXPECT_EQ(NSString::alloc()->initWithUTF8String("\xFF"), nil);
}

// ASCII is checked several bytes at a time: a byte that is not plain ASCII
// is found wherever it stands in the text, whatever the text's length.
TEST(NSStringTest, UTF8CheckedAtEveryPlace) {
  const struct {
    std::string_view bytes;
    bool valid;
  } inserts[] = {
      {"\xC3\xA9", true},            // é
      {"\xE2\x82\xAC", true},        // €
      {std::string_view("\0", 1), false},
      {"\xFF", false},
      {"\x80", false},                // a continuation byte alone
      {"\xC3", false},                // cut short by what follows
  };
  for (std::size_t length = 0; length <= 20; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const auto& insert : inserts) {
        std::string text(length, 'a');
        text.insert(at, insert.bytes);
        EXPECT_EQ(vostrel::isValidUTF8(text), insert.valid) << "length " << length << ", at " << at;
      }
    }
  }
}

TEST(NSStringTest, UTF8StringLivesUntilThePoolGoes) {
  long before = liveObjectCount();
  ScopedAutoreleasePool pool;
  NSString* s = NSString::alloc()->initWithUTF8String("outlives its owner");
  const char* text = s->UTF8String();
  s->release();
  EXPECT_STREQ(text, "outlives its owner");
  pool.release();
  EXPECT_EQ(liveObjectCount(), before);
}

TEST(NSStringTest, LengthCountsUTF16Units) {
  ScopedAutoreleasePool pool;
  EXPECT_EQ(S("abc")->length(), 3u);
  EXPECT_EQ(S("caf\xC3\xA9")->length(), 4u);
  EXPECT_EQ(S("a\xF0\x9F\x98\x80" "b")->length(), 4u);
}

TEST(NSStringTest, UTF16WithAByteOrderMark) {
  ScopedAutoreleasePool pool;
  const char le[] = "\xFF\xFE" "a\0\x3D\xD8\x00\xDE";  // a U+1F600, little-endian
  const char be[] = "\xFE\xFF" "\0a\xD8\x3D\xDE\x00";
  EXPECT_STREQ(NSString::stringWithBytes_length_encoding(le, 8, NSUTF16StringEncoding)->UTF8String(),
               "a\xF0\x9F\x98\x80");
  EXPECT_STREQ(NSString::stringWithBytes_length_encoding(be, 8, NSUTF16StringEncoding)->UTF8String(),
               "a\xF0\x9F\x98\x80");
  const char lone[] = "\xFF\xFE\x3D\xD8";  // an unpaired high surrogate
  EXPECT_EQ(NSString::stringWithBytes_length_encoding(lone, 4, NSUTF16StringEncoding), nil);
}

TEST(NSStringTest, CompareIsCaseSensitiveAndCanonical) {
  ScopedAutoreleasePool pool;
  struct Case {
    const char* a;
    const char* b;
    NSComparisonResult compare;
    BOOL literal;
    bool decomposes = false;  // the answer needs the canonical decomposition
  } cases[] = {
      {"Mivra", "Mivra", NSOrderedSame, YES},
      {"Apple", "Banana", NSOrderedAscending, NO},
      {"a", "B", NSOrderedDescending, NO},  // case-sensitive: 'a' after 'B'
      {"mivra", "Mivra", NSOrderedDescending, NO},
      {"abc", "abcd", NSOrderedAscending, NO},
      {"caf\xC3\xA9", "cafe\xCC\x81", NSOrderedSame, NO, true},  // precomposed and combining é
      {"\xC3\x85", "A\xCC\x8A", NSOrderedSame, NO, true},         // Å both ways
      {"\xEF\xAC\x81", "fi", NSOrderedDescending, NO},      // the ligature is only compatible, not canonical
      {"zebra", "\xC3\xA9t\xC3\xA9", NSOrderedDescending, NO, true},  // not localized: é sorts by its decomposition "e..."
  };
  for (const auto& c : cases) {
#if VOSTREL_CORE_ONLY
    // Built without ICU, compare: does not decompose.
    if (c.decomposes) continue;
#endif
    NSString* a = S(c.a);
    NSString* b = S(c.b);
    EXPECT_EQ(a->compare(b), c.compare) << c.a << " vs " << c.b;
    EXPECT_EQ(b->compare(a), -c.compare) << c.b << " vs " << c.a;
    EXPECT_EQ(a->isEqualToString(b), c.literal) << c.a << " vs " << c.b;
    EXPECT_EQ(a->isEqual(b), c.literal);
    if (c.literal) {
      EXPECT_EQ(a->hash(), b->hash());
    }
  }
  EXPECT_EQ(S("x")->compare(nil), NSOrderedDescending);
  EXPECT_EQ(S("x")->isEqualToString(nil), NO);
}

TEST(NSStringTest, PathUtilities) {
  ScopedAutoreleasePool pool;
  struct Case {
    const char* path;
    const char* last;
    const char* extension;
    const char* withoutLast;
    const char* withoutExtension;
  } cases[] = {
      {"/tmp/scratch.tiff", "scratch.tiff", "tiff", "/tmp", "/tmp/scratch"},
      {"/Applications/Mivra.app/", "Mivra.app", "app", "/Applications", "/Applications/Mivra"},
      {"/tmp/", "tmp", "", "/", "/tmp"},
      {"/", "/", "", "/", "/"},
      {"scratch", "scratch", "", "", "scratch"},
      {"/tmp/.hidden", ".hidden", "", "/tmp", "/tmp/.hidden"},
      {"/a.b/c", "c", "", "/a.b", "/a.b/c"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    NSString* p = S(c.path);
    EXPECT_STREQ(p->lastPathComponent()->UTF8String(), c.last) << c.path;
    EXPECT_STREQ(p->pathExtension()->UTF8String(), c.extension) << c.path;
    EXPECT_STREQ(p->stringByDeletingLastPathComponent()->UTF8String(), c.withoutLast) << c.path;
    EXPECT_STREQ(p->stringByDeletingPathExtension()->UTF8String(), c.withoutExtension) << c.path;
  }
  EXPECT_STREQ(S("/tmp")->stringByAppendingPathComponent(S("x"))->UTF8String(), "/tmp/x");
  EXPECT_STREQ(S("/tmp/")->stringByAppendingPathComponent(S("x"))->UTF8String(), "/tmp/x");
  EXPECT_STREQ(S("/")->stringByAppendingPathComponent(S("x"))->UTF8String(), "/x");
  EXPECT_STREQ(S("")->stringByAppendingPathComponent(S("x"))->UTF8String(), "x");
}

// ---------------------------------------------------------------------------

TEST(Collections, HoldWhatTheyContainAndLetGo) {
  long before = liveObjectCount();
  {
    ScopedAutoreleasePool pool;
    auto list = adopt(NSMutableArray::alloc()->initWithCapacity(2));
    auto owned = adopt(NSString::alloc()->initWithUTF8String("owned"));
    list->addObject(owned.get());
    EXPECT_EQ(owned->retainCount(), 2u);
    list->addObject(nil);  // refused, logged
    EXPECT_EQ(list->count(), 1u);
    EXPECT_EQ(list->objectAtIndex(5), nil);

    NSDictionary* d = NSDictionary::dictionaryWithObject_forKey(NSNumber::numberWithBool(NO), CFSTR("NSImageInterlaced"));
    // A key made elsewhere with the same text finds the entry.
    EXPECT_EQ(d->objectForKey(S("NSImageInterlaced")), NSNumber::numberWithBool(NO));
    EXPECT_EQ(d->objectForKey(S("other")), nil);

    auto m = adopt(NSMutableDictionary::alloc()->init());
    m->setObject_forKey(S("a"), CFSTR("URL"));
    m->setObject_forKey(S("b"), S("URL"));
    EXPECT_EQ(m->count(), 1u);
    EXPECT_STREQ(vostrel::as<NSString>(m->objectForKey(CFSTR("URL")))->UTF8String(), "b");
  }
  EXPECT_EQ(liveObjectCount(), before);
}

TEST(Collections, SortedArrayUsesTheComparatorAndIsNew) {
  ScopedAutoreleasePool pool;
  NSArray* names = NSArray::arrayWithObjects(S("pear"), S("Apple"), S("fig"), nil);
  auto byCompare = [](id a, id b, void*) -> NSInteger {
    return static_cast<NSString*>(a)->compare(static_cast<NSString*>(b));
  };
  NSArray* sorted = names->sortedArrayUsingFunction_context(byCompare, nullptr);
  ASSERT_EQ(sorted->count(), 3u);
  EXPECT_STREQ(vostrel::as<NSString>(sorted->objectAtIndex(0))->UTF8String(), "Apple");
  EXPECT_STREQ(vostrel::as<NSString>(sorted->objectAtIndex(2))->UTF8String(), "pear");
  EXPECT_NE(sorted, names);
  EXPECT_EQ(NSArray::arrayWithObjects(S("a"), nil, S("b"))->count(), 1u) << "nil ends the list";
}

// ---------------------------------------------------------------------------

class NSURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "Mivra.app");
    std::filesystem::create_directories(dir / "with space");
    vostrel::testing::writeFile(dir / "file.txt", "");
  }
  vostrel::testing::TempDir folder;
  const std::filesystem::path dir = folder.path();
  ScopedAutoreleasePool pool;
};

TEST_F(NSURLTest, FileURLsOfFilesAndDirectories) {
  std::string base = "file://" + dir.string();
  struct Case {
    std::string path;
    std::string absolute;
    std::string back;
  } cases[] = {
      {dir / "Mivra.app", base + "/Mivra.app/", dir / "Mivra.app"},
      {(dir / "Mivra.app").string() + "//", base + "/Mivra.app/", dir / "Mivra.app"},
      {dir / "file.txt", base + "/file.txt", dir / "file.txt"},
      {dir / "missing", base + "/missing", dir / "missing"},
      {dir / "with space", base + "/with%20space/", dir / "with space"},
      {dir / "caf\xC3\xA9#?%", base + "/caf%C3%A9%23%3F%25", dir / "caf\xC3\xA9#?%"},
      {"/", "file:///", "/"},
  };
  for (const auto& c : cases) {
    NSURL* url = NSURL::fileURLWithPath(S(c.path.c_str()));
    ASSERT_NE(url, nil) << c.path;
    EXPECT_EQ(url->absoluteString()->utf8(), c.absolute);
    EXPECT_EQ(url->path()->utf8(), c.back);
    // The string reads back to the same URL.
    NSURL* again = NSURL::URLWithString(url->absoluteString());
    ASSERT_NE(again, nil) << c.absolute;
    EXPECT_EQ(again->isEqual(url), YES) << c.absolute;
  }
  EXPECT_STREQ(NSURL::fileURLWithPath(S((dir / "Mivra.app").c_str()))->pathExtension()->UTF8String(), "app");
}

TEST_F(NSURLTest, NilAndEmptyAndRelativePaths) {
  EXPECT_EQ(NSURL::fileURLWithPath(nil), nil);
  EXPECT_EQ(NSURL::fileURLWithPath(S("")), nil);
  EXPECT_EQ(NSURL::alloc()->initFileURLWithPath(nil), nil);
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  NSURL* url = NSURL::fileURLWithPath(S("Mivra.app"));
  std::filesystem::current_path(cwd);
  EXPECT_EQ(url->path()->utf8(), (dir / "Mivra.app").string());
  EXPECT_EQ(NSURL::URLWithString(S("http://example.org/")), nil);
  EXPECT_EQ(NSURL::URLWithString(S("file:///bad%2")), nil);
  EXPECT_EQ(NSURL::URLWithString(S("file:///nul%00")), nil);
  EXPECT_STREQ(NSURL::URLWithString(S("file://localhost/tmp/a%20b"))->path()->UTF8String(), "/tmp/a b");
}

TEST_F(NSURLTest, InitFileURLGivesAnOwnedURL) {
  NSString* path = S((dir / "file.txt").c_str());
  long before = liveObjectCount();
  NSURL* url = NSURL::alloc()->initFileURLWithPath(path);
  ASSERT_NE(url, nil);
  EXPECT_EQ(url->retainCount(), 1u);
  url->release();
  EXPECT_EQ(liveObjectCount(), before);
}

// ---------------------------------------------------------------------------

TEST(NSLogTest, FormatsWithPrintfConversionsAndObjects) {
  ScopedAutoreleasePool pool;
  LogCapture log;
  NSLog(CFSTR("Error: %d"), -60006);
  NSLog(CFSTR("%@ and %@, %s %5.2f %lu%%"), S("string"), nil, "c", 3.14159, 7UL);
  NSLog(CFSTR("no %n writing"));
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "Error: -60006");
  EXPECT_EQ(log.lines[1], "string and (null), c  3.14 7%");
  EXPECT_EQ(log.lines[2], "no %n writing");
}

TEST(NSLogTest, WritesOneLineOnStandardError) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(pipeFds[1], STDERR_FILENO);
  NSLog(CFSTR("entered getAppsForFile"));
  NSLog(CFSTR("NSApplicationLoad() was not successful :(\n"));
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(pipeFds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(pipeFds[0]);
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [^\[]+\[\d+:[0-9a-f]+\] )");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, line)) << out;
  EXPECT_EQ(m.position(0), 0);
  // The text's own newline ends the second line: no empty line follows.
  EXPECT_TRUE(out.ends_with("] NSApplicationLoad() was not successful :(\n")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_NE(out.find("] entered getAppsForFile\n"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------

// Every way a program changes its environment shows; asking again without
// a change does not.
TEST(EnvironmentMarkTest, SeesEveryChange) {
  ::unsetenv("VOSTREL_MARK_A");
  ::unsetenv("VOSTREL_MARK_B");
  vostrel::EnvironmentMark mark;
  EXPECT_FALSE(mark.unchanged()) << "the first look";
  EXPECT_TRUE(mark.unchanged());
  const struct {
    const char* how;
    void (*change)();
  } changes[] = {
      {"a setting added", [] { ::setenv("VOSTREL_MARK_A", "1", 1); }},
      {"a setting given another value", [] { ::setenv("VOSTREL_MARK_A", "2", 1); }},
      {"a second setting added", [] { ::setenv("VOSTREL_MARK_B", "x", 1); }},
      {"a setting given its earlier value again", [] { ::setenv("VOSTREL_MARK_A", "1", 1); }},
      {"a setting removed", [] { ::unsetenv("VOSTREL_MARK_A"); }},
      {"a setting put", [] {
         static char entry[] = "VOSTREL_MARK_B=put";
         ::putenv(entry);
       }},
      {"the last one removed", [] { ::unsetenv("VOSTREL_MARK_B"); }},
  };
  for (const auto& c : changes) {
    c.change();
    EXPECT_FALSE(mark.unchanged()) << c.how;
    EXPECT_TRUE(mark.unchanged()) << c.how << ", asked again";
  }
  ::unsetenv("VOSTREL_MARK_A");
}

