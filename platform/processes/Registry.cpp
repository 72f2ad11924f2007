// The process registry: the user's runtime folder, one entry file per
// registered application process, and the Process Manager calls that read
// them (GetNextProcess, GetProcessInformation, GetCurrentProcess,
// SameProcess).
//
// A process is live when /proc/<pid>/stat gives the start time its entry
// recorded; an entry whose process is gone is removed by whoever finds it
// (the process that had it can never come back, so removing it races with
// nothing). Entries are written to a temporary name and renamed, so a
// reader sees a whole entry or none.
//
// What the folder holds is kept in memory between calls under the
// platform's folder watch (files/FolderWatch.h): that the folder was found
// fit, its entry names and the entries read, each until the watch reports
// a change to it. Every call first takes the watch's queued events (one
// ioctl when there are none), so a change any process made before the call
// began is seen by it; where no watch can be had, every call reads the
// folder again. Whether a process still runs is never kept: it is asked
// each time a process is answered.
//
// Left out: processes that are not registered, and watching processes
// quit.
#include "Registry.h"

#include <platform/Foundation.h>

#include <files/FolderWatch.h>
#include <foundation/FileDescriptors.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace vostrel::proc {

namespace detail {

namespace {

// Reads to the end, as /proc's files need (their size reads zero), so not
// with files::readFile, which reads the size fstat gives. A read that gives
// less than asked has reached the end: a /proc file gives all it has in one
// read that has room for it, and an entry is replaced whole, never written
// in place. Opened without waiting: a FIFO put in an entry's place then
// reads as empty (or as nothing yet) at once instead of holding the caller
// until something writes to it.
bool readSmallFile(const std::string& path, std::string& out, std::size_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return false;
  out.clear();
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) return false;
    if (static_cast<std::size_t>(n) < sizeof buffer) return true;
  }
}

bool parseUnsigned(std::string_view text, std::uint64_t& out, int base = 10) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return false;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  out = v;
  return true;
}

// A file name "H-L.entry" as its serial number.
std::optional<ProcessSerialNumber> serialNumberOfName(std::string_view name) {
  constexpr std::string_view suffix = ".entry";
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return std::nullopt;
  name.remove_suffix(suffix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::uint64_t high = 0, low = 0;
  if (!parseUnsigned(name.substr(0, dash), high) || !parseUnsigned(name.substr(dash + 1), low)) return std::nullopt;
  if (high == 0 || high > UINT32_MAX || low > UINT32_MAX) return std::nullopt;
  return ProcessSerialNumber{static_cast<UInt32>(high), static_cast<UInt32>(low)};
}

bool lessThan(const ProcessSerialNumber& a, const ProcessSerialNumber& b) {
  return a.highLongOfPSN != b.highLongOfPSN ? a.highLongOfPSN < b.highLongOfPSN : a.lowLongOfPSN < b.lowLongOfPSN;
}

bool same(const ProcessSerialNumber& a, const ProcessSerialNumber& b) {
  return a.highLongOfPSN == b.highLongOfPSN && a.lowLongOfPSN == b.lowLongOfPSN;
}

}  // namespace

std::optional<std::uint64_t> startTimeOf(pid_t pid) {
  std::uint64_t start = 0;
  if (pid <= 0 || !systemCalls()->processStartTime(pid, &start)) return std::nullopt;
  return start;
}

bool readStartTime(pid_t pid, std::uint64_t* startTime) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::string text;
  if (!readSmallFile(path, text, 8192)) return false;
  // The command name (field 2) is in parentheses and may hold anything,
  // parentheses and spaces included: the fields after it start after the
  // last ')'. The start time is field 22, the 20th after the name.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::string_view rest = std::string_view(text).substr(close + 1);
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    ++field;
    if (field == 3 && (value == "Z" || value == "X")) return false;  // a zombie has quit
    if (field == 22) return parseUnsigned(value, *startTime);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return false;
}

ProcessSerialNumber serialNumberOf(pid_t pid, std::uint64_t startTime) {
  return {static_cast<UInt32>(pid), static_cast<UInt32>(startTime & 0xFFFFFFFFu)};
}

ProcessSerialNumber currentSerialNumber() {
  // Computed anew after a fork: the child is another process.
  static std::mutex mutex;
  static pid_t cachedPid = 0;
  static ProcessSerialNumber cached{};
  std::lock_guard lock(mutex);
  const pid_t pid = ::getpid();
  if (pid != cachedPid) {
    cached = serialNumberOf(pid, startTimeOf(pid).value_or(0));
    cachedPid = pid;
  }
  return cached;
}

