// The server end of the transport, private to the processes component: what
// serves a registered process's listening socket (Server.cpp says how).
//
// Left out: anything callers of the public headers see.
#pragma once

#include <processes/Registration.h>

#include <foundation/FileDescriptors.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace vostrel::proc::detail {

// How long a connection has to deliver its whole event once it is
// accepted, and to take its whole reply once it is ready: events and
// replies are written in one go, so only a connection that stalls meets
// these, and they are well under the five seconds the login item module
// waits for a reply.
inline constexpr std::chrono::seconds kReadLimit{1};
inline constexpr std::chrono::seconds kReplyLimit{1};
// The connections served at once; past it, a new one takes the place of
// the oldest that is still sending its event.
inline constexpr std::size_t kMaxConnections = 128;
// The threads that call the handler at once at most; one more owns the
// connections.
inline constexpr std::size_t kHandlerThreads = 4;
// What the events being read or handled may claim in all (their lengths).
inline constexpr std::size_t kMaxPendingBytes = 128u << 20;

class EventServer {
 public:
  // Serves `listenFd` (listening, non-blocking) with `handler`, storing
  // the time of each event handled in `lastActivity` (steady clock ticks).
  // nullptr when its threads cannot be started.
  static std::unique_ptr<EventServer> start(UniqueFd listenFd, std::string socketPath, EventHandler handler,
                                            std::atomic<std::chrono::steady_clock::rep>& lastActivity);
  // Stops: the socket's name goes first, the connections already waiting
  // or under way are served to their end, then the threads are joined.
  ~EventServer();
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  struct State;

 private:
  explicit EventServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vostrel::proc::detail
