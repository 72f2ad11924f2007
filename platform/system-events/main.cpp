// System Events: the program of the platform's "System Events.app" bundle
// (signature 'sevs'). It registers as an application process, answers the
// login item events of Handlers.h against the user's login item store, and
// runs until it is told to stop.
//
// It stops on SIGTERM, SIGINT or SIGHUP, on the event aevt/quit, by itself
// after a time without events (ten minutes, or the number of seconds in
// VOSTREL_SYSTEM_EVENTS_IDLE_EXIT; 0: never), and within a second of its
// socket or its registry entry going (the runtime folder was removed, say),
// when no sender can reach it any more. Stopping removes its entry first (a
// sender that looks then finds no System Events and launches a new one),
// serves the connections already waiting, and exits with status 0. The
// launcher gives it /dev/null as its standard streams, so its log lines go
// nowhere unless it is started by hand.
//
// Left out: every scripting class but login items (processes, disks, UI
// elements, preferences), and an AppleScript dictionary.
#include "Handlers.h"
#include "IdleLimit.h"

#include <platform/Foundation.h>
#include <platform/Processes.h>
#include <processes/Registration.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

int main() {
  // Blocked in every thread, taken by the wait below only.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const vostrel::loginitems::Store store = vostrel::loginitems::Store::forUser();
  std::atomic<bool> quitAsked{false};
  vostrel::systemevents::KeptRecords kept;
  std::unique_ptr<vostrel::proc::Registration> registration;
  const OSStatus registered = vostrel::proc::registerApplication(
      vostrel::systemevents::kSignature,
      [&](const AppleEvent& event, AppleEvent& reply) -> OSErr {
        vostrel::systemevents::Caller caller{vostrel::proc::senderHasGone};
        caller.kept = &kept;
        const OSErr err = vostrel::systemevents::handleEvent(event, reply, store, &caller);
        if (caller.quitAsked && !quitAsked.exchange(true)) ::kill(::getpid(), SIGTERM);
        return err;
      },
      &registration);
  if (registered != noErr) return 1;

  const auto idle = vostrel::systemevents::idleLimit();
  while (true) {
    if (idle.count() > 0 && std::chrono::steady_clock::now() - registration->lastActivity() >= idle) break;
    if (!registration->stillRegistered()) {
      NSLog(CFSTR("System Events: its socket or its registry entry is gone; quitting"));
      break;
    }
    struct timespec wait {1, 0};
    if (sigtimedwait(&stops, nullptr, &wait) > 0) break;
  }
  registration.reset();
  return 0;
}
