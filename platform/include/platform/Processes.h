// Process Manager: the user's application processes, and the platform-side
// registry they join so that Apple events can reach them.
//
// Maps GetNextProcess, GetProcessInformation and GetCurrentProcess onto a
// registry of application processes kept in the user's runtime folder:
// $XDG_RUNTIME_DIR/vostrel, or /tmp/vostrel-<uid> when XDG_RUNTIME_DIR is
// unset or empty. The folder is private to the user (mode 0700, owned by
// the user, not a symbolic link); it is made when missing, and one that is
// not private is refused with a log line that says why, never used.
//
// An application process joins the registry with vostrel::proc::
// registerApplication (below): it writes an entry (pid, start time,
// signature, bundle, socket path) and then listens on a Unix socket of its
// own for the events sent to it (AESend.h). A serial number is the pid in
// the high word and the low 32 bits of the process's start time (in clock
// ticks since boot, from /proc/<pid>/stat) in the low word, so a pid the
// kernel hands out again is never taken for the process that had it before.
// GetNextProcess lists the live entries of the user's own processes, in
// ascending serial number order; entries of processes that are gone are
// skipped and removed.
//
// Left out: processes that never registered (GetNextProcess lists
// application processes only, as the platform does, and here that means the
// ones that joined the registry), the system process, front/background
// state, SetFrontProcess, KillProcess, LaunchApplication (Launch Services'
// LSOpenApplication launches), and every ProcessInfoRec field but
// processSignature, processType, processNumber, processName and
// processAppRef, which are zero.
#pragma once

#include <platform/AppleEvents.h>
#include <platform/Files.h>

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct ProcessSerialNumber {
  UInt32 highLongOfPSN;
  UInt32 lowLongOfPSN;
};
using ProcessSerialNumberPtr = ProcessSerialNumber*;

enum : UInt32 {
  kNoProcess = 0,
  kSystemProcess = 1,
  kCurrentProcess = 2,
};

using StringPtr = unsigned char*;  // a Pascal string: a length byte, then the bytes
using Str255 = unsigned char[256];

struct ProcessInfoRec {
  UInt32 processInfoLength;
  StringPtr processName;  // NULL, or a Str255 to fill
  ProcessSerialNumber processNumber;
  UInt32 processType;
  OSType processSignature;
  UInt32 processMode;
  void* processLocation;
  UInt32 processSize;
  UInt32 processFreeMem;
  ProcessSerialNumber processLauncher;
  UInt32 processLaunchDate;
  UInt32 processActiveTime;
  FSRefPtr processAppRef;  // NULL, or an FSRef to fill
};
using ProcessInfoRecPtr = ProcessInfoRec*;

// From {0, kNoProcess}: the first registered live process; from a serial
// number: the next one after it (it need not be live any more).
// procNotFound after the last one. paramErr for NULL; permErr when the
// runtime folder is not private (the log line says why).
OSErr GetNextProcess(ProcessSerialNumber* psn) noexcept;

// The record of a live registered process; {0, kCurrentProcess} means this
// process. processInfoLength may be 0 (a cleared record) or the record's
// size; processName and processAppRef are filled only when they are not
// NULL: the name as a Pascal string (UTF-8, cut at a character boundary to
// 255 bytes) and a reference to the application bundle (or the executable,
// when it is not inside a bundle). procNotFound when the process is gone or
// never registered.
OSErr GetProcessInformation(const ProcessSerialNumber* psn, ProcessInfoRec* info) noexcept;

// This process's serial number, registered or not.
OSErr GetCurrentProcess(ProcessSerialNumber* psn) noexcept;

// Whether the two serial numbers name the same process.
OSErr SameProcess(const ProcessSerialNumber* psn1, const ProcessSerialNumber* psn2, Boolean* result) noexcept;

// ---------------------------------------------------------------------------
// Platform-side: the registry and the event transport's server end.

