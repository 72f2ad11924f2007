// Benchmark of reading the login item list through System Events, against
// the limit measured in the same run: a raw round trip of the same numbers
// of bytes over a Unix socket to another process (a new connection each
// time, as every event has), plus the one stat per item that resolving the
// paths costs. With 10, 100, 1,000 and 10,000 items; warm (System Events
// running), the call, its two parts (for reference) and the limit warmed
// alike and sampled in turn (bench/Samples.h); cold (System Events
// launched by the call, stopped untimed before each), as many samples.
// Goals: warm within 3 times the limit at every size, cold under 100 ms at
// 1,000 items (the other sizes' cold times are shown for reference).
//
// The call measured is the login item module's LIAECopyLoginItems when the
// libVostrel.so given as the first argument exports it; otherwise a
// stand-in that takes the module's steps with the platform's calls (find or
// launch System Events, send core/getd for the properties of every login
// item, turn each record of the reply into a dictionary with a URL from
// FSPathMakeRef and a hidden flag). The table says which was measured.
//
// Everything happens in a scratch user of its own (a Sandbox of the test
// fixtures), with the build's System Events; it is stopped at the end. The
// items are entries of the user's autostart folder, written by the login
// item store as it writes every added item; warm, System Events answers
// from its listing kept under the folder watch; cold, it reads every entry.
//
// Left out: writes (core/crel, core/delo), whose cost is the store's fsync.
#include "Samples.h"

#include <platform/AESend.h>
#include <platform/CoreFoundation.h>
#include <platform/Files.h>
#include <platform/LaunchServices.h>
#include <platform/Processes.h>
#include <processes/Registration.h>

#include <vostrel-fixtures/LoginItems.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "loginitems-bench: %s\n", why.c_str());
  std::exit(1);
}

void check(OSStatus err, const char* what) {
  if (err != noErr) die(std::string(what) + " failed: " + std::to_string(err));
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

using CopyLoginItems = OSStatus (*)(CFArrayRef*);

AppleEvent getdEvent(const ProcessSerialNumber& psn) {
  AEDesc address, specifier = vostrel::testing::propertiesOfEveryLoginItem();
  AppleEvent event;
  check(AECreateDesc(typeProcessSerialNumber, &psn, sizeof psn, &address), "address");
  check(AECreateAppleEvent(kAECoreSuite, kAEGetData, &address, kAutoGenerateReturnID, kAnyTransactionID, &event),
        "event");
  check(AEPutParamDesc(&event, keyDirectObject, &specifier), "----");
  AEDisposeDesc(&address);
  AEDisposeDesc(&specifier);
  return event;
}

// The module's steps, with the platform's calls.
OSStatus standInCopyLoginItems(CFArrayRef* itemsPtr) {
  ProcessSerialNumber psn;
  if (OSStatus e = vostrel::testing::findSystemEvents(&psn)) return e;
  AppleEvent event = getdEvent(psn), reply;
  OSStatus err = AESendMessage(&event, &reply, kAEWaitReply, 300);
  AEDisposeDesc(&event);
  if (err) return err;
  SInt32 number = 0;
  if (AEGetParamPtr(&reply, keyErrorNumber, typeSInt32, nullptr, &number, sizeof number, nullptr) == noErr &&
      number != 0) {
    AEDisposeDesc(&reply);
    return static_cast<SInt16>(number);
  }
  AEDescList list;
  err = AEGetParamDesc(&reply, keyDirectObject, typeAEList, &list);
  AEDisposeDesc(&reply);
  if (err) return err;
  long count = 0;
  AECountItems(&list, &count);
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (long i = 1; i <= count && err == noErr; ++i) {
    AERecord record;
    err = AEGetNthDesc(&list, i, typeAERecord, nullptr, &record);
    if (err) break;
    char path[1024];
    Size size = 0;
    err = AEGetParamPtr(&record, FOUR_CHAR_CODE("ppth"), typeUTF8Text, nullptr, path, 1023, &size);
    if (!err) {
      path[std::min<Size>(size, 1023)] = '\0';
      FSRef ref;
      CFURLRef url = FSPathMakeRef(reinterpret_cast<const UInt8*>(path), &ref, nullptr) == noErr
                         ? CFURLCreateFromFSRef(kCFAllocatorDefault, &ref)
                         : CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                                   reinterpret_cast<const UInt8*>(path),
                                                                   static_cast<CFIndex>(std::strlen(path)), false);
      Boolean hidden = 0;
      AEGetParamPtr(&record, FOUR_CHAR_CODE("hidn"), typeBoolean, nullptr, &hidden, 1, nullptr);
      const void* keys[] = {CFSTR("URL"), CFSTR("Hidden")};
      const void* values[] = {url, hidden ? kCFBooleanTrue : kCFBooleanFalse};
      CFDictionaryRef item = url ? CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2,
                                                      &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks)
                                 : nullptr;
      if (item) CFArrayAppendValue(array, item);
      else err = coreFoundationUnknownErr;
      if (url) CFRelease(url);
      if (item) CFRelease(item);
    }
    AEDisposeDesc(&record);
  }
  AEDisposeDesc(&list);
  if (err) {
    CFRelease(array);
    return err;
  }
  *itemsPtr = array;
  return noErr;
}

