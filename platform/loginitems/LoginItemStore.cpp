// The login item store: the file format, the lock-free read and the locked,
// atomically replacing write of LoginItemStore.h, and what a reader does
// with a damaged file.
//
// Left out: what the header leaves out.
#include <loginitems/LoginItemStore.h>

#include <foundation/FileDescriptors.h>
#include <platform/Foundation.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vostrel::loginitems {

namespace {

constexpr std::string_view kHeader = "vostrel-login-items 1\n";
constexpr std::string_view kFileName = "login-items";
constexpr std::string_view kTemporaryPrefix = ".login-items.tmp.";
constexpr std::size_t kSizeLimit = 16u << 20;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

using Fd = vostrel::UniqueFd;

enum class ReadResult { Read, Missing, Failed };

// The whole file, and in *st (may be NULL) the fstat of what was read.
ReadResult readFile(const std::string& path, std::string& out, struct stat* st) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return ReadResult::Failed;
  if (st) *st = info;
  out.clear();
  if (info.st_size > 0 && static_cast<std::size_t>(info.st_size) <= kSizeLimit)
    out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadResult::Failed;
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > kSizeLimit) break;  // parse() names it damaged
  }
  return ReadResult::Read;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the folder and the folders above it that are missing, mode 0700.
bool makeFolders(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

OSStatus statusOfErrno(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
    case EROFS:
      return permErr;
    case ENOMEM:
      return memFullErr;
    default:
      return ioErr;
  }
}

std::string utcStamp() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc;
  ::gmtime_r(&now.tv_sec, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
  return text;
}

// Under the lock: moves the damaged file aside and reports it. The file is
// read again first; if it parses now (a writer replaced it in between),
// those items are the answer instead.
OSStatus keepAside(const std::string& folder, const std::string& file, std::vector<Item>& items,
                   Damage* damage) {
  std::string text, why;
  if (readFile(file, text, nullptr) == ReadResult::Missing) return noErr;
  if (auto parsed = parse(text, &why)) {
    items = std::move(*parsed);
    return noErr;
  }
  std::string aside = file + ".damaged-" + utcStamp();
  for (int n = 2; ::access(aside.c_str(), F_OK) == 0; ++n) aside = file + ".damaged-" + utcStamp() + "-" + std::to_string(n);
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    NSLog(CFSTR("login items: %s is damaged (%s) and cannot be moved aside: %s"), file.c_str(), why.c_str(),
          std::strerror(errno));
    aside.clear();
  } else {
    NSLog(CFSTR("login items: %s is damaged (%s); it is kept as %s, and the list starts again empty"),
          file.c_str(), why.c_str(), aside.c_str());
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  if (damage) *damage = Damage{why, aside};
  return errAECorruptData;
}

// Under the lock: temporary files of writers that died while writing.
void removeOrphans(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::string_view(e->d_name).substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix)
      ::unlinkat(::dirfd(dir), e->d_name, 0);
  }
  ::closedir(dir);
}

// Under the lock: replaces the file with `text`.
OSStatus replaceFile(const std::string& folder, const std::string& file, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  const std::string temporary = folder + "/" + std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "." +
                                std::to_string(counter.fetch_add(1));
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return statusOfErrno(errno);
  if (!writeAll(fd.get(), text) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0 ||
      ::rename(temporary.c_str(), file.c_str()) != 0) {
    const int e = errno;
    ::unlink(temporary.c_str());
    NSLog(CFSTR("login items: cannot write %s: %s"), file.c_str(), std::strerror(e));
    return statusOfErrno(e);
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return noErr;
}

}  // namespace

std::string format(const std::vector<Item>& items) {
  std::string out(kHeader);
  for (const auto& item : items) {
    out += item.hidden ? "1 " : "0 ";
    vostrel::appendPercentEscaped(out, item.path);
    out += '\n';
  }
  return out;
}

