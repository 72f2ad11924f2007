// Benchmark of the Apple Event wire format against memcpy: System Events'
// reply of 10, 100, 1,000 and 10,000 login item records is flattened and
// read back, and the same number of bytes is copied with memcpy; each
// warmed alike and sampled in turn (bench/Samples.h). The table gives the
// median and minimum times in microseconds and the ratio of the medians
// (wire / memcpy), a reference with no goal: memcpy does less work.
//
// The reply is shaped like the real one: a list of records with the class
// (type), the name and the path (utxt) and the hidden flag (bool).
//
// Left out: the socket; only the in-memory writer and reader are timed.
#include "Samples.h"

#include <platform/AppleEvents.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(OSStatus err, const char* what) {
  if (err != noErr) {
    std::fprintf(stderr, "ae-wire-bench: %s failed: %d\n", what, static_cast<int>(err));
    std::exit(1);
  }
}

void putText(AEDesc* record, AEKeyword key, const std::string& utf8) {
  AEDesc text;
  check(AECoercePtr(typeUTF8Text, utf8.data(), static_cast<Size>(utf8.size()), typeUnicodeText, &text), "text");
  check(AEPutParamDesc(record, key, &text), "put text");
  AEDisposeDesc(&text);
}

void makeReply(AEDesc* reply, int items) {
  AEDesc list;
  check(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 1, kAnyTransactionID, reply), "reply");
  check(AECreateList(nullptr, 0, false, &list), "list");
  for (int i = 0; i < items; ++i) {
    AEDesc record;
    check(AECreateList(nullptr, 0, true, &record), "record");
    FourCharCode logi = FOUR_CHAR_CODE("logi");
    check(AEPutParamPtr(&record, FOUR_CHAR_CODE("pcls"), typeType, &logi, 4), "pcls");
    std::string name = "Login Item " + std::to_string(i);
    putText(&record, FOUR_CHAR_CODE("pnam"), name);
    putText(&record, FOUR_CHAR_CODE("ppth"), "/Applications/Utilities/" + name + ".app");
    Boolean hidden = static_cast<Boolean>(i % 2);
    check(AEPutParamPtr(&record, FOUR_CHAR_CODE("hidn"), typeBoolean, &hidden, 1), "hidn");
    check(AEPutDesc(&list, 0, &record), "append");
    AEDisposeDesc(&record);
  }
  check(AEPutParamDesc(reply, keyDirectObject, &list), "----");
  AEDisposeDesc(&list);
}

// Keeps the compiler from dropping work whose result is never read.
void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

}  // namespace

int main() {
  std::printf("microseconds, median and minimum of %d samples\n", bench::kSamples);
  std::printf("%8s %9s %19s %19s %19s %19s %7s\n", "records", "bytes", "flatten", "read back", "both",
              "memcpy", "ratio");
  for (const int items : {10, 100, 1000, 10000}) {
    AEDesc reply;
    makeReply(&reply, items);
    std::vector<std::uint8_t> bytes;
    check(vostrel::ae::flatten(reply, bytes), "flatten");
    std::vector<std::uint8_t> scratch, copy(bytes.size());
    auto flatten = [&] {
      check(vostrel::ae::flatten(reply, scratch), "flatten");
      keep(scratch.data());
    };
    auto readBack = [&] {
      AEDesc back;
      check(vostrel::ae::unflatten(bytes.data(), bytes.size(), &back), "unflatten");
      keep(back.dataHandle);
      AEDisposeDesc(&back);
    };
    auto both = [&] {
      flatten();
      AEDesc back;
      check(vostrel::ae::unflatten(scratch.data(), scratch.size(), &back), "unflatten");
      keep(back.dataHandle);
      AEDisposeDesc(&back);
    };
    auto memcpyPeer = [&] {
      std::memcpy(copy.data(), bytes.data(), bytes.size());
      keep(copy.data());
    };
    // About 10 ms of the round trip a sample.
    const int calls = std::max(1, 30000 / items);
    auto t = bench::alternate(calls, calls, {flatten, readBack, both, memcpyPeer});
    AEDisposeDesc(&reply);
    const double ratio = t[3].median > 0 ? t[2].median / t[3].median : 0.0;
    std::printf("%8d %9zu %s %s %s %s %7.0f\n", items, bytes.size(), bench::text(t[0]).c_str(),
                bench::text(t[1]).c_str(), bench::text(t[2]).c_str(), bench::text(t[3]).c_str(), ratio);
    bench::ratio("AE wire, " + std::to_string(items) + " records: flatten + read back", ratio,
                 "memcpy of the same bytes", "-", std::nullopt);
  }
  return 0;
}