std::string stemOf(const ProcessSerialNumber& psn) {
  return std::to_string(psn.highLongOfPSN) + "-" + std::to_string(psn.lowLongOfPSN);
}

std::string escape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  vostrel::appendPercentEscaped(out, raw);
  return out;
}

std::optional<std::string> unescape(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      out += escaped[i];
      continue;
    }
    std::uint64_t v = 0;
    if (i + 2 >= escaped.size() || !parseUnsigned(escaped.substr(i + 1, 2), v, 16)) return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

bool writeEntry(const std::string& folder, const ProcessEntry& entry) {
  char signature[9];
  std::snprintf(signature, sizeof signature, "%08X", static_cast<unsigned>(entry.signature));
  std::string text = "vostrel-process 1\n";
  text += "pid " + std::to_string(entry.pid) + "\n";
  text += "start " + std::to_string(entry.startTime) + "\n";
  text += std::string("signature ") + signature + "\n";
  text += "name " + escape(entry.name) + "\n";
  text += "bundle " + escape(entry.bundlePath) + "\n";
  text += "socket " + escape(entry.socketPath) + "\n";

  const std::string path = folder + "/" + stemOf(entry.psn) + ".entry";
  const std::string temporary = path + ".tmp";
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      fd.reset();
      ::unlink(temporary.c_str());
      errno = e;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closed by hand: a failed close (a write the file system could not keep)
  // fails the entry.
  if (::close(fd.release()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temporary.c_str());
    errno = e;
    return false;
  }
  return true;
}

std::optional<ProcessEntry> readEntry(const std::string& folder, const ProcessSerialNumber& psn) {
  std::string text;
  if (!readSmallFile(folder + "/" + stemOf(psn) + ".entry", text, 64 * 1024)) return std::nullopt;
  std::string_view rest = text;
  auto nextLine = [&rest]() -> std::optional<std::string_view> {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return line;
  };
  auto value = [&](std::string_view key) -> std::optional<std::string_view> {
    auto line = nextLine();
    if (!line || line->size() < key.size() + 1 || line->substr(0, key.size()) != key || (*line)[key.size()] != ' ')
      return std::nullopt;
    return line->substr(key.size() + 1);
  };
  auto header = nextLine();
  if (!header || *header != "vostrel-process 1") return std::nullopt;
  ProcessEntry entry;
  std::uint64_t pid = 0, start = 0, signature = 0;
  auto pidText = value("pid");
  auto startText = value("start");
  auto signatureText = value("signature");
  if (!pidText || !parseUnsigned(*pidText, pid) || pid == 0 || pid > INT32_MAX) return std::nullopt;
  if (!startText || !parseUnsigned(*startText, start)) return std::nullopt;
  if (!signatureText || signatureText->size() != 8 || !parseUnsigned(*signatureText, signature, 16))
    return std::nullopt;
  auto name = value("name");
  auto bundle = value("bundle");
  auto socket = value("socket");
  if (!name || !bundle || !socket || !rest.empty()) return std::nullopt;
  auto n = unescape(*name), b = unescape(*bundle), s = unescape(*socket);
  if (!n || !b || !s) return std::nullopt;
  entry.pid = static_cast<pid_t>(pid);
  entry.startTime = start;
  entry.psn = serialNumberOf(entry.pid, start);
  if (!same(entry.psn, psn)) return std::nullopt;  // a file under another process's name
  entry.signature = static_cast<OSType>(signature);
  entry.name = std::move(*n);
  entry.bundlePath = std::move(*b);
  entry.socketPath = std::move(*s);
  return entry;
}

bool isLive(const ProcessEntry& entry) {
  auto start = startTimeOf(entry.pid);
  return start && *start == entry.startTime;
}

void removeFiles(const std::string& folder, const ProcessSerialNumber& psn) {
  const std::string stem = folder + "/" + stemOf(psn);
  ::unlink((stem + ".entry").c_str());
  ::unlink((stem + ".sock").c_str());
  ::unlink((stem + ".bind").c_str());
  ::unlink((stem + ".entry.tmp").c_str());
}

namespace {

// The entry names of the folder, ascending, as they are on disk now.
std::vector<ProcessSerialNumber> readSerialNumbers(const std::string& folder) {
  std::vector<ProcessSerialNumber> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (struct dirent* e = ::readdir(dir)) {
    if (auto psn = serialNumberOfName(e->d_name)) out.push_back(*psn);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), lessThan);
  return out;
}

