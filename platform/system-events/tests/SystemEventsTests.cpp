// System Events through AESendMessage, launched the way the login item
// module launches it: the three login item events on an empty list, on
// items in order, with hidden flags and paths outside ASCII, additions of a
// path already listed, removals at every kind of position and past the end,
// specifier forms, a damaged store, requests it does not handle, values it
// refuses and the text it says why with, and how it quits (also once it
// cannot be reached). Then System Events among the user's other processes:
// connections that stall, crawl or crowd its socket delay no caller, a
// change whose caller gave up is not made, and without XDG_RUNTIME_DIR no
// other user can take its folder. Then the scripted peer: that each crafted
// reply reaches the sender as written, and that it quits by itself. Last,
// that nothing a death test's child starts outlives the test.
#include <vostrel-fixtures/LoginItems.h>

#include <foundation/FileDescriptors.h>
#include <vostrel-testing/Isolated.h>

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace vostrel::testing {
namespace {

namespace fs = std::filesystem;

constexpr AEKeyword kPath = FOUR_CHAR_CODE("ppth");
constexpr AEKeyword kHidden = FOUR_CHAR_CODE("hidn");
constexpr AEKeyword kName = FOUR_CHAR_CODE("pnam");
constexpr AEKeyword kClassKey = FOUR_CHAR_CODE("pcls");
const std::string kSmile = "\xF0\x9F\x98\x80";          // U+1F600
const std::string kCJKExtB = "\xF0\xA0\x80\x80";        // U+20000
const std::string kAccent = "r\xC3\xA9sum\xC3\xA9";     // résumé

using Desc = vostrel::ae::ScopedDesc;

struct Listed {
  std::string path, name;
  bool hidden;
  bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& l) {
  return out << "{" << l.path << ", " << l.name << ", " << (l.hidden ? "hidden" : "shown") << "}";
}

// The login items as System Events lists them ("properties of every login
// item"), or the status.
OSStatus list(std::vector<Listed>& out) {
  out.clear();
  Desc specifier(propertiesOfEveryLoginItem());
  Desc reply;
  if (OSStatus e = sendToSystemEvents(kAECoreSuite, kAEGetData, {{keyDirectObject, &specifier.d}}, &reply.d))
    return e;
  Desc items;
  if (OSErr e = AEGetParamDesc(&reply.d, keyDirectObject, typeAEList, &items.d)) return e;
  long count = 0;
  AECountItems(&items.d, &count);
  for (long i = 1; i <= count; ++i) {
    Desc record;
    if (OSErr e = AEGetNthDesc(&items.d, i, typeAERecord, nullptr, &record.d)) return e;
    Boolean hidden = 0;
    AEGetKeyPtr(&record.d, kHidden, typeBoolean, nullptr, &hidden, 1, nullptr);
    DescType cls = 0;
    AEGetKeyPtr(&record.d, kClassKey, typeType, nullptr, &cls, sizeof cls, nullptr);
    EXPECT_EQ(cls, FOUR_CHAR_CODE("logi"));
    Desc path;
    EXPECT_EQ(AEGetKeyDesc(&record.d, kPath, typeWildCard, &path.d), noErr);
    EXPECT_EQ(path.d.descriptorType, typeUnicodeText) << "ppth is utxt";
    out.push_back({textOf(record.d, kPath), textOf(record.d, kName), hidden != 0});
  }
  return noErr;
}

OSStatus add(const std::string& path, bool hidden, SInt32* position = nullptr, long ticks = 300) {
  const DescType loginItem = FOUR_CHAR_CODE("logi");
  Desc cls, properties(loginItemProperties(path, hidden ? 1 : 0)), location(insertionAtEnd());
  EXPECT_EQ(AECreateDesc(typeType, &loginItem, sizeof loginItem, &cls.d), noErr);
  Desc reply;
  const OSStatus status = sendToSystemEvents(
      kAECoreSuite, kAECreateElement,
      {{keyAEObjectClass, &cls.d}, {keyAEPropData, &properties.d}, {keyAEInsertHere, &location.d}}, &reply.d,
      ticks);
  if (status == noErr && position) {
    // The reply names the new item by its index.
    Desc made, key;
    EXPECT_EQ(AEGetParamDesc(&reply.d, keyDirectObject, typeObjectSpecifier, &made.d), noErr);
    EXPECT_EQ(AEGetKeyPtr(&made.d, keyAEKeyData, typeSInt32, nullptr, position, sizeof *position, nullptr), noErr);
  }
  return status;
}

OSStatus removeAt(SInt32 position, long ticks = 300) {
  Desc item(loginItemAt(position));
  return sendToSystemEvents(kAECoreSuite, kAEDelete, {{keyDirectObject, &item.d}}, nullptr, ticks);
}

std::vector<std::string> listedPaths() {
  std::vector<Listed> items;
  EXPECT_EQ(list(items), noErr);
  std::vector<std::string> paths;
  for (const auto& i : items) paths.push_back(i.path);
  return paths;
}

TEST(SystemEvents, AnEmptyListIsAnEmptyList) {
  Sandbox sandbox;
  sandbox.useRealSystemEvents();
  std::vector<Listed> items{{"x", "x", true}};
  ASSERT_EQ(list(items), noErr);
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(sandbox.processes().size(), 1u) << "launched once";
  EXPECT_FALSE(fs::exists(sandbox.autostartFolder())) << "reading writes nothing";
}

TEST(SystemEvents, ListsTheItemsInOrder) {
  Sandbox sandbox;
  sandbox.useRealSystemEvents();
  writeStore(sandbox, {{"/Applications/Mivra.app", false},
                       {"/Users/me/" + kAccent + " " + kSmile + ".txt", true},
                       {"/Applications/" + kCJKExtB + ".app", false}});
  std::vector<Listed> items;
  ASSERT_EQ(list(items), noErr);
  const std::vector<Listed> expected = {
      {"/Applications/Mivra.app", "Mivra", false},
      {"/Users/me/" + kAccent + " " + kSmile + ".txt", kAccent + " " + kSmile + ".txt", true},
      {"/Applications/" + kCJKExtB + ".app", kCJKExtB, false},
  };
  EXPECT_EQ(items, expected);
}

TEST(SystemEvents, AddsItemsAtTheEnd) {
  Sandbox sandbox;
  sandbox.useRealSystemEvents();
  struct Case {
    std::string path;
    bool hidden;
  };
  const std::vector<Case> cases = {
      {"/Applications/Mivra.app", false},
      {"/Applications/Hidden.app", true},
      {"/home/me/" + kSmile + kCJKExtB + " " + kAccent, false},
  };
  std::vector<Listed> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SInt32 position = 0;
    ASSERT_EQ(add(c.path, c.hidden, &position), noErr);
    expected.push_back({c.path, "", c.hidden});
    EXPECT_EQ(position, static_cast<SInt32>(expected.size()));
  }
  // A path is listed once: adding it again answers the item there.
  SInt32 again = 0;
  ASSERT_EQ(add("/Applications/Mivra.app", true, &again), noErr);
  EXPECT_EQ(again, 1);
  std::vector<Listed> items;
  ASSERT_EQ(list(items), noErr);
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].path, expected[i].path) << i;
    EXPECT_EQ(items[i].hidden, expected[i].hidden) << i;
  }
  // Each is an entry of the autostart folder, which the sessions read.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(sandbox.autostartFolder()))
    entries += e.path().extension() == ".desktop";
  EXPECT_EQ(entries, cases.size());
}

