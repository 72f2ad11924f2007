// NSLog and the printf-style formatter behind it and stringWithFormat:.
//
// The system log of this platform is standard error: one write() of one
// line per message, prefixed with the local time to the millisecond, the
// program's name, its pid and the calling thread's id in hexadecimal. A
// test can route the message texts to a sink instead.
//
// A line asks the kernel for nothing but the time and the write. Each
// thread keeps its " name[pid:tid] " text, made again in a forked child (a
// pthread_atfork handler counts forks), and the date and time text of the
// second it last logged in, made again with localtime_r when the second
// changes or when tzset has set another time zone (tzname, timezone and
// daylight differ); the milliseconds are written per line. A format with no
// '%' is the text as it stands.
//
// The formatter hands each printf conversion to snprintf one at a time and
// adds %@ (an object's description, "(null)" for nil). %n is refused.
//
// Left out: a time zone change that leaves tzname, timezone and daylight
// as they were (two zones of the same names and offsets but other rules)
// shows from the next second on; a child made without fork (vfork, a raw
// clone) that logs before it execs.
#include <platform/Foundation.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

std::mutex g_sinkMutex;
vostrel::LogSink g_sink;
std::atomic<bool> g_hasSink{false};

// A line's prefix is cut to this many bytes less one.
constexpr std::size_t kPrefixLimit = 160;

// Counted in a forked child: a thread's kept pid and tid are its parent's
// until it sees the count change.
std::atomic<unsigned> g_forks{0};

// What tzset last set: when any of it changes, the local time of a second
// may have changed too.
struct Zone {
  const char* names[2];
  long offset;
  int daylight;
  bool operator==(const Zone&) const = default;
};

Zone currentZone() { return {{tzname[0], tzname[1]}, ::timezone, ::daylight}; }

// What a thread keeps between its lines; plain arrays, so that a thread
// has nothing to destroy.
struct KeptPrefix {
  unsigned forks = 0;
  bool hasIdentity = false;
  char identity[kPrefixLimit];  // " name[pid:tid] ", cut like the whole prefix
  std::size_t identitySize = 0;
  time_t second = 0;
  bool hasDate = false;
  Zone zone{};
  char date[64];  // "YYYY-MM-DD HH:MM:SS"
  std::size_t dateSize = 0;
};

// Not inlined, for the reason Object.cpp's poolStack() is not.
[[gnu::noinline]] KeptPrefix& keptPrefix() {
  thread_local KeptPrefix kept;
  return kept;
}

std::size_t clippedSize(int n, std::size_t capacity) {
  return n > 0 ? std::min(static_cast<std::size_t>(n), capacity - 1) : 0;
}

// Writes "YYYY-MM-DD HH:MM:SS.mmm name[pid:tid] " for the time into `out`
// (kPrefixLimit bytes) and returns its size, at most kPrefixLimit - 1.
std::size_t linePrefix(const struct timeval& now, char* out) {
  KeptPrefix& kept = keptPrefix();
  const unsigned forks = g_forks.load(std::memory_order_relaxed);
  if (!kept.hasIdentity || kept.forks != forks) {
    [[maybe_unused]] static const int counting =
        pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    int n = std::snprintf(kept.identity, sizeof kept.identity, " %s[%d:%lx] ", program_invocation_short_name,
                          static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)));
    kept.identitySize = clippedSize(n, sizeof kept.identity);
    kept.forks = forks;
    kept.hasIdentity = true;
  }
  if (!kept.hasDate || kept.second != now.tv_sec || !(kept.zone == currentZone())) {
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    int n = std::snprintf(kept.date, sizeof kept.date, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    kept.dateSize = clippedSize(n, sizeof kept.date);
    kept.second = now.tv_sec;
    kept.zone = currentZone();  // after localtime_r, which sets it up the first time
    kept.hasDate = true;
  }
  const int ms = static_cast<int>(now.tv_usec / 1000);
  const char fraction[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                            static_cast<char>('0' + ms % 10)};
  std::size_t size = 0;
  auto put = [&](const char* p, std::size_t n) {
    n = std::min(n, kPrefixLimit - 1 - size);
    std::memcpy(out + size, p, n);
    size += n;
  };
  put(kept.date, kept.dateSize);
  put(fraction, sizeof fraction);
  put(kept.identity, kept.identitySize);
  return size;
}