// What the registry keeps of the runtime folder between calls, each piece
// under a lease taken before it was read: that the folder is fit (and its
// names, on the same lease: a folder replaced, moved, given other
// permissions or another owner, or a name added or removed ends it), and
// the entries looked at, each on a lease of its file (replaced, removed,
// written in place). One folder at a time: another folder (another
// XDG_RUNTIME_DIR) starts afresh.
class KeptFolder {
 public:
  // Never destroyed: threads of the host may still ask while it exits.
  static KeptFolder& shared() {
    static KeptFolder* const kept = new KeptFolder;
    return *kept;
  }

  // Why `folder` cannot be the runtime folder, or an empty string: kept
  // while it holds, else asked of `check` (which may make the folder). A
  // folder found unfit changes nothing kept.
  std::string unfitness(const std::string& folder, std::string (*check)(const std::string&)) {
    std::lock_guard lock(mutex_);
    watch_.drain();
    if (folder == folder_ && folderLease_.holds()) return std::string();
    files::Lease lease = watch_.lease(folder, files::FolderWatch::Use::Listing);
    std::string reason = check(folder);
    if (!reason.empty()) return reason;
    if (folder != folder_) {
      folder_ = folder;
      entries_.clear();
    }
    names_.reset();
    folderLease_ = std::move(lease);
    return reason;
  }

  // The entry names, ascending: kept while the folder's lease holds.
  std::shared_ptr<const std::vector<ProcessSerialNumber>> serialNumbers(const std::string& folder) {
    std::lock_guard lock(mutex_);
    watch_.drain();
    const bool keeps = folder == folder_ && folderLease_.holds();
    if (keeps && names_) return names_;
    auto names = std::make_shared<const std::vector<ProcessSerialNumber>>(readSerialNumbers(folder));
    if (keeps) names_ = names;
    return names;
  }

  // The entry of `psn` as readEntry reads it (null for none, or one that
  // does not parse): kept while its file's lease holds.
  std::shared_ptr<const ProcessEntry> entry(const std::string& folder, const ProcessSerialNumber& psn) {
    std::lock_guard lock(mutex_);
    watch_.drain();
    const std::uint64_t key = (std::uint64_t{psn.highLongOfPSN} << 32) | psn.lowLongOfPSN;
    const bool keeps = folder == folder_ && folderLease_.watched();
    if (keeps) {
      if (auto it = entries_.find(key); it != entries_.end() && it->second.lease.holds()) return it->second.entry;
    }
    files::Lease lease;
    const std::string path = folder + "/" + stemOf(psn) + ".entry";
    if (keeps) lease = watch_.lease(path, files::FolderWatch::Use::Contents);
    std::shared_ptr<const ProcessEntry> entry;
    if (auto read = readEntry(folder, psn)) entry = std::make_shared<const ProcessEntry>(std::move(*read));
    if (lease.watched()) {
      // Bounded: a folder of many entries, each looked at, keeps no more
      // than this many.
      if (entries_.size() >= kEntriesKept) entries_.clear();
      entries_[key] = Kept{std::move(lease), entry};
    }
    return entry;
  }

 private:
  static constexpr std::size_t kEntriesKept = 256;
  struct Kept {
    files::Lease lease;
    std::shared_ptr<const ProcessEntry> entry;
  };
  KeptFolder() = default;

  std::mutex mutex_;
  files::FolderWatch watch_{files::FolderWatch::Limits{64, 4096}};
  std::string folder_;
  files::Lease folderLease_;
  std::shared_ptr<const std::vector<ProcessSerialNumber>> names_;
  std::unordered_map<std::uint64_t, Kept> entries_;
};

}  // namespace

std::shared_ptr<const ProcessEntry> liveEntry(const std::string& folder, const ProcessSerialNumber& psn) {
  auto entry = KeptFolder::shared().entry(folder, psn);
  if (!entry) {
    // No entry file, or one that does not parse. The latter is removed only
    // when the process its name gives is gone: a live process may be in the
    // middle of writing it (it never is half-written, but it may be
    // replaced by hand).
    auto start = startTimeOf(static_cast<pid_t>(psn.highLongOfPSN));
    if (!start || (*start & 0xFFFFFFFFu) != psn.lowLongOfPSN) {
      struct stat st;
      if (::lstat((folder + "/" + stemOf(psn) + ".entry").c_str(), &st) == 0) removeFiles(folder, psn);
    }
    return nullptr;
  }
  if (!isLive(*entry)) {
    removeFiles(folder, psn);
    return nullptr;
  }
  return entry;
}