TEST(SystemEvents, RemovesTheItemAtAPosition) {
  struct Case {
    const char* what;
    SInt32 position;
    OSStatus status;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"the first", 1, noErr, {"/b", "/c"}},
      {"the middle", 2, noErr, {"/a", "/c"}},
      {"the last, from the end", -1, noErr, {"/a", "/b"}},
      {"past the end", 4, errAENoSuchObject, {"/a", "/b", "/c"}},
      {"position 0", 0, errAENoSuchObject, {"/a", "/b", "/c"}},
  };
  Sandbox sandbox;
  sandbox.useRealSystemEvents();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeStore(sandbox, {{"/a", false}, {"/b", true}, {"/c", false}});
    EXPECT_EQ(removeAt(c.position), c.status);
    EXPECT_EQ(listedPaths(), c.left);
  }
}

TEST(SystemEvents, AnswersOtherSpecifierForms) {
  Sandbox sandbox;
  sandbox.useRealSystemEvents();
  writeStore(sandbox, {{"/Applications/One.app", false}, {"/Applications/Two.app", true}});
  auto specifier = [](DescType property, std::function<AEDesc()> element) {
    if (!property) return element();
    AEDesc key, out, container = element();
    EXPECT_EQ(AECreateDesc(typeType, &property, sizeof property, &key), noErr);
    EXPECT_EQ(CreateObjSpecifier(cProperty, &container, formPropertyID, &key, false, &out), noErr);
    AEDisposeDesc(&key);
    AEDisposeDesc(&container);
    return out;
  };
  auto byOrdinal = [](DescType ordinal) {
    return [ordinal] {
      AEDesc key, out, null{typeNull, nullptr};
      EXPECT_EQ(AECreateDesc(typeAbsoluteOrdinal, &ordinal, sizeof ordinal, &key), noErr);
      EXPECT_EQ(CreateObjSpecifier(FOUR_CHAR_CODE("logi"), &null, formAbsolutePosition, &key, false, &out), noErr);
      AEDisposeDesc(&key);
      return out;
    };
  };
  auto byName = [](const std::string& name) {
    return [name] {
      AEDesc key, out, null{typeNull, nullptr};
      EXPECT_EQ(AECoercePtr(typeUTF8Text, name.data(), static_cast<Size>(name.size()), typeUnicodeText, &key), noErr);
      EXPECT_EQ(CreateObjSpecifier(FOUR_CHAR_CODE("logi"), &null, formName, &key, false, &out), noErr);
      AEDisposeDesc(&key);
      return out;
    };
  };
  // What comes back, flattened to text: a list's items joined with "|".
  auto render = [](const AEDesc& value) {
    std::string out;
    auto one = [](const AEDesc& v) -> std::string {
      if (v.descriptorType == typeBoolean) {
        Boolean b = 0;
        AEGetDescData(&v, &b, 1);
        return b ? "true" : "false";
      }
      if (v.descriptorType == typeAERecord) return "record";
      if (v.descriptorType == typeObjectSpecifier) {
        SInt32 n = 0;
        AEGetKeyPtr(&v, keyAEKeyData, typeSInt32, nullptr, &n, sizeof n, nullptr);
        return "item " + std::to_string(n);
      }
      Desc text;
      if (AECoerceDesc(&v, typeUTF8Text, &text.d) != noErr) return "?";
      std::string s(static_cast<std::size_t>(AEGetDescDataSize(&text.d)), '\0');
      AEGetDescData(&text.d, s.data(), static_cast<Size>(s.size()));
      return s;
    };
    if (value.descriptorType != typeAEList) return one(value);
    long count = 0;
    AECountItems(&value, &count);
    for (long i = 1; i <= count; ++i) {
      Desc item;
      AEGetNthDesc(&value, i, typeWildCard, nullptr, &item.d);
      out += (i > 1 ? "|" : "") + one(item.d);
    }
    return out;
  };
  struct Case {
    const char* what;
    AEDesc specifier;
    OSStatus status;
    std::string value;
  };
  std::vector<Case> cases;
  cases.push_back({"path of item 2", specifier(kPath, [] { return loginItemAt(2); }), noErr, "/Applications/Two.app"});
  cases.push_back({"hidden of every item", specifier(kHidden, byOrdinal(kAEAll)), noErr, "false|true"});
  cases.push_back({"name of the last item", specifier(kName, byOrdinal(kAELast)), noErr, "Two"});
  cases.push_back({"path of the item named One", specifier(kPath, byName("One")), noErr, "/Applications/One.app"});
  cases.push_back({"properties of the first", specifier(pProperties, byOrdinal(kAEFirst)), noErr, "record"});
  cases.push_back({"every item", specifier(0, byOrdinal(kAEAll)), noErr, "item 1|item 2"});
  cases.push_back({"item 3", specifier(kPath, [] { return loginItemAt(3); }), errAENoSuchObject, ""});
  cases.push_back({"a name nobody has", specifier(kPath, byName("Three")), errAENoSuchObject, ""});
  cases.push_back({"an unknown property", specifier(FOUR_CHAR_CODE("zzzz"), [] { return loginItemAt(1); }),
                   errAEEventNotHandled, ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Desc asked(c.specifier);
    Desc reply;
    EXPECT_EQ(sendToSystemEvents(kAECoreSuite, kAEGetData, {{keyDirectObject, &asked.d}}, &reply.d), c.status);
    if (c.status != noErr) continue;
    Desc value;
    ASSERT_EQ(AEGetParamDesc(&reply.d, keyDirectObject, typeWildCard, &value.d), noErr);
    EXPECT_EQ(render(value.d), c.value);
  }
}

TEST(SystemEvents, ReportsADamagedOldListAndKeepsItAside) {
  Sandbox sandbox;
  sandbox.useRealSystemEvents();
  fs::create_directories(sandbox.lockFolder());
  std::ofstream(sandbox.oldStoreFile()) << "this is not a login item list\n";
  std::vector<Listed> items;
  EXPECT_EQ(list(items), errAECorruptData);
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(sandbox.lockFolder()))
    if (e.path().filename().string().rfind("login-items.damaged-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream kept(aside[0]);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "this is not a login item list");
  // Reported once; from then on the list is empty and can be added to.
  ASSERT_EQ(list(items), noErr);
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(add("/Applications/Mivra.app", false), noErr);
  ASSERT_EQ(list(items), noErr);
  EXPECT_EQ(items.size(), 1u);
}

TEST(SystemEvents, RefusesWhatItDoesNotHandle) {
  Sandbox sandbox;
  sandbox.useRealSystemEvents();
  const DescType otherClass = FOUR_CHAR_CODE("cdis");
  const DescType loginItem = FOUR_CHAR_CODE("logi");
  Desc disk, logi, text, properties(loginItemProperties("/x", 0)), empty;
  ASSERT_EQ(AECreateDesc(typeType, &otherClass, 4, &disk.d), noErr);
  ASSERT_EQ(AECreateDesc(typeType, &loginItem, 4, &logi.d), noErr);
  ASSERT_EQ(AECoercePtr(typeUTF8Text, "hello", 5, typeUnicodeText, &text.d), noErr);
  ASSERT_EQ(AECreateList(nullptr, 0, true, &empty.d), noErr);
  struct Case {
    const char* what;
    AEEventClass cls;
    AEEventID id;
    std::vector<std::pair<AEKeyword, const AEDesc*>> parameters;
    OSStatus status;
  };
  const std::vector<Case> cases = {
      {"get of text", kAECoreSuite, kAEGetData, {{keyDirectObject, &text.d}}, errAENotAnObjSpec},
      {"get of nothing", kAECoreSuite, kAEGetData, {}, errAEParamMissed},
      {"make a disk", kAECoreSuite, kAECreateElement, {{keyAEObjectClass, &disk.d}, {keyAEPropData, &properties.d}},
       errAEEventNotHandled},
      {"make without a path", kAECoreSuite, kAECreateElement, {{keyAEObjectClass, &logi.d}, {keyAEPropData, &empty.d}},
       errAEParamMissed},
      {"make without a class", kAECoreSuite, kAECreateElement, {{keyAEPropData, &properties.d}}, errAEParamMissed},
      {"an event of another suite", FOUR_CHAR_CODE("misc"), FOUR_CHAR_CODE("slct"), {}, errAEEventNotHandled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Desc reply;
    EXPECT_EQ(sendToSystemEvents(c.cls, c.id, c.parameters, &reply.d), c.status);
  }
  std::vector<Listed> items;
  ASSERT_EQ(list(items), noErr);
  EXPECT_TRUE(items.empty()) << "nothing was added on the way";
}

TEST(SystemEvents, QuitsWhenAskedSignalledIdleOrUnreachable) {
  using Entry = proc::ProcessEntry;
  auto entryFile = [](const Entry& e) { return e.socketPath.substr(0, e.socketPath.size() - 5) + ".entry"; };
  struct Case {
    const char* what;
    std::function<void(Sandbox&, const Entry&)> stop;
  };
  const std::vector<Case> cases = {
      {"quit event",
       [](Sandbox&, const Entry&) {
         EXPECT_EQ(sendToSystemEvents(kCoreEventClass, FOUR_CHAR_CODE("quit"), {}, nullptr), noErr);
       }},
      {"SIGTERM", [](Sandbox&, const Entry& e) { ::kill(e.pid, SIGTERM); }},
      {"idle", [](Sandbox& s, const Entry&) { s.setEnv("VOSTREL_SYSTEM_EVENTS_IDLE_EXIT", "1"); }},
      // No sender can reach it any more.
      {"runtime folder removed", [](Sandbox& s, const Entry&) { fs::remove_all(s.runtimeFolder()); }},
      {"socket removed", [](Sandbox&, const Entry& e) { fs::remove(e.socketPath); }},
      {"entry removed", [&](Sandbox&, const Entry& e) { fs::remove(entryFile(e)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    sandbox.useRealSystemEvents();
    if (std::string_view(c.what) == "idle") c.stop(sandbox, Entry{});  // read when it starts
    std::vector<Listed> items;
    ASSERT_EQ(list(items), noErr);
    const auto running = sandbox.processes();
    ASSERT_EQ(running.size(), 1u);
    if (std::string_view(c.what) != "idle") c.stop(sandbox, running[0]);
    EXPECT_TRUE(waitUntilGone(running[0].pid, std::chrono::seconds(30)));
    // It went in order: its entry and socket are gone with it.
    EXPECT_FALSE(fs::exists(running[0].socketPath));
    EXPECT_FALSE(fs::exists(entryFile(running[0])));
    EXPECT_TRUE(sandbox.processes().empty());
  }
}

// What System Events answers an event: the reply's error number and text.
struct Answer {
  OSStatus status;
  std::string text;
};

Answer ask(const ProcessSerialNumber& psn, AEEventClass eventClass, AEEventID eventID,
           const std::vector<std::pair<AEKeyword, const AEDesc*>>& parameters) {
  Desc event(makeEvent(psn, eventClass, eventID));
  for (const auto& [keyword, desc] : parameters) EXPECT_EQ(AEPutParamDesc(&event.d, keyword, desc), noErr);
  Desc reply;
  if (OSStatus e = AESendMessage(&event.d, &reply.d, kAEWaitReply, 300)) return {e, "<no reply>"};
  SInt32 number = noErr;
  AEGetParamPtr(&reply.d, keyErrorNumber, typeSInt32, nullptr, &number, sizeof number, nullptr);
  return {static_cast<OSStatus>(number), textOf(reply.d, keyErrorString)};
}

TEST(SystemEvents, RefusesBadValuesAndSaysWhatWasWrong) {
  Sandbox sandbox;
  sandbox.useRealSystemEvents();
  writeStore(sandbox, {{"/Applications/Mivra.app", false}});
  ASSERT_EQ(listedPaths().size(), 1u);  // launched
  const ProcessSerialNumber psn = sandbox.processes().at(0).psn;

  auto text = [](DescType type, const std::string& bytes) {
    AEDesc d;
    EXPECT_EQ(AECreateDesc(type, bytes.data(), static_cast<Size>(bytes.size()), &d), noErr);
    return d;
  };
  auto record = [](std::vector<std::pair<AEKeyword, AEDesc>> fields) {
    AEDesc r;
    EXPECT_EQ(AECreateList(nullptr, 0, true, &r), noErr);
    for (auto& [key, value] : fields) {
      EXPECT_EQ(AEPutKeyDesc(&r, key, &value), noErr);
      AEDisposeDesc(&value);
    }
    return r;
  };
  auto element = [](DescType form, AEDesc key) {
    AEDesc out, null{typeNull, nullptr};
    EXPECT_EQ(CreateObjSpecifier(FOUR_CHAR_CODE("logi"), &null, form, &key, true, &out), noErr);
    return out;
  };
  const DescType loginItem = FOUR_CHAR_CODE("logi");
  Desc logi(text(typeType, std::string(reinterpret_cast<const char*>(&loginItem), 4)));
  Desc location(insertionAtEnd());
  const std::string notUTF8 = "/Applications/\xFF\xFE.app";
  const char16_t unpairedUnits[] = {u'/', 0xD800};  // a lone surrogate

  struct Case {
    const char* what;
    AEEventID id;
    std::function<AEDesc()> object;  // the properties of a make, or the object of a delete or get
    OSStatus status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a relative path", kAECreateElement,
       [&] { return record({{kPath, text(typeUTF8Text, "Applications/Mivra.app")}}); }, paramErr,
       "must be absolute, not \"Applications/Mivra.app\""},
      {"a path with a line break", kAECreateElement,
       [&] { return record({{kPath, text(typeUTF8Text, "/Applications/Two\nLines.app")}}); }, paramErr,
       "cannot start from an autostart entry"},
      {"a path that is not UTF-8", kAECreateElement, [&] { return record({{kPath, text(typeUTF8Text, notUTF8)}}); },
       errAECoercionFail, "is not UTF-8 or UTF-16 text"},
      {"a path of UTF-16 with a lone surrogate", kAECreateElement,
       [&] {
         return record({{kPath, text(typeUnicodeText, std::string(reinterpret_cast<const char*>(unpairedUnits),
                                                                  sizeof unpairedUnits))}});
       },
       errAECoercionFail, "is not UTF-8 or UTF-16 text"},
      {"a path that is a number", kAECreateElement, [&] { return record({{kPath, text(typeSInt32, "abcd")}}); },
       errAECoercionFail, "is not UTF-8 or UTF-16 text"},
      {"a hidden flag of two bytes", kAECreateElement,
       [&] { return record({{kPath, text(typeUTF8Text, "/x")}, {kHidden, text(typeBoolean, std::string(2, '\1'))}}); },
       errAECoercionFail, "hidden is not a boolean"},
      {"an index of three bytes", kAEDelete, [&] { return element(formAbsolutePosition, text(typeSInt32, std::string("\0\0\1", 3))); },
       errAECoercionFail, "the index is not a 32-bit integer"},
      {"an ordinal of three bytes", kAEDelete,
       [&] { return element(formAbsolutePosition, text(typeAbsoluteOrdinal, "all")); }, errAECoercionFail,
       "the ordinal is not a four-character code"},
      {"a name that is not UTF-8", kAEGetData, [&] { return element(formName, text(typeUTF8Text, notUTF8)); },
       errAECoercionFail, "the name is not UTF-8 or UTF-16 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Desc object(c.object());
    const Answer answer =
        c.id == kAECreateElement
            ? ask(psn, kAECoreSuite, c.id, {{keyAEObjectClass, &logi.d}, {keyAEPropData, &object.d}, {keyAEInsertHere, &location.d}})
            : ask(psn, kAECoreSuite, c.id, {{keyDirectObject, &object.d}});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_NE(answer.text.find(c.says), std::string::npos) << answer.text;
  }
  EXPECT_EQ(listedPaths(), std::vector<std::string>{"/Applications/Mivra.app"}) << "nothing changed on the way";
}

// Connections from the user's other processes that stall, crawl or crowd
// System Events' socket: a caller that asks properly is still answered
// within its normal time-out; System Events keeps neither a thread nor a
// descriptor for each of them, and closes the ones that stall or crawl
// without a reply.
TEST(SystemEvents, AStalledSlowOrCrowdingClientDelaysNoOther) {
  constexpr int kCrowd = 1000;
  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < kCrowd + 64) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kCrowd + 64);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < kCrowd + 64) GTEST_SKIP() << "this process may not open " << kCrowd + 64 << " descriptors";

  // What the other processes hold while the caller asks.
  struct Held {
    std::vector<UniqueFd> connections;
    std::vector<std::thread> writers;
    std::atomic<int> cutShort{0};
    ~Held() {
      for (auto& t : writers) t.join();
    }
  };
  auto connectTo = [](const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    return fd;
  };
  // Closed by the other end without a byte (a bound of 30 s stands for
  // "never").
  auto closedWithoutReply = [](int fd) {
    const struct timeval bound {30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
  };
  const std::uint8_t length[4] = {0, 0, 0, 100};
  struct Case {
    const char* what;
    std::function<void(const std::string& socket, Held&)> start;
    std::function<void(Held&)> after;  // what became of them
  };
  const std::vector<Case> cases = {
      {"two that send a length and then nothing",
       [&](const std::string& socket, Held& held) {
         for (int i = 0; i < 2; ++i) {
           held.connections.push_back(connectTo(socket));
           EXPECT_EQ(::send(held.connections.back().get(), length, 4, MSG_NOSIGNAL), 4);
         }
       },
       [&](Held& held) {
         for (const auto& fd : held.connections) EXPECT_TRUE(closedWithoutReply(fd.get()));
       }},
      {"two that send their event a byte every 50 ms",
       [&](const std::string& socket, Held& held) {
         for (int i = 0; i < 2; ++i) {
           held.writers.emplace_back([&held, fd = connectTo(socket), &length]() {
             for (std::size_t sent = 0; sent < 104; ++sent) {
               const std::uint8_t byte = sent < 4 ? length[sent] : 'x';
               if (::send(fd.get(), &byte, 1, MSG_NOSIGNAL) != 1) {
                 ++held.cutShort;  // closed by System Events
                 return;
               }
               std::this_thread::sleep_for(std::chrono::milliseconds(50));
             }
           });
         }
       },
       [&](Held& held) {
         for (auto& t : held.writers) t.join();
         held.writers.clear();
         EXPECT_EQ(held.cutShort, 2);
       }},
      {"1,000 held open, half of them with a length sent",
       [&](const std::string& socket, Held& held) {
         for (int i = 0; i < kCrowd; ++i) {
           held.connections.push_back(connectTo(socket));
           if (i % 2) {
             EXPECT_EQ(::send(held.connections.back().get(), length, 4, MSG_NOSIGNAL), 4);
           }
         }
       },
       [](Held&) {}},
  };
  auto count = [](const std::string& folder) {
    std::error_code ignored;
    return std::distance(fs::directory_iterator(folder, ignored), fs::directory_iterator());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    sandbox.useRealSystemEvents();
    ASSERT_TRUE(listedPaths().empty());  // launched
    const proc::ProcessEntry systemEvents = sandbox.processes().at(0);
    const std::string proc = "/proc/" + std::to_string(systemEvents.pid);
    const auto threads = count(proc + "/task"), descriptors = count(proc + "/fd");
    Held held;
    c.start(systemEvents.socketPath, held);
    EXPECT_EQ(add("/Applications/Mivra.app", false), noErr);
    EXPECT_EQ(listedPaths(), std::vector<std::string>{"/Applications/Mivra.app"});
    EXPECT_EQ(count(proc + "/task"), threads) << "no thread for a connection";
    EXPECT_LT(count(proc + "/fd"), descriptors + kCrowd / 2) << "no descriptor kept for each connection";
    c.after(held);
    EXPECT_EQ(sandbox.processes().size(), 1u);
    EXPECT_EQ(sandbox.processes().at(0).pid, systemEvents.pid);
  }
}

// A caller that gave up waiting (its time-out passed while System Events
// waited for the store's lock, held here as another writer holds it) was
// told errAETimeout; the change is not made once the lock comes free, so
// the retry that follows removes one item, not two.
TEST(SystemEvents, AChangeWhoseCallerGaveUpIsNotMade) {
  Sandbox sandbox;
  sandbox.useRealSystemEvents();
  writeStore(sandbox, {{"/a", false}, {"/b", false}, {"/c", false}});
  ASSERT_EQ(listedPaths().size(), 3u);  // launched
  {
    vostrel::FileLock lock(sandbox.lockFolder() + "/login-items.lock");
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(removeAt(1, 30), errAETimeout);
    EXPECT_EQ(add("/d", false, nullptr, 30), errAETimeout);
    EXPECT_EQ(listedPaths().size(), 3u) << "reading needs no lock";
  }
  EXPECT_EQ(removeAt(1), noErr);
  // Once it has quit, System Events is done with every event it took.
  ASSERT_TRUE(sandbox.stop());
  EXPECT_EQ(listedPaths(), (std::vector<std::string>{"/b", "/c"}));
}

// Without XDG_RUNTIME_DIR the runtime folder is one that no other user can
// take. Each case runs in a process of its own with a mount namespace of
// its own, whose /run is an empty file system, so that /run/user is the
// test's to make.
TEST(SystemEvents, WithoutXdgRuntimeDirNoOtherUserCanTakeTheRuntimeFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace, and a folder of another user's";
  Sandbox sandbox;  // holds the cases' sandboxes, and stops what they start
  for (const char* which : {"/run/user", "temporary folder", "taken"}) {
    const auto run = runIsolated("RuntimeFolder.OneCase", {{"VOSTREL_RUNTIME_CASE", which}});
    EXPECT_TRUE(run.passed()) << which << ": " << run.describe();
  }
}

TEST(RuntimeFolder, OneCase) {
  const char* which = std::getenv("VOSTREL_RUNTIME_CASE");
  if (!which) GTEST_SKIP() << "run by SystemEvents.WithoutXdgRuntimeDirNoOtherUserCanTakeTheRuntimeFolder";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("vostrel-test-run", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);

  Sandbox sandbox;
  sandbox.useRealSystemEvents();
  // A temporary folder as /tmp is: anyone may make a name in it.
  const std::string temporary = sandbox.root() + "/tmp";
  fs::create_directory(temporary);
  ::chmod(temporary.c_str(), 01777);
  ::chmod(sandbox.root().c_str(), 0755);
  sandbox.setEnv("TMPDIR", temporary);
  sandbox.setEnv("XDG_RUNTIME_DIR", std::nullopt);
  const std::string uid = std::to_string(::geteuid()), usual = temporary + "/vostrel-" + uid;
  std::string expected;
  if (std::string_view(which) == "/run/user") {
    ::mkdir("/run/user", 0755);
    ASSERT_EQ(::mkdir(("/run/user/" + uid).c_str(), 0700), 0);
    expected = "/run/user/" + uid + "/vostrel";
  } else if (std::string_view(which) == "temporary folder") {
    expected = usual;
  } else {
    ASSERT_EQ(::mkdir(usual.c_str(), 0700), 0);
    ASSERT_EQ(::chown(usual.c_str(), 65534, 65534), 0);
    expected = sandbox.home() + "/.vostrel-runtime";
  }

  std::mutex mutex;
  std::vector<std::string> lines;
  const LogSink before = setLogSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  EXPECT_EQ(proc::runtimeFolder(), expected);
  EXPECT_EQ(add("/Applications/Mivra.app", true), noErr);
  EXPECT_EQ(listedPaths(), std::vector<std::string>{"/Applications/Mivra.app"});
  EXPECT_EQ(proc::runtimeFolder(), expected);
  setLogSink(before);
  const auto running = sandbox.processes();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].socketPath.rfind(expected + "/", 0), 0u) << running[0].socketPath;
  // Said once, when the usual folder is taken.
  const auto told = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(usual + " belongs to uid 65534") != std::string::npos && l.find(expected) != std::string::npos;
  });
  EXPECT_EQ(told, std::string_view(which) == "taken" ? 1 : 0) << lines.size() << " lines";
}