namespace vostrel::proc {

// The user's runtime folder, checked (and made when missing); an empty
// string and the reason in *why when it cannot be used.
std::string runtimeFolder(std::string* why = nullptr);

// One registered process, as the registry holds it.
struct ProcessEntry {
  ProcessSerialNumber psn{};
  pid_t pid = 0;
  std::uint64_t startTime = 0;  // clock ticks since boot
  OSType signature = 0;
  std::string name;        // the executable's file name
  // The application bundle, canonical; the executable when it is not in a
  // bundle.
  std::string bundlePath;
  std::string socketPath;
};

// The live registered processes of this user, in serial number order.
std::vector<ProcessEntry> liveProcesses();

// Called on the registration's own thread, one event at a time, with the
// event and a reply (class 'aevt', ID 'ansr', the event's return ID) to put
// parameters into. A nonzero result that the handler did not put into the
// reply as keyErrorNumber is put there for it, as the platform's dispatcher
// does.
using EventHandler = std::function<OSErr(const AppleEvent& event, AppleEvent& reply)>;

// This process's place in the registry. Destroying it stops listening,
// serves the connections already waiting, and removes the entry and the
// socket; until then every event sent to this process reaches the handler.
class Registration {
 public:
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Starts listening: from here on the socket is in place and events are
  // handled. Registered but not yet listening, the process is listed and
  // senders wait for it. noErr, or a status with a log line.
  OSStatus listen(EventHandler handler);

  const ProcessEntry& entry() const { return entry_; }
  // When the last event was handled (or the registration was made).
  std::chrono::steady_clock::time_point lastActivity() const;

  struct State;

 private:
  friend OSStatus registerProcess(OSType, std::unique_ptr<Registration>*);
  Registration() = default;
  ProcessEntry entry_;
  std::unique_ptr<State> state_;
  bool holdsRegistration_ = false;  // counted as this process's one registration
};

// Writes this process's entry under `signature`, not yet listening.
// paramErr when this process is registered already; permErr for a runtime
// folder that is not private; bdNamErr when the socket path would not fit a
// Unix socket address (108 bytes); ioErr for a failed write. Every failure
// writes a log line that says why.
OSStatus registerProcess(OSType signature, std::unique_ptr<Registration>* out);

// registerProcess, then listen.
OSStatus registerApplication(OSType signature, EventHandler handler, std::unique_ptr<Registration>* out);

// Waits up to `limit` until the process `pid` has registered: noErr and its
// entry in *out (may be NULL); procNotFound when it quits first (or is not
// running); errAETimeout when the time runs out; permErr for a runtime
// folder that is not private.
OSStatus waitForRegistration(pid_t pid, std::chrono::milliseconds limit, ProcessEntry* out);

// The system calls of the registry, the transport and the launcher. The
// default ones are the kernel's; a test installs its own to make them fail
// the way the real ones fail (EMFILE, ECONNREFUSED, EINTR, a program that
// cannot be started). Each returns what the kernel call returns and sets
// errno the same way.
class SystemCalls {
 public:
  virtual ~SystemCalls();
  virtual int socket(int domain, int type, int protocol);
  virtual int connect(int fd, const struct sockaddr* address, socklen_t length);
  virtual int bind(int fd, const struct sockaddr* address, socklen_t length);
  virtual int listen(int fd, int backlog);
  virtual int accept(int fd, struct sockaddr* address, socklen_t* length, int flags);
  virtual ssize_t send(int fd, const void* buffer, std::size_t length, int flags);
  virtual ssize_t recv(int fd, void* buffer, std::size_t length, int flags);
  // Starts `path` detached: in a session of its own, its standard streams
  // on /dev/null, no descriptor of the caller's inherited, not a child of
  // the caller (so no zombie is ever left). The new process's pid, or -1
  // with errno (that of a failed execve included).
  virtual pid_t spawnDetached(const char* path, char* const argv[], char* const envp[]);
  // The start time of a process (clock ticks since boot, field 22 of
  // /proc/<pid>/stat): true and *startTime, or false when there is no such
  // process or it has quit and is not reaped yet. Every liveness check of
  // the registry asks this, so a test can make a process look gone from a
  // given moment on.
  virtual bool processStartTime(pid_t pid, std::uint64_t* startTime);
};

// Installs calls (nullptr: the kernel's) and returns the ones in place.
// Calls in progress keep the ones they started with.
std::shared_ptr<SystemCalls> setSystemCalls(std::shared_ptr<SystemCalls> calls);
std::shared_ptr<SystemCalls> systemCalls();

}  // namespace vostrel::proc
