// The Apple event transport: registering an application process (its entry
// and its listening socket, served by the EventServer of Server.cpp), and
// AESendMessage, which carries an event to a registered process and its
// reply back.
//
// One connection carries one event: the sender connects to the target's
// socket, writes the flattened event as a message (Messages.h), and reads
// the reply the same way (unless it asked for none). The target checks that
// the peer is its own user (SO_PEERCRED), reads the event within a bound,
// calls its handler and writes the reply. Anything malformed (a length past
// the limit, bytes the wire format refuses, a descriptor that is not an
// event) ends the connection without a reply, with a log line.
//
// The socket is bound under a temporary name and renamed into place once
// it listens, so a sender that finds the socket can connect, and one that
// does not waits (inotify on the runtime folder) for as long as the target
// lives and the time-out allows: a target that is still starting gets the
// event as soon as it listens.
//
// AESendMessage goes through the installed SendCalls when a test has
// installed some (processes/SystemCalls.h).
//
// Left out: several events on one connection, replies queued for later
// (kAEQueueReply), and events larger than 64 MiB.
#include <platform/AESend.h>
#include <files/FolderWatch.h>
#include <foundation/FileDescriptors.h>

#include "Messages.h"
#include "Registry.h"
#include "Server.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace vostrel::proc {

namespace {

using Clock = std::chrono::steady_clock;

inline constexpr OSStatus tmfoErr = -42;  // too many files open

using Fd = vostrel::UniqueFd;

// A point in time, or none (wait for ever).
struct Deadline {
  std::optional<Clock::time_point> at;
  static Deadline after(std::chrono::milliseconds d) { return {Clock::now() + d}; }
  static Deadline never() { return {}; }
  bool passed() const { return at && Clock::now() >= *at; }
  // Milliseconds left for poll(), rounded up, at most `cap` (-1: no cap).
  int pollMs(int cap = -1) const {
    if (!at) return cap;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
    if (left < 0) left = 0;
    if (cap >= 0 && left > cap) left = cap;
    return static_cast<int>(std::min<long long>(left, INT_MAX));
  }
};

OSStatus statusOfErrno(int e) {
  switch (e) {
    case EMFILE:
    case ENFILE:
      return tmfoErr;
    case ENOMEM:
    case ENOBUFS:
      return memFullErr;
    default:
      return connectionInvalid;
  }
}

// Waits until fd is ready for `events`; noErr, errAETimeout, or the errno's
// status.
OSStatus waitFor(int fd, short events, const Deadline& deadline) {
  while (true) {
    struct pollfd p {fd, events, 0};
    const int r = ::poll(&p, 1, deadline.pollMs());
    if (r > 0) return noErr;  // ready, or an error/hang-up the next call reports
    if (r == 0) return errAETimeout;
    if (errno != EINTR) return statusOfErrno(errno);
  }
}

OSStatus sendAll(int fd, const std::uint8_t* data, std::size_t size, const Deadline& deadline) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = systemCalls()->send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (OSStatus w = waitFor(fd, POLLOUT, deadline)) return w;
      continue;
    }
    return n < 0 && (errno == EPIPE || errno == ECONNRESET) ? connectionInvalid : statusOfErrno(errno);
  }
  return noErr;
}

