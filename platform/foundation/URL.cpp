// NSURL for file URLs: made from paths, or parsed from "file://" strings.
//
// A URL keeps its decoded path and whether it names a directory; its path
// and string objects are made on first use and kept with the URL. Only the
// file scheme exists on this platform.
#include <platform/Foundation.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>

namespace {

std::string_view withoutTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

bool isPathChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Caches an object made on first use; a racing thread's copy is dropped.
// The slot owns one reference to what it holds (a holder cannot be atomic).
NSString* cached(std::atomic<NSString*>& slot, const std::function<std::string()>& make) {
  NSString* s = slot.load(std::memory_order_acquire);
  if (!s) {
    auto fresh = vostrel::adopt(NSString::alloc()->initWithUTF8String(make().c_str()));
    if (!fresh) return nil;
    // Lost to a racing thread, s is the winner's and fresh goes.
    if (slot.compare_exchange_strong(s, fresh.get(), std::memory_order_acq_rel)) s = fresh.leak();
  }
  // Handed out as the platform does, autoreleased: it outlives the URL
  // until the pool goes.
  return vostrel::RetainPtr(s).autorelease();
}

}  // namespace

NSURL* NSURL::alloc() { return new NSURL(); }

NSURL* NSURL::setUp(std::string_view path, int directory) {
  if (path.empty()) {
    release();
    return nil;
  }
  if (path.front() == '/') {
    path_.assign(withoutTrailingSlashes(path));
  } else {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      release();
      return nil;
    }
    std::string absolute = cwd;
    if (absolute.back() != '/') absolute += '/';
    absolute += path;
    path_.assign(withoutTrailingSlashes(absolute));
  }
  if (directory < 0) {
    struct stat st;
    directory_ = path_ == "/" || (stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  } else {
    directory_ = directory != 0 || path_ == "/";
  }
  return this;
}

NSURL* NSURL::initFileURLWithPath(NSString* path) { return setUpWithPath(path, -1); }

NSURL* NSURL::initFileURLWithUTF8Path_isDirectory(std::string_view path, BOOL isDirectory) {
  return setUp(path, isDirectory ? 1 : 0);
}

NSURL* NSURL::initFileURLWithPath_isDirectory(NSString* path, BOOL isDirectory) {
  return setUpWithPath(path, isDirectory ? 1 : 0);
}

NSURL* NSURL::setUpWithPath(NSString* path, int directory) {
  if (!path) {
    release();
    return nil;
  }
  NSURL* url = setUp(path->utf8(), directory);
  // A path kept as given (absolute, no trailing slash) needs no string of
  // its own: the given one is the URL's path string, strings being immutable.
  if (url && url->path_ == path->utf8())
    url->pathString_.store(vostrel::RetainPtr(path).leak(), std::memory_order_release);
  return url;
}

NSURL* NSURL::fileURLWithPath(NSString* path) { return vostrel::autoreleased(alloc()->initFileURLWithPath(path)); }

NSURL* NSURL::fileURLWithPath_isDirectory(NSString* path, BOOL isDirectory) {
  return vostrel::autoreleased(alloc()->initFileURLWithPath_isDirectory(path, isDirectory));
}

NSURL* NSURL::URLWithString(NSString* string) {
  if (!string) return nil;
  std::string_view s = string->utf8();
  constexpr std::string_view scheme = "file://";
  if (s.size() < scheme.size()) return nil;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != scheme[i]) return nil;
  s.remove_prefix(scheme.size());
  if (s.starts_with("localhost/")) s.remove_prefix(9);
  if (s.empty() || s.front() != '/') return nil;
  std::string decoded;
  decoded.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return nil;
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '?' || s[i] == '#') {
      break;  // a query or fragment is no part of a file's path
    } else {
      decoded += s[i];
    }
  }
  if (!vostrel::isValidUTF8(decoded)) return nil;
  bool directory = decoded.size() > 1 && decoded.back() == '/';
  return vostrel::autoreleased(alloc()->setUp(decoded, directory ? 1 : 0));
}

NSString* NSURL::path() const {
  return cached(pathString_, [&] { return path_; });
}

NSString* NSURL::absoluteString() const {
  return cached(absolute_, [&] {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    out.reserve(out.size() + path_.size() + 8);
    for (unsigned char c : path_) {
      if (isPathChar(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    if (directory_ && path_ != "/") out += '/';
    return out;
  });
}

NSString* NSURL::pathExtension() const { return NSString::withValidUTF8(path_)->pathExtension(); }
NSString* NSURL::lastPathComponent() const { return NSString::withValidUTF8(path_)->lastPathComponent(); }

NSUInteger NSURL::hash() const { return std::hash<std::string_view>{}(path_) ^ (directory_ ? 1 : 0); }

BOOL NSURL::isEqual(id other) const {
  auto* u = dynamic_cast<NSURL*>(other);
  return u && u->path_ == path_ && u->directory_ == directory_ ? YES : NO;
}

void NSURL::dealloc() {
  // The slots' references, the path's before the string's.
  vostrel::adopt(pathString_.exchange(nullptr)).clear();
  vostrel::adopt(absolute_.exchange(nullptr)).clear();
  NSObject::dealloc();
}
