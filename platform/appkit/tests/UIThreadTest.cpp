// The UI thread and NSApplicationLoad in a process without a display: posted
// work and calls, the load's failure and retry, what the load leaves of the
// process's signal dispositions and locale, and exit while the thread is busy.
// The display cases are in DisplayTest.cpp and RetryTest.cpp.
//
// Tests an internal piece: the UI thread (../UIThread.h).
#include <platform/AppKit.h>

#include "../UIThread.h"
#include "LoadsAtOnce.h"
#include "ProcessState.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ui = vostrel::ui;
using vostrel::test::ProcessState;

namespace {

// Before any test: no display at all, and the process state the load must
// leave alone recorded.
ProcessState* const processState = [] {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  auto* state = new ProcessState;
  testing::AddGlobalTestEnvironment(state);
  return state;
}();

// Waits until everything posted before it from this thread has run.
void drain() {
  ui::call<void>([] {});
}

// A display number that no X server on this machine holds.
std::string unusedDisplay() {
  for (int n = 90;; ++n) {
    struct stat st;
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (stat(socket.c_str(), &st) != 0 && stat(lock.c_str(), &st) != 0)
      return ":" + std::to_string(n);
  }
}

TEST(UIThread, PostedWorkRunsThereInTheOrderEachThreadPostedIt) {
  constexpr int threads = 8, perThread = 500;
  std::vector<std::pair<int, int>> ran;  // Touched on the UI thread only.
  bool allOnUIThread = true;
  std::latch start(threads);
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t)
    posters.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < perThread; ++i)
        ui::post([&, t, i] {
          allOnUIThread = allOnUIThread && ui::isUIThread();
          ran.emplace_back(t, i);
        });
    });
  for (auto& p : posters) p.join();
  drain();

  EXPECT_TRUE(allOnUIThread);
  EXPECT_FALSE(ui::isUIThread());
  ASSERT_EQ(ran.size(), std::size_t{threads * perThread});
  std::vector<int> next(threads, 0);
  for (auto [t, i] : ran) {
    ASSERT_EQ(i, next[t]) << "thread " << t << "'s work ran out of order";
    ++next[t];
  }
}

TEST(UIThread, PostReturnsWhileTheUIThreadIsBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  ui::post([&busy, released] {
    busy.set_value();
    released.wait();
  });
  busy.get_future().wait();

  // Were post to wait for the UI thread, this would never get to release it.
  int ranAfter = 0;
  for (int i = 0; i < 100; ++i) ui::post([&ranAfter] { ++ranAfter; });
  release.set_value();
  drain();
  EXPECT_EQ(ranAfter, 100);
}

TEST(UIThread, CallGivesTheResultOrTheExceptionAndTheThreadGoesOn) {
  EXPECT_EQ(ui::call<int>([] { return 6 * 7; }), 42);
  EXPECT_EQ(ui::call<std::string>([] { return std::string(ui::isUIThread() ? "ui" : "caller"); }),
            "ui");
  int sideEffect = 0;
  ui::call<void>([&sideEffect] { sideEffect = 1; });
  EXPECT_EQ(sideEffect, 1);

  try {
    ui::call<int>([]() -> int { throw std::runtime_error("no such panel"); });
    ADD_FAILURE() << "the exception did not reach the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no such panel");
  }
  // A posted piece of work that throws is dropped, not fatal.
  ui::post([] { throw std::logic_error("dropped"); });
  EXPECT_EQ(ui::call<int>([] { return 1; }), 1);
}

TEST(UIThread, OnTheUIThreadCallRunsInlineAndPostWaitsItsTurn) {
  auto steps = std::make_shared<std::vector<std::string>>();
  auto atReturn = ui::call<std::vector<std::string>>([steps] {
    ui::post([steps] { steps->push_back("posted"); });
    steps->push_back(ui::call<std::string>([] { return std::string("inline"); }));
    steps->push_back("returned");
    return *steps;
  });
  drain();
  EXPECT_EQ(atReturn, (std::vector<std::string>{"inline", "returned"}));
  EXPECT_EQ(*steps, (std::vector<std::string>{"inline", "returned", "posted"}));
}

TEST(UIThread, WorkIsServedInsideANestedMainLoop) {
  // A modal GTK loop (gtk_dialog_run and the like) runs a nested main loop
  // inside one piece of work; posted work must still get through.
  std::promise<std::string> result;
  ui::post([&result] {
    GMainLoop* nested = g_main_loop_new(nullptr, FALSE);
    std::string seen;
    ui::post([nested, &seen] {
      seen = "served";
      g_main_loop_quit(nested);
    });
    g_main_loop_run(nested);
    g_main_loop_unref(nested);
    result.set_value(seen);
  });
  EXPECT_EQ(result.get_future().get(), "served");
}

TEST(NSApplicationLoad, FailsWithoutADisplayEachTimeAndTheUIThreadGoesOn) {
  struct Case {
    const char* what;
    std::string display;  // Empty with `unset` true: no DISPLAY at all.
    bool unset;
  };
  const Case cases[] = {
      {"no DISPLAY", "", true},
      {"an empty DISPLAY", "", false},
      {"a display no server holds", unusedDisplay(), false},
      {"a malformed DISPLAY", "no-such-host-and-no-colon", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.unset)
      unsetenv("DISPLAY");
    else
      setenv("DISPLAY", c.display.c_str(), 1);
    EXPECT_EQ(NSApplicationLoad(), NO);
    EXPECT_EQ(NSApplicationLoad(), NO);
    EXPECT_EQ(ui::call<int>([] { return 7; }), 7);
  }
  unsetenv("DISPLAY");

  constexpr int threads = 16;
  EXPECT_EQ(vostrel::test::loadsAtOnce(threads, YES), std::vector<BOOL>(threads, NO));
}

TEST(NSApplicationLoad, LeavesTheHostsSignalHandlersAndLocaleAsTheyWere) {
  // GTK's start sets SIGPIPE to SIG_IGN and the C locale from the environment;
  // in the VM the first shows as a warning under -Xcheck:jni. A DISPLAY that
  // names no display gets GTK started (without one nothing is tried).
  setenv("DISPLAY", "no-such-host-and-no-colon", 1);
  EXPECT_EQ(NSApplicationLoad(), NO);
  unsetenv("DISPLAY");
  processState->expectUnchanged();
}

TEST(UIThread, ProcessExitsWhileTheUIThreadIsBusy) {
  // The VM may exit at any moment; a thread that is joined at exit, or state
  // destroyed under the running thread, would hang or crash it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Registered before the UI thread starts, so it runs once the thread
        // has stopped taking work, as a static destructor of the host's would:
        // a call then fails instead of waiting forever.
        std::atexit([] {
          try {
            ui::call<int>([] { return 0; });
            std::_Exit(3);
          } catch (const std::future_error&) {
          }
        });
        std::promise<void> never;
        std::shared_future<void> blocked = never.get_future().share();
        ui::post([blocked] { blocked.wait(); });
        // Callers still waiting for the UI thread do not hold the exit up.
        std::thread([] { NSApplicationLoad(); }).detach();
        std::thread([] {
          try {
            ui::call<int>([] { return 0; });
          } catch (const std::future_error&) {  // Dropped at exit.
          }
        }).detach();
        ui::post([] {});
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