// The scripted peer answers the messenger with what System Events never
// sends; each crafted reply arrives as written.
TEST(ScriptedPeer, CraftedRepliesReachTheSenderAsWritten) {
  using Items = std::vector<std::vector<Field>>;
  const Items noPath = {{Field::boolean(kHidden, 1)}};
  const Items noHidden = {{Field::text(kPath, "/Applications/A.app")}};
  const Items oddHidden = {{Field::text(kPath, "/Applications/A.app"), Field::boolean(kHidden, 2)}};
  const Items good = {{Field::text(kPath, "/Applications/A.app"), Field::boolean(kHidden, 0)}};
  struct Case {
    const char* what;
    std::function<void(PeerScript&)> script;
    OSStatus status;        // what the messenger's steps give
    const char* firstPath;  // ppth of the first element, when the reply is handed over
    int hiddenByte;         // its hidn byte, -1 when absent
  };
  const std::vector<Case> cases = {
      {"errn 0", [&](PeerScript& s) { s.answer(replyParameters(&good, 0)); }, noErr, "/Applications/A.app", 0},
      {"errn nonzero", [&](PeerScript& s) { s.answer(replyParameters(&good, errAENoSuchObject)); }, errAENoSuchObject,
       nullptr, -1},
      {"errn above 16 bits", [&](PeerScript& s) { s.answer(replyParameters(&good, 0x12345)); },
       static_cast<SInt16>(0x2345), nullptr, -1},
      {"no direct object", [&](PeerScript& s) { s.answer(replyParameters(nullptr, std::nullopt)); }, noErr, nullptr,
       -1},
      {"an element without ppth", [&](PeerScript& s) { s.answer(replyParameters(&noPath, std::nullopt)); }, noErr,
       "<none>", 1},
      {"an element without hidn", [&](PeerScript& s) { s.answer(replyParameters(&noHidden, std::nullopt)); }, noErr,
       "/Applications/A.app", -1},
      {"a hidn byte of 2", [&](PeerScript& s) { s.answer(replyParameters(&oddHidden, std::nullopt)); }, noErr,
       "/Applications/A.app", 2},
      {"never answers", [](PeerScript& s) { s.silent(); }, errAETimeout, nullptr, -1},
      {"quits mid-event", [](PeerScript& s) { s.exitWithoutReply(); }, connectionInvalid, nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    PeerScript script;
    c.script(script);
    sandbox.useScriptedPeer(script);
    Desc specifier(propertiesOfEveryLoginItem());
    Desc reply;
    ASSERT_EQ(sendToSystemEvents(kAECoreSuite, kAEGetData, {{keyDirectObject, &specifier.d}}, &reply.d, 30), c.status);
    auto recorded = recordedEvents(sandbox.peerRecordFolder());
    ASSERT_EQ(recorded.size(), 1u);
    Desc sent(recorded[0]);
    Desc object;
    EXPECT_EQ(AEGetParamDesc(&sent.d, keyDirectObject, typeObjectSpecifier, &object.d), noErr) << "what was sent";
    if (c.status != noErr) continue;
    Desc items;
    const OSErr hasList = AEGetParamDesc(&reply.d, keyDirectObject, typeAEList, &items.d);
    if (!c.firstPath) {
      EXPECT_EQ(hasList, errAEDescNotFound);
      continue;
    }
    ASSERT_EQ(hasList, noErr);
    Desc first;
    ASSERT_EQ(AEGetNthDesc(&items.d, 1, typeAERecord, nullptr, &first.d), noErr);
    EXPECT_EQ(textOf(first.d, kPath), c.firstPath);
    std::uint8_t byte = 0;
    Size size = 0;
    const OSErr hidden = AEGetKeyPtr(&first.d, kHidden, typeWildCard, nullptr, &byte, 1, &size);
    EXPECT_EQ(hidden == noErr ? static_cast<int>(byte) : -1, c.hiddenByte);
  }
}

// The scripted peer quits by itself as System Events does, after the idle
// time, and also once the runtime folder it registered in is gone: a peer
// whose test died without its teardown does not run on.
TEST(ScriptedPeer, QuitsWhenIdleAndWhenItsSocketIsGone) {
  struct Case {
    const char* what;
    std::function<void(Sandbox&)> beforeStart, afterStart;
  };
  const std::vector<Case> cases = {
      {"idle", [](Sandbox& s) { s.setEnv("VOSTREL_SYSTEM_EVENTS_IDLE_EXIT", "1"); }, [](Sandbox&) {}},
      {"runtime folder removed", [](Sandbox&) {}, [](Sandbox& s) { fs::remove_all(s.runtimeFolder()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    c.beforeStart(sandbox);
    PeerProcess peer(sandbox, PeerScript().answerEmpty(), "peer");
    c.afterStart(sandbox);
    EXPECT_TRUE(waitUntilGone(peer.pid(), std::chrono::seconds(10)));
  }
}

// A death test's child re-runs the test's set-up and dies without its
// teardown. Its sandbox is made inside the test's own, and what it launched
// (detached, a child of no one's) stops when the test's sandbox ends, which
// takes the child's folder with it.
TEST(SandboxDeathTest, WhatADeathTestsChildStartedEndsWithTheTestsSandbox) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string root;
  {
    Sandbox sandbox;
    root = sandbox.root();
    EXPECT_DEATH(
        {
          Sandbox child;
          child.useScriptedPeer(PeerScript());
          sendToSystemEvents(kCoreEventClass, FOUR_CHAR_CODE("ping"), {}, nullptr);
          std::fprintf(stderr, "sandbox %s\n", child.root().c_str());
          std::abort();
        },
        "sandbox " + root + "/sandbox-");
    EXPECT_EQ(processesStartedIn(root).size(), 1u) << "the peer the child launched runs until the sandbox ends";
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(processesStartedIn(root).empty());
}

}  // namespace
}  // namespace vostrel::testing
