// NSLog's line on standard error: "YYYY-MM-DD HH:MM:SS.mmm name[pid:tid] "
// and the text, a newline added only when the text has none, one write a
// line. Its fields are checked against the process, the thread and the
// clock read just before and just after the call: after a fork (the
// child's line carries its own pid), from many threads at once, across the
// end of a second and across a change of time zone; and the text with and
// without '%', on standard error and through a sink alike.
#include <platform/Foundation.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using vostrel::ScopedAutoreleasePool;

namespace {

long threadId() { return static_cast<long>(syscall(SYS_gettid)); }

// Standard error into a pipe for the scope, drained by a thread of its own
// so that no number of lines fills the pipe.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    saved_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    readEnd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = read(readEnd_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
    });
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() { finish(); }

  // Gives standard error back and returns what was written to it.
  const std::string& finish() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
      reader_.join();
      close(readEnd_);
    }
    return out_;
  }

 private:
  int saved_ = -1, readEnd_ = -1;
  std::thread reader_;
  std::string out_;
};

// "YYYY-MM-DD HH:MM:SS.mmm" of a time in the time zone in force.
std::string localStamp(const struct timeval& t) {
  struct tm local;
  localtime_r(&t.tv_sec, &local);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(t.tv_usec / 1000));
  return text;
}

struct timeval now() {
  struct timeval t;
  gettimeofday(&t, nullptr);
  return t;
}

struct Line {
  std::string stamp;  // "YYYY-MM-DD HH:MM:SS.mmm"
  std::string name;
  long pid = 0, tid = 0;
  std::string text;
};

const std::regex kLine(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) ([^\[]+)\[(\d+):([0-9a-f]+)\] ([^\n]*)\n)");

// The lines of `out`, each of which must be a whole NSLog line.
std::vector<Line> parse(const std::string& out) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    std::smatch m;
    auto from = out.begin() + static_cast<std::ptrdiff_t>(at);
    if (!std::regex_search(from, out.end(), m, kLine, std::regex_constants::match_continuous)) {
      ADD_FAILURE() << "not an NSLog line at byte " << at << ": " << out.substr(at, 200);
      break;
    }
    lines.push_back({m[1], m[2], std::stol(m[3]), std::stol(m[4], nullptr, 16), m[5]});
    at += static_cast<std::size_t>(m.length(0));
  }
  return lines;
}

// Logs `text` and says when, by the clock just before and just after.
struct Stamped {
  std::string before, after;
};
Stamped logStamped(const char* text) {
  ScopedAutoreleasePool pool;
  Stamped s;
  s.before = localStamp(now());
  NSLog(NSString::stringWithUTF8String(text));
  s.after = localStamp(now());
  return s;
}

void expectWithin(const Line& line, const Stamped& when) {
  EXPECT_LE(when.before, line.stamp) << line.text;
  EXPECT_LE(line.stamp, when.after) << line.text;
}

}  // namespace

