// The registry of application processes, from the inside: the runtime
// folder, the entries, and a process's own registration with the server end
// of the event transport (AESend.h is the sending end). System Events and
// the other application programs of the platform join the registry through
// it; Launch Services waits on it for a process it started.
//
// Internal to the platform: the components that may use it link
// vostrel-processes-internal.
#pragma once

#include <platform/AppleEvents.h>
#include <platform/Processes.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// Called on one of the registration's handler threads (up to four events
// are handled at once, each on a thread of its own) with the event and a
// reply (class 'aevt', ID 'ansr', the event's return ID) to put parameters
// into. A nonzero result that the handler did not put into the reply as
// keyErrorNumber is put there for it, as the platform's dispatcher does.
using EventHandler = std::function<OSErr(const AppleEvent& event, AppleEvent& reply)>;

// Asked by a handler: whether the sender of the event it is handling has
// closed its connection, so that no reply can reach it (it gave up waiting
// for its time-out, or quit; a sender that asked for no reply closes at
// once). A handler about to make a change the sender could never be told
// of asks this last. False outside a handler.
bool senderHasGone();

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
  // Whether its entry, and its socket once it listens, are still the files
  // it made: false once either is gone or replaced (the runtime folder was
  // removed, say), when no sender can reach this process any more.
  bool stillRegistered() const;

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

}  // namespace vostrel::proc