// One message. errAECorruptData for a length past the limit,
// connectionInvalid at the end of the stream.
OSStatus receiveMessage(int fd, std::vector<std::uint8_t>& out, const Deadline& deadline) {
  detail::MessageReader reader;
  while (reader.state() == detail::MessageReader::State::Reading) {
    const auto space = reader.space();
    const ssize_t n = systemCalls()->recv(fd, space.data(), space.size(), 0);
    if (n > 0) {
      reader.received(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return connectionInvalid;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (OSStatus w = waitFor(fd, POLLIN, deadline)) return w;
      continue;
    }
    return errno == ECONNRESET ? connectionInvalid : statusOfErrno(errno);
  }
  if (reader.state() == detail::MessageReader::State::TooLong) return errAECorruptData;
  out = reader.take();
  return noErr;
}

bool fillAddress(const std::string& path, struct sockaddr_un& address) {
  if (path.size() > detail::kMaxSocketPath) return false;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

using Desc = vostrel::ae::ScopedDesc;

// This process's bundle (or executable) and its name: the bundle that
// argv[0] names when it lies in <bundle>/Contents/MacOS/, as a launcher
// gives it, else the one the executable file lies in.
void describeSelf(std::string& bundlePath, std::string& name) {
  auto bundleOf = [](const std::string& executable) -> std::string {
    const auto slash = executable.rfind('/');
    if (slash == std::string::npos) return std::string();
    const std::string folder = executable.substr(0, slash);
    constexpr std::string_view tail = "/Contents/MacOS";
    if (folder.size() <= tail.size() || folder.compare(folder.size() - tail.size(), tail.size(), tail) != 0)
      return std::string();
    const std::string bundle = folder.substr(0, folder.size() - tail.size());
    char resolved[PATH_MAX];
    return ::realpath(bundle.c_str(), resolved) ? std::string(resolved) : std::string();
  };

  std::string argv0;
  {
    Fd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    if (fd) {
      char buffer[PATH_MAX + 1];
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
      if (n > 0) {
        buffer[n] = '\0';
        argv0 = buffer;
      }
    }
  }
  if (!argv0.empty() && argv0[0] != '/' && argv0.find('/') != std::string::npos) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) argv0 = std::string(cwd) + "/" + argv0;
  }
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  const std::string executable = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();

  bundlePath = argv0.empty() || argv0[0] != '/' ? std::string() : bundleOf(argv0);
  if (bundlePath.empty()) bundlePath = bundleOf(executable);
  if (bundlePath.empty()) bundlePath = executable;

  const std::string& named = !argv0.empty() ? argv0 : executable;
  const auto slash = named.rfind('/');
  name = slash == std::string::npos ? named : named.substr(slash + 1);
}

// The device and inode of a file, to tell it from another of the same name.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  static std::optional<FileId> of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
  }
  bool operator==(const FileId&) const = default;
};

std::mutex g_registeredMutex;
pid_t g_registeredPid = 0;  // the pid that holds the one registration

}  // namespace

// ---------------------------------------------------------------------------
// Registration

struct Registration::State {
  std::string folder;
  std::string entryPath, socketPath, bindPath;
  std::optional<FileId> entryFile, socketFile;
  std::unique_ptr<detail::EventServer> server;
  std::atomic<Clock::rep> lastActivity{Clock::now().time_since_epoch().count()};
};

Registration::~Registration() {
  if (state_) {
    // The entry goes first: a sender that looks now finds no process
    // rather than one that never answers.
    ::unlink(state_->entryPath.c_str());
    state_->server.reset();
    detail::removeFiles(state_->folder, entry_.psn);
  }
  if (holdsRegistration_) {
    std::lock_guard lock(g_registeredMutex);
    if (g_registeredPid == ::getpid()) g_registeredPid = 0;
  }
}

std::chrono::steady_clock::time_point Registration::lastActivity() const {
  return Clock::time_point(Clock::duration(state_->lastActivity.load(std::memory_order_relaxed)));
}

bool Registration::stillRegistered() const {
  const State& s = *state_;
  if (FileId::of(s.entryPath) != s.entryFile) return false;
  return !s.server || FileId::of(s.socketPath) == s.socketFile;
}

