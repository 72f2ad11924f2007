// The scripted peer: a test program that registers as an application
// process (System Events' signature unless the script says otherwise) and
// answers every event from a script, so that tests reach the replies a
// well-behaved System Events never sends: error numbers of every size,
// replies without a direct object, elements without a path or a hidden
// flag, odd flag bytes, no answer at all, a peer that dies mid-event.
//
// The script, named by VOSTREL_PEER_SCRIPT (Fixtures.h writes it):
//   signature <8 hex digits>
//   listen-after-ms <n>          registered at once, listening n ms later
//   record <folder>              each event, flattened, as event-<n>.aew
//   answer reply <file>          reply parameters: a flattened record
//   answer empty | silent | exit
// The n-th event gets the n-th answer; the last answer stands for every
// later one. It stops on SIGTERM or SIGINT and after a time without events
// (VOSTREL_SYSTEM_EVENTS_IDLE_EXIT, read as System Events reads it), and
// once its socket is gone: the runtime folder it registered in was removed
// with its sandbox, and no sender can reach it any more. So a peer whose
// test died without its teardown (a death test's child, a crash) does not
// run on for ever.
//
// Left out: anything a test does not ask of it.
#include <platform/Processes.h>
#include <processes/Registration.h>

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Answer {
  enum Kind { Reply, Empty, Silent, Exit } kind = Empty;
  AEDesc parameters{typeNull, nullptr};
};

std::atomic<bool> g_stuck{false};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "scripted peer: %s\n", why.c_str());
  std::exit(2);
}

// Seconds without an event after which the peer quits; 0: never.
long idleSeconds() {
  const char* setting = std::getenv("VOSTREL_SYSTEM_EVENTS_IDLE_EXIT");
  char* end = nullptr;
  const long seconds = setting && *setting ? std::strtol(setting, &end, 10) : -1;
  return end && *end == '\0' && seconds >= 0 ? seconds : 600;
}

bool writeWhole(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  const char* scriptPath = std::getenv("VOSTREL_PEER_SCRIPT");
  if (!scriptPath || !*scriptPath) die("VOSTREL_PEER_SCRIPT is not set");
  std::ifstream script(scriptPath);
  if (!script) die(std::string("cannot read ") + scriptPath);

  OSType signature = FOUR_CHAR_CODE("sevs");
  long listenAfterMs = 0;
  std::string recordFolder;
  std::vector<Answer> answers;
  for (std::string line; std::getline(script, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "signature") {
      std::string hex;
      words >> hex;
      signature = static_cast<OSType>(std::stoul(hex, nullptr, 16));
    } else if (key == "listen-after-ms") {
      words >> listenAfterMs;
    } else if (key == "record") {
      std::getline(words >> std::ws, recordFolder);
    } else if (key == "answer") {
      std::string kind;
      words >> kind;
      Answer a;
      if (kind == "reply") {
        std::string file;
        std::getline(words >> std::ws, file);
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.eof() && !in) die("cannot read " + file);
        if (vostrel::ae::unflatten(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                   &a.parameters) != noErr)
          die("not a flattened descriptor: " + file);
        a.kind = Answer::Reply;
      } else if (kind == "empty") {
        a.kind = Answer::Empty;
      } else if (kind == "silent") {
        a.kind = Answer::Silent;
      } else if (kind == "exit") {
        a.kind = Answer::Exit;
      } else {
        die("unknown answer: " + kind);
      }
      answers.push_back(a);
    } else if (!key.empty()) {
      die("unknown script line: " + line);
    }
  }
  if (answers.empty()) answers.push_back(Answer{});

  if (!recordFolder.empty()) std::filesystem::create_directories(recordFolder);

  std::unique_ptr<vostrel::proc::Registration> registration;
  if (vostrel::proc::registerProcess(signature, &registration) != noErr) die("cannot register");
  if (listenAfterMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(listenAfterMs));

  std::atomic<std::size_t> received{0};  // events are handled on several threads
  const OSStatus listening = registration->listen([&](const AppleEvent& event, AppleEvent& reply) -> OSErr {
    const std::size_t n = ++received;
    if (!recordFolder.empty()) {
      std::vector<std::uint8_t> bytes;
      if (vostrel::ae::flatten(event, bytes) == noErr)
        writeWhole(recordFolder + "/event-" + std::to_string(n) + ".aew", bytes);
    }
    const Answer& a = answers[std::min(n, answers.size()) - 1];
    switch (a.kind) {
      case Answer::Reply: {
        long count = 0;
        AECountItems(&a.parameters, &count);
        for (long i = 1; i <= count; ++i) {
          AEKeyword keyword = 0;
          AEDesc value{typeNull, nullptr};
          if (AEGetNthDesc(&a.parameters, i, typeWildCard, &keyword, &value) == noErr)
            AEPutParamDesc(&reply, keyword, &value);
          AEDisposeDesc(&value);
        }
        return noErr;
      }
      case Answer::Empty:
        return noErr;
      case Answer::Silent:
        g_stuck = true;
        while (true) ::pause();
      case Answer::Exit:
        ::_exit(0);
    }
    return noErr;
  });
  if (listening != noErr) die("cannot listen");

  // Looks five times a second whether it was told to stop, has been idle
  // long enough, or lost its socket.
  const std::chrono::seconds idle(idleSeconds());
  const std::string& socketPath = registration->entry().socketPath;
  while (true) {
    struct timespec wait {0, 200'000'000};
    if (sigtimedwait(&stops, nullptr, &wait) > 0) break;
    if (idle.count() > 0 && std::chrono::steady_clock::now() - registration->lastActivity() >= idle) break;
    struct stat st;
    if (::lstat(socketPath.c_str(), &st) != 0 && errno == ENOENT) break;
  }
  // A handler that never answers cannot be joined: leave without the
  // orderly goodbye (the entry is found stale and removed later).
  if (g_stuck) ::_exit(0);
  registration.reset();
  for (auto& a : answers) AEDisposeDesc(&a.parameters);
  return 0;
}
