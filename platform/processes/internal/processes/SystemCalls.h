// The system calls of the process registry, the event transport and the
// launcher, as one replaceable set, and AESendMessage as its callers see it,
// as another (see below).
//
// Internal to the platform: the components that may use it link
// vostrel-processes-internal.
#pragma once

#include <platform/AESend.h>

#include <foundation/Seam.h>

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vostrel::proc {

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
// The seam of foundation/Seam.h.
std::shared_ptr<SystemCalls> setSystemCalls(std::shared_ptr<SystemCalls> calls);
std::shared_ptr<SystemCalls> systemCalls();
using ScopedSystemCalls = ScopedCalls<SystemCalls, &setSystemCalls>;

// AESendMessage itself, for an answer no failing system call gives (success
// without a reply, which breaks the promise its callers check). The default
// is the transport's send, over the system calls above. AESendMessage asks
// the slot first: with no set installed it sends itself (one relaxed load
// more than the send).
class SendCalls {
 public:
  virtual ~SendCalls();
  virtual OSStatus sendMessage(const AppleEvent* event, AppleEvent* reply, AESendMode sendMode, long timeOutInTicks);
};

// Installs calls (nullptr: the transport's) and returns the ones in place.
std::shared_ptr<SendCalls> setSendCalls(std::shared_ptr<SendCalls> calls);
std::shared_ptr<SendCalls> sendCalls();
using ScopedSendCalls = ScopedCalls<SendCalls, &setSendCalls>;

}  // namespace vostrel::proc