std::vector<ProcessSerialNumber> listSerialNumbers(const std::string& folder, bool prune) {
  auto names = KeptFolder::shared().serialNumbers(folder);
  if (!prune) return *names;
  std::vector<ProcessSerialNumber> out;
  out.reserve(names->size());
  for (const auto& psn : *names) {
    auto start = startTimeOf(static_cast<pid_t>(psn.highLongOfPSN));
    if (!start || (*start & 0xFFFFFFFFu) != psn.lowLongOfPSN) {
      removeFiles(folder, psn);
      continue;
    }
    out.push_back(psn);
  }
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The runtime folder

namespace {

// Why `folder` cannot be the runtime folder (made, mode 0700, when
// missing), or an empty string when it can.
std::string checkFolder(const std::string& folder) {
  struct stat st;
  int looked = ::lstat(folder.c_str(), &st);
  if (looked != 0 && errno == ENOENT) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return "cannot make the runtime folder " + folder + ": " + std::strerror(errno);
    looked = ::lstat(folder.c_str(), &st);
  }
  if (looked != 0) return "cannot look at the runtime folder " + folder + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode))
    return "the runtime folder " + folder + " is not a folder (a symbolic link or a file is refused)";
  if (st.st_uid != ::geteuid())
    return "the runtime folder " + folder + " belongs to uid " + std::to_string(st.st_uid) +
           ", not to this user (uid " + std::to_string(::geteuid()) + ")";
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "the runtime folder " + folder + " is not private (mode " + mode + ", not 0700)";
  }
  return std::string();
}

// checkFolder, unless the folder was found fit and nothing about it
// changed since.
std::string unfitness(const std::string& folder) {
  return detail::KeptFolder::shared().unfitness(folder, checkFolder);
}

// Whether `folder` is this user's own: a folder (not a symbolic link) it
// owns that nobody else may write into.
bool isOwnFolder(const std::string& folder) {
  struct stat st;
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0;
}

// An absolute path from the environment without its trailing slashes, or
// an empty string.
std::string absoluteSetting(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::string();
  std::string path(value);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Without XDG_RUNTIME_DIR: the first of these that is fit, so that no other
// user can take the folder from this one. /run/user/<uid>/vostrel when
// /run/user/<uid> is this user's own; else vostrel-<uid> in the temporary
// folder (TMPDIR, else /tmp); else, when another user holds that name,
// .vostrel-runtime in the home folder (when it is this user's own). Each
// leaves room for the sockets' names within a socket address.
std::string fallbackFolder(std::string& reason) {
  const std::string uid = std::to_string(::geteuid());
  std::string usual = absoluteSetting("TMPDIR");
  usual = (usual.empty() || usual == "/" ? std::string("/tmp") : usual) + "/vostrel-" + uid;
  const std::string home = absoluteSetting("HOME");
  const std::string candidates[] = {
      isOwnFolder("/run/user/" + uid) ? "/run/user/" + uid + "/vostrel" : std::string(),
      usual,
      home.size() > 1 && isOwnFolder(home) ? home + "/.vostrel-runtime" : std::string(),
  };
  std::string usualReason;
  for (const std::string& folder : candidates) {
    if (folder.empty()) continue;
    if (folder.size() + 1 + detail::kLongestSocketName > detail::kMaxSocketPath) {
      reason = "the runtime folder " + folder + " is too long for a socket address";
    } else {
      reason = unfitness(folder);
    }
    if (folder == usual) usualReason = reason;
    if (!reason.empty()) continue;
    if (!usualReason.empty()) {
      static std::atomic<bool> told{false};
      if (!told.exchange(true))
        NSLog(CFSTR("Process Manager: %s; the runtime folder is %s instead"), usualReason.c_str(), folder.c_str());
    }
    return folder;
  }
  if (!usualReason.empty()) reason = usualReason + (reason == usualReason ? "" : "; and " + reason);
  return std::string();
}

}  // namespace

std::string runtimeFolder(std::string* why) {
  std::string folder, reason;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    if (runtime[0] != '/') {
      reason = std::string("XDG_RUNTIME_DIR is not an absolute path: ") + runtime;
    } else {
      folder = absoluteSetting("XDG_RUNTIME_DIR");
      folder += folder == "/" ? "vostrel" : "/vostrel";
      reason = unfitness(folder);
    }
  } else {
    folder = fallbackFolder(reason);
  }
  if (!reason.empty()) {
    NSLog(CFSTR("Process Manager: %s; it is not used"), reason.c_str());
    if (why) *why = reason;
    return std::string();
  }
  return folder;
}

