// Seams: how a test makes the platform's side effects (spawning, sockets,
// sudo, inotify, the toolkit) fail the way the real ones fail.
//
// One convention for all of them:
// - A set of side effects is an interface whose virtual methods make the
//   real calls: the interface itself, not derived from, is the real set.
// - Its component keeps one CallsSlot<Calls> (a constinit object of its
//   own, never destroyed) and exports two functions:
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
// - A call too hot to take the slot's lock asks installed() first, one
//   relaxed load, and makes the real call itself when it answers false.
//   Another thread sees a set installed a moment ago once it has
//   synchronised with the installer (started after it, say).
//
// Internal to the platform: the components that may use it link
// vostrel-foundation-internal.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace vostrel {

template <class Calls>
class CallsSlot {
 public:
  constexpr CallsSlot() noexcept : installed_() {}
  // Never destroys what it holds: threads may still make calls at exit.
  ~CallsSlot() {}
  CallsSlot(const CallsSlot&) = delete;
  CallsSlot& operator=(const CallsSlot&) = delete;

  std::shared_ptr<Calls> install(std::shared_ptr<Calls> calls) {
    std::lock_guard lock(mutex_);
    any_.store(calls != nullptr, std::memory_order_relaxed);
    return std::exchange(installed_, std::move(calls));
  }
  bool installed() const noexcept { return any_.load(std::memory_order_relaxed); }
  std::shared_ptr<Calls> current() {
    std::lock_guard lock(mutex_);
    if (installed_) return installed_;
    // Lives for the process: threads may still be using it at exit.
    static auto* real = new std::shared_ptr<Calls>(std::make_shared<Calls>());
    return *real;
  }

 private:
  std::atomic<bool> any_{false};
  std::mutex mutex_;
  union {
    std::shared_ptr<Calls> installed_;
  };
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