OSStatus Registration::listen(EventHandler handler) {
  State& s = *state_;
  if (s.server) {
    NSLog(CFSTR("Apple events: this process listens already"));
    return paramErr;
  }
  struct sockaddr_un address;
  if (!fillAddress(s.bindPath, address)) return bdNamErr;  // checked when registering
  Fd fd(systemCalls()->socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    const int e = errno;
    NSLog(CFSTR("Apple events: cannot make a socket: %s"), std::strerror(e));
    return statusOfErrno(e);
  }
  ::unlink(s.bindPath.c_str());
  if (systemCalls()->bind(fd.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(s.bindPath.c_str(), 0600) != 0 || systemCalls()->listen(fd.get(), SOMAXCONN) != 0 ||
      ::rename(s.bindPath.c_str(), s.socketPath.c_str()) != 0) {
    const int e = errno;
    ::unlink(s.bindPath.c_str());
    NSLog(CFSTR("Apple events: cannot listen on %s: %s"), s.socketPath.c_str(), std::strerror(e));
    return e == EACCES || e == EPERM ? permErr : ioErr;
  }
  s.socketFile = FileId::of(s.socketPath);
  try {
    s.server = detail::EventServer::start(std::move(fd), s.socketPath, std::move(handler), s.lastActivity);
  } catch (...) {
  }
  if (!s.server) {
    ::unlink(s.socketPath.c_str());
    NSLog(CFSTR("Apple events: cannot start serving %s"), s.socketPath.c_str());
    return memFullErr;
  }
  return noErr;
}

OSStatus registerProcess(OSType signature, std::unique_ptr<Registration>* out) {
  if (!out) return paramErr;
  out->reset();
  try {
    std::string why;
    const std::string folder = runtimeFolder(&why);
    if (folder.empty()) return permErr;

    std::unique_lock lock(g_registeredMutex);
    if (g_registeredPid == ::getpid()) {
      NSLog(CFSTR("Process Manager: this process is registered already"));
      return paramErr;
    }
    auto registration = std::unique_ptr<Registration>(new Registration());
    ProcessEntry& entry = registration->entry_;
    entry.pid = ::getpid();
    entry.startTime = detail::startTimeOf(entry.pid).value_or(0);
    entry.psn = detail::serialNumberOf(entry.pid, entry.startTime);
    entry.signature = signature;
    describeSelf(entry.bundlePath, entry.name);
    const std::string stem = folder + "/" + detail::stemOf(entry.psn);
    entry.socketPath = stem + ".sock";

    registration->state_ = std::make_unique<Registration::State>();
    Registration::State& s = *registration->state_;
    s.folder = folder;
    s.entryPath = stem + ".entry";
    s.socketPath = entry.socketPath;
    s.bindPath = stem + ".bind";
    // Refused rather than cut: a shortened path would name another file.
    if (s.socketPath.size() > detail::kMaxSocketPath || s.bindPath.size() > detail::kMaxSocketPath) {
      NSLog(CFSTR("Process Manager: the socket path %s is %lu bytes long, longer than a Unix socket address "
                  "takes (%lu); choose a shorter XDG_RUNTIME_DIR"),
            s.socketPath.c_str(), static_cast<unsigned long>(s.socketPath.size()),
            static_cast<unsigned long>(detail::kMaxSocketPath));
      registration->state_.reset();
      return bdNamErr;
    }
    if (!detail::writeEntry(folder, entry)) {
      NSLog(CFSTR("Process Manager: cannot write the entry of this process in %s: %s"), folder.c_str(),
            std::strerror(errno));
      registration->state_.reset();
      return ioErr;
    }
    s.entryFile = FileId::of(s.entryPath);
    g_registeredPid = entry.pid;
    registration->holdsRegistration_ = true;
    *out = std::move(registration);
    return noErr;
  } catch (...) {
    return memFullErr;
  }
}

OSStatus registerApplication(OSType signature, EventHandler handler, std::unique_ptr<Registration>* out) {
  if (!out) return paramErr;
  std::unique_ptr<Registration> registration;
  if (OSStatus e = registerProcess(signature, &registration)) return e;
  if (OSStatus e = registration->listen(std::move(handler))) return e;
  *out = std::move(registration);
  return noErr;
}

OSStatus waitForRegistration(pid_t pid, std::chrono::milliseconds limit, ProcessEntry* out) {
  const std::string folder = runtimeFolder();
  if (folder.empty()) return permErr;
  const auto start = detail::startTimeOf(pid);
  if (!start) return procNotFound;
  const ProcessSerialNumber psn = detail::serialNumberOf(pid, *start);
  const Deadline deadline = Deadline::after(limit);
  vostrel::files::FolderNamesWait watch(folder);
  while (true) {
    if (auto entry = detail::readEntry(folder, psn)) {
      if (out) *out = std::move(*entry);
      return noErr;
    }
    const auto now = detail::startTimeOf(pid);
    if (!now || *now != *start) return procNotFound;
    if (deadline.passed()) return errAETimeout;
    watch.wait(std::chrono::milliseconds(deadline.pollMs(50)));
  }
}

}  // namespace vostrel::proc