std::vector<ProcessEntry> liveProcesses() {
  std::vector<ProcessEntry> out;
  const std::string folder = runtimeFolder();
  if (folder.empty()) return out;
  for (const auto& psn : detail::listSerialNumbers(folder, true)) {
    if (auto entry = detail::liveEntry(folder, psn)) out.push_back(*entry);
  }
  return out;
}

}  // namespace vostrel::proc

// ---------------------------------------------------------------------------
// Process Manager

using namespace vostrel::proc;

OSErr GetCurrentProcess(ProcessSerialNumber* psn) noexcept {
  if (!psn) return paramErr;
  *psn = detail::currentSerialNumber();
  return noErr;
}

OSErr SameProcess(const ProcessSerialNumber* psn1, const ProcessSerialNumber* psn2, Boolean* result) noexcept {
  if (!psn1 || !psn2 || !result) return paramErr;
  auto resolve = [](ProcessSerialNumber p) {
    return p.highLongOfPSN == 0 && p.lowLongOfPSN == kCurrentProcess ? detail::currentSerialNumber() : p;
  };
  const auto a = resolve(*psn1), b = resolve(*psn2);
  *result = a.highLongOfPSN == b.highLongOfPSN && a.lowLongOfPSN == b.lowLongOfPSN;
  return noErr;
}

OSErr GetNextProcess(ProcessSerialNumber* psn) noexcept {
  if (!psn) return paramErr;
  try {
    const std::string folder = runtimeFolder();
    if (folder.empty()) return permErr;
    ProcessSerialNumber after = *psn;
    if (after.highLongOfPSN == 0 && after.lowLongOfPSN == kCurrentProcess) after = detail::currentSerialNumber();
    const bool fromStart = after.highLongOfPSN == 0 && after.lowLongOfPSN == kNoProcess;
    // Only the process answered is looked at; a dead one on the way is
    // removed and skipped.
    for (const auto& candidate : detail::listSerialNumbers(folder, false)) {
      if (!fromStart && !(after.highLongOfPSN < candidate.highLongOfPSN ||
                          (after.highLongOfPSN == candidate.highLongOfPSN &&
                           after.lowLongOfPSN < candidate.lowLongOfPSN)))
        continue;
      const auto start = detail::startTimeOf(static_cast<pid_t>(candidate.highLongOfPSN));
      if (!start || (*start & 0xFFFFFFFFu) != candidate.lowLongOfPSN) {
        detail::removeFiles(folder, candidate);
        continue;
      }
      *psn = candidate;
      return noErr;
    }
    return procNotFound;
  } catch (...) {
    return memFullErr;
  }
}

OSErr GetProcessInformation(const ProcessSerialNumber* psn, ProcessInfoRec* info) noexcept {
  if (!psn || !info) return paramErr;
  try {
    const std::string folder = runtimeFolder();
    if (folder.empty()) return permErr;
    ProcessSerialNumber which = *psn;
    if (which.highLongOfPSN == 0 && which.lowLongOfPSN == kCurrentProcess) which = detail::currentSerialNumber();
    if (which.highLongOfPSN == 0) return procNotFound;
    auto entry = detail::liveEntry(folder, which);
    if (!entry) return procNotFound;

    StringPtr name = info->processName;
    FSRefPtr appRef = info->processAppRef;
    const UInt32 length = info->processInfoLength;
    *info = ProcessInfoRec{};
    info->processInfoLength = length;
    info->processName = name;
    info->processAppRef = appRef;
    info->processNumber = entry->psn;
    info->processType = FOUR_CHAR_CODE("APPL");
    info->processSignature = entry->signature;
    if (name) {
      // Cut at a character boundary: never half a UTF-8 sequence.
      std::size_t n = std::min<std::size_t>(entry->name.size(), 255);
      while (n > 0 && n < entry->name.size() && (static_cast<unsigned char>(entry->name[n]) & 0xC0) == 0x80) --n;
      name[0] = static_cast<unsigned char>(n);
      std::memcpy(name + 1, entry->name.data(), n);
    }
    if (appRef) {
      const std::string& path = entry->bundlePath;
      if (path.empty() || FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), appRef, nullptr) != noErr)
        std::memset(appRef, 0, sizeof *appRef);
    }
    return noErr;
  } catch (...) {
    return memFullErr;
  }
}
