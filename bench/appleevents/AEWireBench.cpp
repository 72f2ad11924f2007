// Benchmark of the Apple Event wire format against memcpy: System Events'
// reply of 1,000 login item records is flattened and read back, and the
// same number of bytes is copied with memcpy; the table gives the median
// times in microseconds and their ratio (wire / memcpy).
//
// The reply is shaped like the real one: a list of records with the class
// (type), the name and the path (utxt) and the hidden flag (bool).
//
// Left out: the socket; only the in-memory writer and reader are timed.
#include <platform/AppleEvents.h>

#include <algorithm>
#include <chrono>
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

template <class F>
double medianMicroseconds(int rounds, F&& body) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    body();
    auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
  return times[static_cast<std::size_t>(rounds / 2)];
}

}  // namespace

int main(int argc, char** argv) {
  const int items = 1000;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 301;

  AEDesc reply;
  makeReply(&reply, items);
  std::vector<std::uint8_t> bytes;
  check(vostrel::ae::flatten(reply, bytes), "flatten");

  std::vector<std::uint8_t> scratch;
  double flattenTime = medianMicroseconds(rounds, [&] {
    check(vostrel::ae::flatten(reply, scratch), "flatten");
    keep(scratch.data());
  });
  double readTime = medianMicroseconds(rounds, [&] {
    AEDesc back;
    check(vostrel::ae::unflatten(bytes.data(), bytes.size(), &back), "unflatten");
    keep(back.dataHandle);
    AEDisposeDesc(&back);
  });
  double roundTrip = medianMicroseconds(rounds, [&] {
    AEDesc back;
    check(vostrel::ae::flatten(reply, scratch), "flatten");
    check(vostrel::ae::unflatten(scratch.data(), scratch.size(), &back), "unflatten");
    keep(back.dataHandle);
    AEDisposeDesc(&back);
  });
  std::vector<std::uint8_t> copy(bytes.size());
  double copyTime = medianMicroseconds(rounds, [&] {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    keep(copy.data());
  });
  AEDisposeDesc(&reply);

  std::printf("reply of %d login item records: %zu bytes on the wire, median of %d rounds\n", items, bytes.size(),
              rounds);
  std::printf("%-28s %12s\n", "operation", "microseconds");
  std::printf("%-28s %12.1f\n", "flatten", flattenTime);
  std::printf("%-28s %12.1f\n", "read back (and dispose)", readTime);
  std::printf("%-28s %12.1f\n", "flatten + read back", roundTrip);
  std::printf("%-28s %12.2f\n", "memcpy of the same bytes", copyTime);
  std::printf("ratio (flatten + read back) / memcpy: %.0f\n", copyTime > 0 ? roundTrip / copyTime : 0.0);
  std::printf("RATIO\tAE wire, %d records: flatten + read back\t%.0f\tmemcpy of the same bytes\t-\n", items,
              copyTime > 0 ? roundTrip / copyTime : 0.0);
  return 0;
}