template <class T>
void appendOne(std::string& out, const std::string& directive, T value) {
  char small[128];
  int n = std::snprintf(small, sizeof small, directive.c_str(), value);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), directive.c_str(), value);
  out.append(big.data(), static_cast<std::size_t>(n));
}

}  // namespace

std::string vostrel::formatString(std::string_view format, va_list args) {
  std::string out;
  out.reserve(format.size() + 16);
  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    std::size_t start = i++;
    std::string directive = "%";
    while (i < format.size() && std::strchr("-+ #0'", format[i])) directive += format[i++];
    auto number = [&](bool allowStar) {
      if (allowStar && i < format.size() && format[i] == '*') {
        ++i;
        directive += std::to_string(va_arg(args, int));
        return;
      }
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') directive += format[i++];
    };
    number(true);
    if (i < format.size() && format[i] == '.') {
      directive += format[i++];
      number(true);
    }
    std::string length;
    while (i < format.size() && std::strchr("hlqLzjt", format[i])) length += format[i++];
    if (i >= format.size()) {
      out.append(format.substr(start));
      break;
    }
    char conv = format[i++];
    switch (conv) {
      case '%':
        out += '%';
        break;
      case '@': {
        id object = va_arg(args, id);
        if (object)
          out += object->description()->utf8();
        else
          out += "(null)";
        break;
      }
      case 'd':
      case 'i':
        if (length == "l" || length == "z" || length == "t")
          appendOne(out, directive + "l" + conv, va_arg(args, long));
        else if (length == "ll" || length == "q" || length == "j")
          appendOne(out, directive + "ll" + conv, va_arg(args, long long));
        else
          appendOne(out, directive + length + conv, va_arg(args, int));
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        if (length == "l" || length == "z" || length == "t")
          appendOne(out, directive + "l" + conv, va_arg(args, unsigned long));
        else if (length == "ll" || length == "q" || length == "j")
          appendOne(out, directive + "ll" + conv, va_arg(args, unsigned long long));
        else
          appendOne(out, directive + length + conv, va_arg(args, unsigned int));
        break;
      case 'c':
        appendOne(out, directive + "c", va_arg(args, int));
        break;
      case 's': {
        const char* s = va_arg(args, const char*);
        appendOne(out, directive + "s", s ? s : "(null)");
        break;
      }
      case 'p':
        appendOne(out, directive + "p", va_arg(args, void*));
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        if (length == "L")
          appendOne(out, directive + "L" + conv, va_arg(args, long double));
        else
          appendOne(out, directive + conv, va_arg(args, double));
        break;
      default:
        // Unknown conversions (and %n) are copied as they stand.
        out.append(format.substr(start, i - start));
        break;
    }
  }
  return out;
}

vostrel::LogSink vostrel::setLogSink(LogSink sink) {
  std::lock_guard lock(g_sinkMutex);
  LogSink previous = std::move(g_sink);
  g_sink = std::move(sink);
  g_hasSink.store(static_cast<bool>(g_sink), std::memory_order_release);
  return previous;
}

void NSLogv(NSString* format, va_list args) {
  if (!format) return;
  std::string_view text = format->utf8();
  std::string formatted;
  if (text.find('%') != std::string_view::npos) {
    formatted = vostrel::formatString(text, args);
    text = formatted;
  }

  if (g_hasSink.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_sinkMutex);
    if (g_sink) {
      g_sink(text);
      return;
    }
  }

  struct timeval now;
  gettimeofday(&now, nullptr);
  char prefix[kPrefixLimit];
  const std::size_t prefixSize = linePrefix(now, prefix);
  const bool addNewline = text.empty() || text.back() != '\n';
  const std::size_t size = prefixSize + text.size() + (addNewline ? 1 : 0);

  char small[1024];
  std::string large;
  char* line = small;
  if (size > sizeof small) {
    large.resize(size);
    line = large.data();
  }
  std::memcpy(line, prefix, prefixSize);
  if (!text.empty()) std::memcpy(line + prefixSize, text.data(), text.size());
  if (addNewline) line[size - 1] = '\n';

  const char* p = line;
  std::size_t left = size;
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, p, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    p += written;
    left -= static_cast<std::size_t>(written);
  }
}

void NSLog(NSString* format, ...) {
  va_list args;
  va_start(args, format);
  NSLogv(format, args);
  va_end(args);
}