std::optional<std::vector<Item>> parse(std::string_view text, std::string* why) {
  auto fail = [why](std::string reason) -> std::optional<std::vector<Item>> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  if (text.size() > kSizeLimit) return fail("larger than 16 MiB");
  if (text.substr(0, kHeader.size()) != kHeader) return fail("it does not begin with \"vostrel-login-items 1\"");
  text.remove_prefix(kHeader.size());
  std::vector<Item> items;
  for (std::size_t line = 2; !text.empty(); ++line) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return fail("line " + std::to_string(line) + " has no end");
    const std::string_view row = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (row.size() < 3 || (row[0] != '0' && row[0] != '1') || row[1] != ' ')
      return fail("line " + std::to_string(line) + " is not \"<0 or 1> <path>\"");
    Item item;
    item.hidden = row[0] == '1';
    item.path.reserve(row.size() - 2);
    for (std::size_t i = 2; i < row.size();) {
      // A run of bytes written as they are, then one escape.
      std::size_t end = i;
      auto plain = [](unsigned char c) { return c >= 0x20 && c != 0x7F && c != '%'; };
      while (end < row.size() && plain(static_cast<unsigned char>(row[end]))) ++end;
      item.path.append(row.data() + i, end - i);
      i = end;
      if (i == row.size()) break;
      if (row[i] != '%') return fail("line " + std::to_string(line) + " holds a control character");
      const int high = i + 2 < row.size() ? hexValue(row[i + 1]) : -1;
      const int low = high >= 0 ? hexValue(row[i + 2]) : -1;
      if (low < 0 || (high == 0 && low == 0))
        return fail("line " + std::to_string(line) + " holds a malformed escape");
      item.path += static_cast<char>(high * 16 + low);
      i += 3;
    }
    if (!vostrel::isValidUTF8(item.path)) return fail("line " + std::to_string(line) + " is not UTF-8");
    items.push_back(std::move(item));
  }
  return items;
}

Store Store::forUser() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return Store(std::string(config) + "/vostrel");
  const char* home = std::getenv("HOME");
  if (home && *home) return Store(std::string(home) + "/.config/vostrel");
  return Store(std::string());
}

Store::Store(std::string folder) : folder_(std::move(folder)) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
  if (!folder_.empty()) file_ = folder_ + "/" + std::string(kFileName);
}

OSStatus Store::read(std::vector<Item>& items, Damage* damage) const {
  items.clear();
  if (file_.empty()) return ioErr;
  try {
    std::string text;
    switch (readFile(file_, text, nullptr)) {
      case ReadResult::Missing:
        return noErr;
      case ReadResult::Failed:
        return statusOfErrno(errno);
      case ReadResult::Read:
        break;
    }
    if (auto parsed = parse(text)) {
      items = std::move(*parsed);
      return noErr;
    }
    if (!makeFolders(folder_)) return statusOfErrno(errno);
    vostrel::FileLock lock(folder_ + "/login-items.lock");
    if (!lock.held()) return statusOfErrno(lock.error());
    OSStatus status = keepAside(folder_, file_, items, damage);
    if (status) items.clear();
    return status;
  } catch (...) {
    items.clear();
    return memFullErr;
  }
}

OSStatus Store::transact(const std::function<OSStatus(std::vector<Item>&)>& change, Damage* damage) const {
  if (file_.empty()) return ioErr;
  try {
    if (!makeFolders(folder_)) {
      const int e = errno;
      NSLog(CFSTR("login items: cannot make the folder %s: %s"), folder_.c_str(), std::strerror(e));
      return statusOfErrno(e);
    }
    vostrel::FileLock lock(folder_ + "/login-items.lock");
    if (!lock.held()) {
      NSLog(CFSTR("login items: cannot lock %s: %s"), file_.c_str(), std::strerror(lock.error()));
      return statusOfErrno(lock.error());
    }
    removeOrphans(folder_);
    std::string before;
    std::vector<Item> items;
    switch (readFile(file_, before, nullptr)) {
      case ReadResult::Missing:
        before = std::string(kHeader);
        break;
      case ReadResult::Failed:
        return statusOfErrno(errno);
      case ReadResult::Read:
        if (auto parsed = parse(before)) {
          items = std::move(*parsed);
        } else {
          if (OSStatus e = keepAside(folder_, file_, items, damage)) return e;
        }
        break;
    }
    if (OSStatus e = change(items)) return e;
    for (const auto& item : items) {
      // What the file cannot hold is refused here, never written as a
      // file that the next reader would find damaged.
      if (item.path.empty() || !vostrel::isValidUTF8(item.path)) return paramErr;
    }
    const std::string after = format(items);
    if (after == before) return noErr;
    return replaceFile(folder_, file_, after);
  } catch (...) {
    return memFullErr;
  }
}

}  // namespace vostrel::loginitems