TEST(NSLogLine, NamesTheProgramTheProcessAndEachThread) {
  // Threads log at once, each its own numbered lines: every line arrives
  // whole (one write) and carries the id of the thread that wrote it.
  constexpr int kThreads = 8, kLines = 200;
  std::vector<long> tids(kThreads);
  StderrCapture capture;
  {
    ScopedAutoreleasePool pool;
    NSLog(CFSTR("from the main thread"));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &tids] {
      tids[static_cast<std::size_t>(t)] = threadId();
      ScopedAutoreleasePool pool;
      for (int i = 0; i < kLines; ++i) NSLog(CFSTR("thread %d line %d"), t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<Line> lines = parse(capture.finish());
  ASSERT_EQ(lines.size(), std::size_t{1 + kThreads * kLines});
  EXPECT_EQ(lines[0].text, "from the main thread");
  EXPECT_EQ(lines[0].tid, threadId());
  std::vector<int> next(kThreads, 0);
  for (const Line& line : lines) {
    EXPECT_EQ(line.name, program_invocation_short_name);
    EXPECT_EQ(line.pid, getpid());
    int t = -1, i = -1;
    if (std::sscanf(line.text.c_str(), "thread %d line %d", &t, &i) != 2) continue;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.text;
    EXPECT_EQ(line.tid, tids[static_cast<std::size_t>(t)]) << line.text;
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "a thread's lines in its order";
  }
}

TEST(NSLogLine, AForkedChildWritesItsOwnPidAndThreadId) {
  // From the main thread and from another one (whose id the child does not
  // keep: the child's one thread has the child's pid as its id), each
  // having logged before the fork; the child forks again, and its child's
  // line carries the grandchild's pid.
  for (bool mainThread : {true, false}) {
    SCOPED_TRACE(mainThread ? "forked from the main thread" : "forked from another thread");
    pid_t child = -1, grandchild = -1;
    long parentTid = 0;
    StderrCapture capture;
    auto forkAndLog = [&] {
      parentTid = threadId();
      NSLog(CFSTR("parent before"));
      int ids[2];
      if (pipe(ids) != 0) return;
      child = fork();
      if (child == 0) {
        NSLog(CFSTR("child"));
        pid_t inner = fork();
        if (inner == 0) {
          NSLog(CFSTR("grandchild"));
          _exit(0);
        }
        waitpid(inner, nullptr, 0);
        NSLog(CFSTR("child after"));
        ssize_t ignored = write(ids[1], &inner, sizeof inner);
        (void)ignored;
        _exit(0);
      }
      close(ids[1]);
      if (child > 0) {
        if (read(ids[0], &grandchild, sizeof grandchild) != sizeof grandchild) grandchild = -1;
        waitpid(child, nullptr, 0);
      }
      close(ids[0]);
      NSLog(CFSTR("parent after"));
    };
    if (mainThread) {
      forkAndLog();
    } else {
      std::thread(forkAndLog).join();
    }
    std::vector<Line> lines = parse(capture.finish());
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    ASSERT_EQ(lines.size(), 5u) << capture.finish();
    struct Expected {
      const char* text;
      long pid, tid;
    } expected[] = {
        {"parent before", getpid(), parentTid}, {"child", child, child},
        {"grandchild", grandchild, grandchild}, {"child after", child, child},
        {"parent after", getpid(), parentTid},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text, expected[i].text);
      EXPECT_EQ(lines[i].pid, expected[i].pid) << lines[i].text;
      EXPECT_EQ(lines[i].tid, expected[i].tid) << lines[i].text;
    }
  }
}

TEST(NSLogLine, TheTimeFollowsTheClockAcrossTheEndOfASecond) {
  // Lines every half millisecond from shortly before a second ends until
  // the clock is past it, however slowly they go (under valgrind): each
  // carries the time between the clock read before it and the one after
  // it, the milliseconds included.
  using namespace std::chrono;
  bool crossed = false;
  for (int attempt = 0; attempt < 5 && !crossed; ++attempt) {
    auto next = time_point_cast<seconds>(system_clock::now()) + seconds(1);
    std::this_thread::sleep_until(next - milliseconds(20));
    std::vector<Stamped> when;
    StderrCapture capture;
    while (when.size() < 4000) {
      when.push_back(logStamped("tick"));
      if (system_clock::now() >= next + milliseconds(2)) break;
      std::this_thread::sleep_for(microseconds(500));
    }
    std::vector<Line> lines = parse(capture.finish());
    ASSERT_EQ(lines.size(), when.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      expectWithin(lines[i], when[i]);
      if (i > 0 && lines[i].stamp.compare(0, 19, lines[i - 1].stamp, 0, 19) != 0) crossed = true;
    }
  }
  EXPECT_TRUE(crossed) << "no two lines fell in two seconds";
}

TEST(NSLogLine, TheTimeFollowsAChangeOfTimeZone) {
  // One line in each zone, within the same second as a rule: a date kept
  // for the second would show the zone before.
  std::optional<std::string> saved;
  if (const char* tz = std::getenv("TZ")) saved = tz;
  std::vector<Stamped> when;
  StderrCapture capture;
  for (const char* zone : {"UTC0", "<+0530>-5:30", "<-10>10", "UTC0", "<+14>-14"}) {
    setenv("TZ", zone, 1);
    tzset();
    when.push_back(logStamped(zone));
  }
  std::string out = capture.finish();
  // The expected times were taken in each line's zone, by logStamped.
  std::vector<Line> lines = parse(out);
  if (saved) setenv("TZ", saved->c_str(), 1);
  else unsetenv("TZ");
  tzset();
  ASSERT_EQ(lines.size(), when.size()) << out;
  for (std::size_t i = 0; i < lines.size(); ++i) expectWithin(lines[i], when[i]);
}

TEST(NSLogLine, WritesTheTextAsGivenWithAndWithoutPercent) {
  // Each row: a call, and the text it must give. On standard error the line
  // is the prefix, the text, and a newline only when the text has none;
  // through a sink it is the text alone.
  const std::string longText(3000, 'x');
  struct Row {
    const char* what;
    std::function<void()> log;
    std::string text;
  } rows[] = {
      {"plain", [] { NSLog(CFSTR("entered getPathForApplication")); }, "entered getPathForApplication"},
      {"its own newline", [] { NSLog(CFSTR("NSApplicationLoad() was not successful :(\n")); },
       "NSApplicationLoad() was not successful :(\n"},
      {"a newline inside", [] { NSLog(CFSTR("two\nlines")); }, "two\nlines"},
      {"empty", [] { NSLog(CFSTR("")); }, ""},
      {"a conversion", [] { NSLog(CFSTR("Error: %d"), -60006); }, "Error: -60006"},
      {"a percent sign", [] { NSLog(CFSTR("100%% done")); }, "100% done"},
      {"a lone percent sign at the end", [] { NSLog(CFSTR("50%")); }, "50%"},
      {"an object and nil", [] { NSLog(CFSTR("%@ and %@"), CFSTR("string"), nil); }, "string and (null)"},
      {"3,000 characters, plain", [&] { NSLog(NSString::stringWithUTF8String(longText.c_str())); }, longText},
      {"3,000 characters, formatted", [&] { NSLog(CFSTR("<%s>"), longText.c_str()); }, "<" + longText + ">"},
  };
  ScopedAutoreleasePool pool;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string out;
    {
      StderrCapture capture;
      row.log();
      out = capture.finish();
    }
    std::smatch m;
    const std::regex prefix(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [^\[]+\[\d+:[0-9a-f]+\] )");
    ASSERT_TRUE(std::regex_search(out, m, prefix, std::regex_constants::match_continuous)) << out;
    const bool ownNewline = !row.text.empty() && row.text.back() == '\n';
    EXPECT_EQ(out.substr(static_cast<std::size_t>(m.length(0))), row.text + (ownNewline ? "" : "\n"));

    std::vector<std::string> sunk;
    auto previous = vostrel::setLogSink([&](std::string_view text) { sunk.emplace_back(text); });
    row.log();
    vostrel::setLogSink(previous);
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0], row.text);
  }
}
