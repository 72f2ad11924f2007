// Seams: how a test makes the platform's side effects (spawning, sockets,
// sudo, inotify, the toolkit) fail the way the real ones fail.
//
// One convention for all of them:
// - A set of side effects is an interface whose virtual methods make the
//   real calls: the interface itself, not derived from, is the real set.
// - Its component keeps one CallsSlot<Calls> and exports two functions:
//     std::shared_ptr<Calls> calls();        the set in use
//     std::shared_ptr<Calls> installCalls(std::shared_ptr<Calls> calls);
//                                            installs a set (nullptr: the
//                                            real one), returns the one before
//   (each component names them for what they hold: systemCalls and
//   setSystemCalls, say).
// - A test installs its own set for a scope with ScopedCalls, which puts the
//   previous set back when it goes, so no test leaves its set to the next.
// - A call in progress keeps the set it started with (it holds the
//   shared_ptr), so installing never pulls a set from under a caller.
//
// Internal to the platform: the components that may use it link
// vostrel-foundation-internal.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vostrel {

template <class Calls>
class CallsSlot {
 public:
  std::shared_ptr<Calls> install(std::shared_ptr<Calls> calls) {
    std::lock_guard lock(mutex_);
    return std::exchange(installed_, std::move(calls));
  }
  std::shared_ptr<Calls> current() {
    std::lock_guard lock(mutex_);
    if (installed_) return installed_;
    // Lives for the process: threads may still be using it at exit.
    static auto* real = new std::shared_ptr<Calls>(std::make_shared<Calls>());
    return *real;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Calls> installed_;
};

// Installs `calls` for the holder's scope through the component's install
// function; stack-only, and the previous set comes back in reverse order of
// installation.
template <class Calls, std::shared_ptr<Calls> (*Install)(std::shared_ptr<Calls>)>
class ScopedCalls {
 public:
  explicit ScopedCalls(std::shared_ptr<Calls> calls) : previous_(Install(std::move(calls))) {}
  ~ScopedCalls() { Install(std::move(previous_)); }
  ScopedCalls(const ScopedCalls&) = delete;
  ScopedCalls& operator=(const ScopedCalls&) = delete;
  static void* operator new(std::size_t) = delete;

 private:
  std::shared_ptr<Calls> previous_;
};

}  // namespace vostrel
