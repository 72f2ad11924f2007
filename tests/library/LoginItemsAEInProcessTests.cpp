// The login item module against System Events' handlers registered in this
// very process: the real registry, transport, wire format and login item
// store, with no program to launch. This is how the module is tested on
// processors whose builds have no Launch Services; it runs on every build.
//
// The bytes of the properties record that the module sends for an add are
// written out below, so that a processor of the other byte order that got
// them wrong would fail here.
#include "LoginItemRecords.h"

#include "Handlers.h"

#include <platform/AppleEvents.h>
#include <platform/Processes.h>
#include <processes/Registration.h>

#include <vostrel-fixtures/LoginItems.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#if VOSTREL_CORE_ONLY
#include <platform/LaunchServices.h>
// Builds without Launch Services: nothing can be launched, and the peer
// below is always running, so the module never needs to.
OSStatus LSFindApplicationForInfo(OSType, CFStringRef, CFStringRef, FSRef*, CFURLRef*) {
  return kLSApplicationNotFoundErr;
}
OSStatus LSOpenApplication(const LSApplicationParameters*, ProcessSerialNumber*) {
  return kLSApplicationNotFoundErr;
}
#endif

namespace fs = std::filesystem;

namespace {

using Item = vostrel::testing::LoginItemRecord;

std::vector<Item> copyItems(OSStatus* status) {
  vostrel::ScopedAutoreleasePool pool;
  return vostrel::testing::copyLoginItemRecords(status);
}

class InProcessSystemEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    store.emplace(vostrel::loginitems::Store::forUser());
    ASSERT_EQ(vostrel::proc::registerApplication(
                  vostrel::systemevents::kSignature,
                  [this](const AppleEvent& event, AppleEvent& reply) -> OSErr {
                    {
                      std::lock_guard<std::mutex> lock(seenMutex);
                      AEDesc copy;
                      if (AEDuplicateDesc(&event, &copy) == noErr) seen.push_back(copy);
                    }
                    return vostrel::systemevents::handleEvent(event, reply, *store);
                  },
                  &registration),
              noErr);
  }
  void TearDown() override {
    registration.reset();
    for (AEDesc& d : seen) AEDisposeDesc(&d);
    seen.clear();
    EXPECT_EQ(vostrel::ae::liveDescriptorCount(), 0);
  }

  std::string folder(const std::string& name) {
    std::string path = root + "/" + name;
    fs::create_directories(path);
    return path;
  }

  vostrel::testing::Sandbox sandbox;
  const std::string root = sandbox.root();
  std::optional<vostrel::loginitems::Store> store;
  std::unique_ptr<vostrel::proc::Registration> registration;
  std::mutex seenMutex;
  std::vector<AEDesc> seen;
};

}  // namespace

TEST_F(InProcessSystemEvents, ListsAddsAndRemoves) {
  OSStatus status;
  EXPECT_TRUE(copyItems(&status).empty());
  EXPECT_EQ(status, noErr) << "an empty list is an empty array";

  const std::string a = folder("Mivra.app"), b = folder("Caf\xC3\xA9 \xF0\x9F\x98\x80.app"), c = folder("Tools");
  for (const auto& [path, hidden] : {std::pair{a, true}, {b, false}, {c, true}}) {
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.c_str()), static_cast<CFIndex>(path.size()), true);
    EXPECT_EQ(LIAEAddURLAtEnd(url, hidden), noErr) << path;
    CFRelease(url);
  }
  const std::string missing = root + "/gone.app";
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(missing.c_str()), static_cast<CFIndex>(missing.size()), true);
  const std::size_t eventsBefore = seen.size();
  EXPECT_EQ(LIAEAddURLAtEnd(url, false), fnfErr);
  EXPECT_EQ(seen.size(), eventsBefore) << "nothing sent for a missing file";
  CFRelease(url);

  std::vector<Item> items = copyItems(&status);
  ASSERT_EQ(status, noErr);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].path, a);
  EXPECT_TRUE(items[0].hidden);
  EXPECT_EQ(items[1].path, b);
  EXPECT_FALSE(items[1].hidden);
  EXPECT_EQ(items[2].path, c);

  EXPECT_EQ(LIAERemove(3), errAENoSuchObject) << "past the end";
  EXPECT_EQ(LIAERemove(0), noErr);
  items = copyItems(&status);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, b);
  EXPECT_EQ(items[1].path, c);
}

TEST_F(InProcessSystemEvents, TheAddEventCarriesTheSameBytesOnEveryProcessor) {
  const std::string path = folder("A.app");
  FSRef ref;
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
  ASSERT_EQ(LIAEAddRefAtEnd(&ref, true), noErr);
  ASSERT_EQ(seen.size(), 1u);
  const AEDesc& event = seen[0];

  DescType eventClass = 0, eventID = 0, type;
  Size size;
  ASSERT_EQ(AEGetAttributePtr(&event, keyEventClassAttr, typeType, &type, &eventClass, 4, &size), noErr);
  ASSERT_EQ(AEGetAttributePtr(&event, keyEventIDAttr, typeType, &type, &eventID, 4, &size), noErr);
  EXPECT_EQ(eventClass, FOUR_CHAR_CODE("core"));
  EXPECT_EQ(eventID, FOUR_CHAR_CODE("crel"));
  EXPECT_EQ(eventClass, 0x636F7265u) << "'core' is the number whose big-endian bytes spell it";

  // The properties: a record of ppth (the path as UTF-16) and hidn.
  AEDesc properties;
  ASSERT_EQ(AEGetParamDesc(&event, keyAEPropData, typeAERecord, &properties), noErr);
  AEDesc ppth;
  ASSERT_EQ(AEGetParamDesc(&properties, FOUR_CHAR_CODE("ppth"), typeWildCard, &ppth), noErr);
  std::vector<std::uint8_t> text;
  ASSERT_EQ(vostrel::ae::flatten(ppth, text), noErr);
  std::vector<std::uint8_t> expectedText = {'A', 'E', 'W', '1', 'u', 't', 'x', 't', 0};
  const std::size_t units = path.size();  // ASCII: one UTF-16 unit a byte
  for (int shift : {24, 16, 8, 0}) expectedText.push_back(static_cast<std::uint8_t>((units * 2) >> shift));
  for (char ch : path) {
    expectedText.push_back(0);
    expectedText.push_back(static_cast<std::uint8_t>(ch));
  }
  EXPECT_EQ(text, expectedText) << "magic, type, kind, big-endian length, big-endian UTF-16";

  AEDesc hidn;
  ASSERT_EQ(AEGetParamDesc(&properties, FOUR_CHAR_CODE("hidn"), typeWildCard, &hidn), noErr);
  std::vector<std::uint8_t> flag;
  ASSERT_EQ(vostrel::ae::flatten(hidn, flag), noErr);
  EXPECT_EQ(flag, (std::vector<std::uint8_t>{'A', 'E', 'W', '1', 'b', 'o', 'o', 'l', 0, 0, 0, 0, 1, 1}));
  AEDisposeDesc(&hidn);
  AEDisposeDesc(&ppth);
  AEDisposeDesc(&properties);
}