// The peer of the limit: another process answering each connection's
// request with `replySize` bytes, as System Events answers an event.
class RawPeer {
 public:
  RawPeer(const std::string& path, std::size_t replySize) : path_(path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0)
      die("cannot listen on " + path);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<std::uint8_t> reply(replySize, 'r');
      std::vector<std::uint8_t> request;
      while (true) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        std::uint8_t header[4];
        if (readAll(c, header, 4)) {
          request.resize((std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                         (std::uint32_t{header[2]} << 8) | header[3]);
          if (readAll(c, request.data(), request.size())) writeAll(c, reply.data(), reply.size());
        }
        ::close(c);
      }
    }
    ::close(fd);
  }
  ~RawPeer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::unlink(path_.c_str());
  }
  static bool readAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // One round trip: connect, send the request, read the whole reply.
  void roundTrip(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& reply) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) die("connect");
    if (!writeAll(fd, request.data(), request.size()) || !readAll(fd, reply.data(), reply.size())) die("raw trip");
    ::close(fd);
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

std::vector<std::uint8_t> framedSize(const AEDesc& desc, std::size_t* size) {
  std::vector<std::uint8_t> body;
  check(vostrel::ae::flatten(desc, body), "flatten");
  std::vector<std::uint8_t> out;
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), body.begin(), body.end());
  if (size) *size = out.size();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CopyLoginItems copy = standInCopyLoginItems;
  const char* measured = "stand-in for LIAECopyLoginItems (the platform calls the module makes)";
  if (argc > 1) {
    if (void* library = ::dlopen(argv[1], RTLD_NOW)) {
      if (void* symbol = ::dlsym(library, "LIAECopyLoginItems")) {
        copy = reinterpret_cast<CopyLoginItems>(symbol);
        measured = "LIAECopyLoginItems of libVostrel.so";
      }
    }
  }

  vostrel::testing::Sandbox sandbox;
  sandbox.useRealSystemEvents();
  const std::string& root = sandbox.root();

  std::printf("measured: %s%s\n", measured, copy == standInCopyLoginItems ? "" : (std::string(" (") + argv[1] + ")").c_str());
  std::printf("microseconds per call (cold: milliseconds), median and minimum of %d samples; the call's two\n"
              "parts, for reference: the messenger (finding System Events and the getd round trip) and resolving\n"
              "the paths (FSPathMakeRef and CFURLCreateFromFSRef per item); limit: a raw round trip of the same\n"
              "bytes plus one stat per item\n", bench::kSamples);
  std::printf("%6s %19s %10s %10s %19s %7s %19s %8s\n", "items", "warm med / min", "messenger", "resolve",
              "limit med / min", "ratio", "cold ms med / min", "goal");
  for (const int n : {10, 100, 1000, 10000}) {
    // The items: existing folders, as applications are.
    std::vector<std::string> paths;
    std::vector<std::pair<std::string, bool>> store;
    for (int i = 0; i < n; ++i) {
      paths.push_back(sandbox.applications() + "/Item " + std::to_string(i) + ".app");
      fs::create_directories(paths.back());
      store.emplace_back(paths.back(), i % 3 == 0);
    }
    vostrel::testing::writeStore(sandbox, store);

    auto once = [&] {
      vostrel::ScopedAutoreleasePool pool;
      CFArrayRef items = nullptr;
      check(copy(&items), "copying the login items");
      if (CFArrayGetCount(items) != n) die("wrong number of items");
      CFRelease(items);
    };
    once();  // launches System Events
    ProcessSerialNumber psn;
    check(vostrel::testing::findSystemEvents(&psn), "finding System Events");
    auto messenger = [&] {
      check(vostrel::testing::findSystemEvents(&psn), "finding System Events");
      AppleEvent event = getdEvent(psn), reply;
      check(AESendMessage(&event, &reply, kAEWaitReply, 300), "getd");
      AEDisposeDesc(&event);
      AEDisposeDesc(&reply);
    };
    auto resolve = [&] {
      for (const auto& p : paths) {
        FSRef ref;
        check(FSPathMakeRef(reinterpret_cast<const UInt8*>(p.c_str()), &ref, nullptr), "FSPathMakeRef");
        CFRelease(CFURLCreateFromFSRef(kCFAllocatorDefault, &ref));
      }
    };

    // The limit: the same bytes, raw, plus one stat per item.
    AppleEvent event = getdEvent(psn), reply;
    check(AESendMessage(&event, &reply, kAEWaitReply, 300), "getd");
    std::size_t replySize = 0;
    const auto request = framedSize(event, nullptr);
    framedSize(reply, &replySize);
    AEDisposeDesc(&event);
    AEDisposeDesc(&reply);
    std::vector<std::uint8_t> buffer(replySize);
    std::vector<bench::Timing> t;
    {
      RawPeer peer(root + "/raw.sock", replySize);
      auto limit = [&] {
        peer.roundTrip(request, buffer);
        struct stat st;
        for (const auto& p : paths) ::stat(p.c_str(), &st);
      };
      // About 10 ms of calls a sample.
      const int calls = std::max(1, 2000 / n);
      t = bench::alternate(calls, calls, {once, messenger, resolve, limit});
    }

    // Cold: System Events stopped before each call (not timed).
    std::vector<double> colds;
    for (int i = 0; i < bench::kSamples; ++i) {
      sandbox.stop();
      const auto start = Clock::now();
      once();
      colds.push_back(micros(Clock::now() - start) / 1000.0);
    }
    const bench::Timing cold = bench::timingOf(colds);
    const double ratio = t[0].median / t[3].median;
    const bool coldGoal = n == 1000;
    const bool met = ratio <= 3.0 && (!coldGoal || cold.median < 100.0);
    std::printf("%6d %s %10.1f %10.1f %s %7.2f %s %8s\n", n, bench::text(t[0]).c_str(), t[1].median, t[2].median,
                bench::text(t[3]).c_str(), ratio, bench::text(cold).c_str(), met ? "met" : "NOT MET");
    const std::string items = std::to_string(n) + " items";
    bench::ratio("LIAECopyLoginItems warm, " + items, ratio, "raw socket round trip + a stat per item", "<= 3",
                 ratio <= 3.0);
    bench::ratio("LIAECopyLoginItems cold, " + items, cold.median / 100.0, "the 100 ms limit", coldGoal ? "<= 1" : "-",
                 coldGoal ? std::optional<bool>(cold.median < 100.0) : std::nullopt);
    sandbox.stop();
  }
  std::printf("goal: warm ratio <= 3, cold < 100 ms at 1000 items\n");
  return 0;
}
