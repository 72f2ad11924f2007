// libFuzzer target for System Events' login item handlers
// (platform/system-events/Handlers.cpp) on decoded events.
//
// Each input is read as a flattened descriptor; one that is an Apple event
// is handled against a login item store in a scratch folder that holds the
// same three items before every input, so that no input's effect depends on
// the ones before it. Then:
// - a failure is the reply's keyErrorNumber, with a keyErrorString that is
//   UTF-16 text saying what went wrong; a success has no keyErrorNumber;
// - the store reads back whole, every item an absolute UTF-8 path without
//   U+0000;
// - handled again for a sender that has gone, the event leaves the store's
//   file as it was;
// - the Apple Event storage census is back where it was.
// ASan and UBSan catch what the checks do not.
//
// The store is in the runner's scratch folder (Scratch.h).
//
// Left out: the program around the handlers (main.cpp) and the transport;
// transport_fuzz.cpp fuzzes the transport.
#include "Handlers.h"
#include "Scratch.h"

#include <loginitems/LoginItemStore.h>

#include <platform/Foundation.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using vostrel::fuzz::fail;

using vostrel::loginitems::Item;
using vostrel::loginitems::Store;

const std::vector<Item> kItems = {
    {"/Applications/Mivra.app", false}, {"/Users/me/notes.txt", true}, {"/Applications/Other.app", false}};

std::optional<Store> g_store;

// The folder's entries, by name, as text: what a change would alter.
std::string fileText() {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(g_store->folder())) {
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().filename()] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string out;
  for (const auto& [name, text] : files) out += name + "\n" + text + "\n";
  return out;
}

void resetStore() {
  if (g_store->transact([](std::vector<Item>& items) {
        items = kItems;
        return noErr;
      }) != noErr)
    fail("the store cannot be set up");
}

void checkReply(OSErr result, const AppleEvent& reply) {
  SInt32 number = 0;
  const OSErr got = AEGetParamPtr(&reply, keyErrorNumber, typeSInt32, nullptr, &number, sizeof number, nullptr);
  if (result == noErr) {
    if (got != errAEDescNotFound) fail("a success with an error number");
    return;
  }
  if (got != noErr || number != result) fail("a failure whose reply does not carry its number");
  vostrel::ae::ScopedDesc text;
  if (AEGetParamDesc(&reply, keyErrorString, typeWildCard, &text.d) != noErr) fail("a failure without a text");
  if (text.d.descriptorType != typeUnicodeText || AEGetDescDataSize(&text.d) == 0) fail("an error text that is no utxt");
}

void checkStore() {
  std::vector<Item> items;
  if (g_store->read(items) != noErr) fail("the store does not read back whole");
  for (const auto& item : items) {
    if (item.path.empty() || item.path[0] != '/' || item.path.find('\0') != std::string::npos ||
        !vostrel::isValidUTF8(item.path))
      fail("the store holds a path that is not an absolute UTF-8 path");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_store.emplace(vostrel::fuzz::scratchFolder("store"), std::vector<std::string>{});
  // The handlers' log lines (a sender that has gone) say nothing here.
  vostrel::setLogSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const long before = vostrel::ae::liveDescriptorCount();
  {
    vostrel::ae::ScopedDesc event;
    if (vostrel::ae::unflatten(data, size, &event.d) != noErr || event.d.descriptorType != typeAppleEvent) return 0;
    for (const bool senderGone : {false, true}) {
      resetStore();
      const std::string was = fileText();
      vostrel::ae::ScopedDesc reply;
      if (AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 1, 0, &reply.d) != noErr) fail("no reply event");
      vostrel::systemevents::Caller caller;
      if (senderGone) caller.senderHasGone = [] { return true; };
      const OSErr result = vostrel::systemevents::handleEvent(event.d, reply.d, *g_store, &caller);
      checkReply(result, reply.d);
      checkStore();
      if (senderGone && fileText() != was) fail("a change was made for a sender that has gone");
    }
  }
  if (vostrel::ae::liveDescriptorCount() != before) fail("descriptors left behind");
  return 0;
}
