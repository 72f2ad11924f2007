// Runs one test of this test program again in a process of its own, under a
// memory bound and a watchdog, and says how it ended, how long it took and
// the most memory it held: for inputs that might crash, hang or exhaust a
// process, so that such an input fails its own case and nothing else.
//
//   TEST(Hostile, EveryRow) {
//     for (std::size_t i = 0; i < rows.size(); ++i) {
//       auto run = vostrel::testing::runIsolated("Hostile.OneRow", {{"ROW", std::to_string(i)}});
//       EXPECT_TRUE(run.passed()) << rows[i].name << ": " << run.describe();
//     }
//   }
//   TEST(Hostile, OneRow) {
//     const char* row = std::getenv("ROW");
//     if (!row) GTEST_SKIP() << "run by Hostile.EveryRow";
//     rows[std::stoul(row)].check();
//   }
//
// The child is this program (as it was started: under valgrind
// /proc/self/exe is valgrind's, and the child runs natively) with
// --gtest_filter naming the one test, the environment given added to this one's (replacing what it names), and its output going
// where this program's goes. The parent looks at the child's resident
// memory as it runs and kills it (SIGKILL) once it holds more than the
// bound, or once the watchdog runs out: no rlimit, which the sanitizers'
// reserved shadow memory would trip. The peak is the child's rusage where
// that passes this process's own high-water mark at the start (the child
// of posix_spawn takes that mark over at its exec), else the child's own
// high-water mark (VmHWM) as last seen (every millisecond for the first
// 200 ms, then every 10 ms). The bounds are generous on purpose
// (hundreds of megabytes, tens of seconds): they end a runaway, they time
// nothing.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <gtest/gtest.h>

#include <cerrno>
#include <errno.h>  // program_invocation_name
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vostrel::testing {

struct IsolatedLimits {
  std::size_t memoryBytes = std::size_t{768} << 20;
  std::chrono::seconds watchdog{60};
};

struct IsolatedRun {
  enum class End { Exited, Signalled, OverMemory, TimedOut, NotStarted };
  End end = End::NotStarted;
  int code = 0;              // the exit status, or the signal
  double seconds = 0;        // wall time from start to end
  std::size_t peakBytes = 0;  // the child's peak resident set

  bool passed() const { return end == End::Exited && code == 0; }
  std::string describe() const {
    char text[160];
    const double mib = static_cast<double>(peakBytes) / (1 << 20);
    switch (end) {
      case End::Exited:
        std::snprintf(text, sizeof text, "exited %d after %.3f s, peak %.1f MiB", code, seconds, mib);
        break;
      case End::Signalled:
        std::snprintf(text, sizeof text, "killed by signal %d (%s) after %.3f s, peak %.1f MiB", code,
                      strsignal(code), seconds, mib);
        break;
      case End::OverMemory:
        std::snprintf(text, sizeof text, "over its memory bound after %.3f s (%.1f MiB): killed", seconds, mib);
        break;
      case End::TimedOut:
        std::snprintf(text, sizeof text, "still running when the watchdog ran out (%.0f s, peak %.1f MiB): killed",
                      seconds, mib);
        break;
      case End::NotStarted:
        std::snprintf(text, sizeof text, "could not be started (errno %d)", code);
        break;
    }
    return text;
  }
};

namespace isolated_detail {

// The resident set of a live process, from /proc/<pid>/statm; 0 when gone.
inline std::size_t residentBytes(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
  std::FILE* f = std::fopen(path, "re");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return read == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// The high-water mark of a live process's resident set, from the VmHWM
// line of /proc/<pid>/status; 0 when gone.
inline std::size_t highWaterBytes(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  std::FILE* f = std::fopen(path, "re");
  if (!f) return 0;
  char line[256];
  unsigned long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %lu kB", &kib) == 1) break;
  std::fclose(f);
  return static_cast<std::size_t>(kib) * 1024;
}

}  // namespace isolated_detail

inline IsolatedRun runIsolated(const std::string& testName,
                               const std::vector<std::pair<std::string, std::string>>& environment = {},
                               IsolatedLimits limits = {}) {
  IsolatedRun run;
  std::vector<std::string> strings;
  // A name given replaces the inherited one: with both, getenv would find
  // the inherited one first.
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::none_of(environment.begin(), environment.end(), [&](const auto& given) { return given.first == name; }))
      strings.emplace_back(entry);
  }
  for (const auto& [name, value] : environment) strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program =
      std::strchr(program_invocation_name, '/') != nullptr ? program_invocation_name : "/proc/self/exe";
  std::string filter = "--gtest_filter=" + testName;
  char* argv[] = {program.data(), filter.data(), nullptr};

  const std::size_t inherited = isolated_detail::highWaterBytes(::getpid());
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (int error = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()); error != 0) {
    run.code = error;
    return run;
  }
  int status = 0;
  struct rusage usage {};
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::size_t resident = isolated_detail::residentBytes(pid);
    run.peakBytes = std::max({run.peakBytes, resident, isolated_detail::highWaterBytes(pid)});
    IsolatedRun::End over = resident > limits.memoryBytes ? IsolatedRun::End::OverMemory
                            : elapsed > limits.watchdog   ? IsolatedRun::End::TimedOut
                                                          : IsolatedRun::End::Exited;
    if (over != IsolatedRun::End::Exited) {
      ::kill(pid, SIGKILL);
      while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
      }
      run.end = over;
      run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return run;
    }
    // Closely at first, so that a short child's peak is seen too.
    std::this_thread::sleep_for(std::chrono::milliseconds(elapsed < std::chrono::milliseconds(200) ? 1 : 10));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t maxrss = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
  if (maxrss > inherited || run.peakBytes == 0) run.peakBytes = std::max(run.peakBytes, maxrss);
  if (WIFEXITED(status)) {
    run.end = IsolatedRun::End::Exited;
    run.code = WEXITSTATUS(status);
  } else {
    run.end = IsolatedRun::End::Signalled;
    run.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return run;
}

// Runs the test `child` of this program once for each row of `rows`, each
// in a process of its own under `limits`, so that a crash, a hang or a
// blow-up fails its own row; prints how each ended, its time and its peak
// memory, with the row's name (`name` picks it from the row). The child
// finds its row with isolatedRow().
template <class Rows, class Name>
void runRowsIsolated(const std::string& child, const Rows& rows, Name name,
                     std::vector<std::pair<std::string, std::string>> environment = {},
                     IsolatedLimits limits = {std::size_t{512} << 20, std::chrono::seconds(60)}) {
  environment.emplace_back("VOSTREL_ISOLATED_ROW", "");
  std::size_t i = 0;
  for (const auto& row : rows) {
    environment.back().second = std::to_string(i++);
    const IsolatedRun run = runIsolated(child, environment, limits);
    std::cout << "[ ROW      ] " << std::invoke(name, row) << ": " << run.describe() << std::endl;
    EXPECT_TRUE(run.passed()) << std::invoke(name, row) << ": " << run.describe();
  }
}

// The row runRowsIsolated runs this process for; nullopt in a run of its own.
inline std::optional<std::size_t> isolatedRow() {
  const char* row = std::getenv("VOSTREL_ISOLATED_ROW");
  if (!row) return std::nullopt;
  return std::stoul(row);
}

}  // namespace vostrel::testing
