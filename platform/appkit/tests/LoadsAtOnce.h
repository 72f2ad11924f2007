// NSApplicationLoad called by many threads at once, for the tests of the
// first load's race: with a display (RetryTest.cpp, every caller succeeds)
// and without one (UIThreadTest.cpp, every caller fails).
#pragma once

#include <platform/AppKit.h>

#include <latch>
#include <thread>
#include <vector>

namespace vostrel::test {

// The answers of `threads` threads released together by a latch, in thread
// order; each starts as `unset`, the answer none of them should give, so a
// thread that gave no answer shows.
inline std::vector<BOOL> loadsAtOnce(int threads, BOOL unset) {
  std::vector<BOOL> answers(threads, unset);
  std::latch start(threads);
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t)
    callers.emplace_back([&, t] {
      start.arrive_and_wait();
      answers[t] = NSApplicationLoad();
    });
  for (auto& c : callers) c.join();
  return answers;
}

}  // namespace vostrel::test
