// How long System Events runs without an event before it quits by itself:
// ten minutes, or the number of seconds in VOSTREL_SYSTEM_EVENTS_IDLE_EXIT
// (0: never; a value that is not a whole number of seconds counts as unset).
// The scripted peer of the tests, which stands in for System Events, reads
// the setting here too.
#pragma once

#include <chrono>
#include <cstdlib>

namespace vostrel::systemevents {

inline std::chrono::seconds idleLimit() {
  const char* setting = std::getenv("VOSTREL_SYSTEM_EVENTS_IDLE_EXIT");
  if (setting && *setting) {
    char* end = nullptr;
    const long seconds = std::strtol(setting, &end, 10);
    if (end && *end == '\0' && seconds >= 0) return std::chrono::seconds(seconds);
  }
  return std::chrono::minutes(10);
}

}  // namespace vostrel::systemevents