// ---------------------------------------------------------------------------
// Sending

using namespace vostrel::proc;

namespace {

OSStatus sendEvent(const AppleEvent* event, AppleEvent* reply, AESendMode sendMode, long timeOutInTicks) noexcept {
  if (reply) AEInitializeDesc(reply);
  if (!event) return paramErr;
  if (event->descriptorType != typeAppleEvent) return errAENotAppleEvent;
  constexpr AESendMode kKnownFlags = kAEWaitReply | kAEAlwaysInteract | kAECanSwitchLayer | kAEDontReconnect;
  const AESendMode replyMode = sendMode & kAEWaitReply;
  if ((sendMode & ~kKnownFlags) != 0 || replyMode == 0 || replyMode == kAEQueueReply) return errAEUnknownSendMode;
  const bool waitReply = replyMode == kAEWaitReply;
  if (waitReply && !reply) return paramErr;

  Deadline deadline;
  if (timeOutInTicks == kNoTimeOut) {
    deadline = Deadline::never();
  } else {
    const long ticks = timeOutInTicks == kAEDefaultTimeout ? 3600 : timeOutInTicks;
    if (ticks < 0) return paramErr;
    deadline = Deadline::after(std::chrono::milliseconds(static_cast<long long>(ticks) * 1000 / 60));
  }

  try {
    // The target.
    ProcessSerialNumber psn{};
    {
      Desc address;
      if (AEGetAttributeDesc(event, keyAddressAttr, typeWildCard, &address.d) != noErr) return errAEUnknownAddressType;
      const bool isPsn =
          address.d.descriptorType == typeProcessSerialNumber && AEGetDescDataSize(&address.d) == sizeof psn;
      if (!isPsn) return errAEUnknownAddressType;
      AEGetDescData(&address.d, &psn, sizeof psn);
    }
    if (psn.highLongOfPSN == 0 && psn.lowLongOfPSN == kCurrentProcess) psn = detail::currentSerialNumber();
    if (psn.highLongOfPSN == 0) return procNotFound;

    AEReturnID returnID = 0;
    AEGetAttributePtr(event, keyReturnIDAttr, typeSInt16, nullptr, &returnID, sizeof returnID, nullptr);
    std::vector<std::uint8_t> message;
    if (OSStatus e = detail::frame(*event, message)) return e;

    const std::string folder = runtimeFolder();
    if (folder.empty()) return permErr;

    // Connect, waiting for a target that has registered but does not listen
    // yet, for as long as it lives. The socket's name follows from the
    // serial number, and only the process that has it listens there (a
    // process that died leaves at most a socket nobody listens on), so the
    // entry is read only when the socket does not answer.
    struct sockaddr_un address;
    if (!fillAddress(folder + "/" + detail::stemOf(psn) + ".sock", address)) return procNotFound;
    Fd fd;
    std::optional<vostrel::files::FolderNamesWait> watch;
    for (bool first = true;; first = false) {
      if (!first && !detail::liveEntry(folder, psn)) return procNotFound;
      fd.reset(systemCalls()->socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!fd) return statusOfErrno(errno);
      int r;
      do {
        r = systemCalls()->connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof address);
      } while (r != 0 && errno == EINTR);
      if (r == 0) break;
      const int e = errno;
      fd.reset();
      if (e != ENOENT && e != ECONNREFUSED && e != EAGAIN) return statusOfErrno(e);
      if (first) continue;  // is it registered at all?
      if (deadline.passed()) return errAETimeout;
      if (e == EAGAIN) {
        // The target's queue of waiting connections is full: try again soon.
        ::usleep(1000);
        continue;
      }
      if (!watch) {
        watch.emplace(folder);
        continue;  // look once more: the socket may have appeared before the watch
      }
      watch->wait(std::chrono::milliseconds(deadline.pollMs(50)));
    }
    if (detail::peerUid(fd.get()) != static_cast<long>(::geteuid())) {
      NSLog(CFSTR("Apple events: the process at the other end of %s is not this user's"), detail::stemOf(psn).c_str());
      return connectionInvalid;
    }

    if (OSStatus e = sendAll(fd.get(), message.data(), message.size(), deadline)) return e;
    if (!waitReply) return noErr;

    // No reply can be there before the target has handled the event: wait
    // for it first rather than find nothing.
    if (OSStatus e = waitFor(fd.get(), POLLIN, deadline)) return e;
    std::vector<std::uint8_t> bytes;
    OSStatus e = receiveMessage(fd.get(), bytes, deadline);
    if (e == errAECorruptData) return errAEReplyNotValid;
    if (e) return e;
    Desc answer;
    if (vostrel::ae::unflatten(bytes.data(), bytes.size(), &answer.d) != noErr) return errAEReplyNotValid;
    AEEventClass eventClass = 0;
    AEEventID eventID = 0;
    AEReturnID answerID = 0;
    const bool valid =
        answer.d.descriptorType == typeAppleEvent &&
        AEGetAttributePtr(&answer.d, keyEventClassAttr, typeType, nullptr, &eventClass, sizeof eventClass, nullptr) ==
            noErr &&
        AEGetAttributePtr(&answer.d, keyEventIDAttr, typeType, nullptr, &eventID, sizeof eventID, nullptr) == noErr &&
        AEGetAttributePtr(&answer.d, keyReturnIDAttr, typeSInt16, nullptr, &answerID, sizeof answerID, nullptr) ==
            noErr &&
        eventClass == kCoreEventClass && eventID == kAEAnswer && answerID == returnID;
    if (!valid) return errAEReplyNotValid;
    *reply = answer.leak();
    return noErr;
  } catch (...) {
    if (reply) AEDisposeDesc(reply);
    return memFullErr;
  }
}

