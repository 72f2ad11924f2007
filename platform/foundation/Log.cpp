// NSLog and the printf-style formatter behind it and stringWithFormat:.
//
// The system log of this platform is standard error: one write() of one
// line per message, prefixed with the local time to the millisecond, the
// program's name, its pid and the calling thread's id in hexadecimal. A
// test can route the message texts to a sink instead.
//
// The formatter hands each printf conversion to snprintf one at a time and
// adds %@ (an object's description, "(null)" for nil). %n is refused.
#include <platform/Foundation.h>

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

std::mutex g_sinkMutex;
vostrel::LogSink g_sink;
std::atomic<bool> g_hasSink{false};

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
  std::string text = vostrel::formatString(format->utf8(), args);

  if (g_hasSink.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_sinkMutex);
    if (g_sink) {
      g_sink(text);
      return;
    }
  }

  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char prefix[160];
  int n = std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s[%d:%lx] ",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, static_cast<int>(now.tv_usec / 1000), program_invocation_short_name,
                        static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)));
  std::string line(prefix, n > 0 ? static_cast<std::size_t>(std::min<int>(n, sizeof prefix - 1)) : 0);
  line += text;
  if (text.empty() || text.back() != '\n') line += '\n';

  const char* p = line.data();
  std::size_t left = line.size();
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