constinit vostrel::CallsSlot<SendCalls> g_sendCalls;

// Out of line, so that the real path of AESendMessage stays one check.
[[gnu::cold, gnu::noinline]] OSStatus sendThroughInstalled(const AppleEvent* event, AppleEvent* reply,
                                                           AESendMode sendMode, long timeOutInTicks) noexcept {
  return g_sendCalls.current()->sendMessage(event, reply, sendMode, timeOutInTicks);
}

}  // namespace

SendCalls::~SendCalls() = default;

OSStatus SendCalls::sendMessage(const AppleEvent* event, AppleEvent* reply, AESendMode sendMode,
                                long timeOutInTicks) {
  return sendEvent(event, reply, sendMode, timeOutInTicks);
}

std::shared_ptr<SendCalls> vostrel::proc::setSendCalls(std::shared_ptr<SendCalls> calls) {
  return g_sendCalls.install(std::move(calls));
}

std::shared_ptr<SendCalls> vostrel::proc::sendCalls() { return g_sendCalls.current(); }

OSStatus AESendMessage(const AppleEvent* event, AppleEvent* reply, AESendMode sendMode,
                       long timeOutInTicks) noexcept {
  if (g_sendCalls.installed()) [[unlikely]] return sendThroughInstalled(event, reply, sendMode, timeOutInTicks);
  return sendEvent(event, reply, sendMode, timeOutInTicks);
}
