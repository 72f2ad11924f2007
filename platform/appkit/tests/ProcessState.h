// What NSApplicationLoad must leave of the host's process: every signal's
// disposition and the C locale. A test environment records them before the
// first test, with a SIGPIPE handler of its own in place as the VM has one and
// LC_ALL set so that a setlocale(LC_ALL, "") would show.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>

namespace vostrel::test {

class ProcessState : public testing::Environment {
 public:
  void SetUp() override {
    struct sigaction handler {};
    handler.sa_handler = [](int) {};
    sigemptyset(&handler.sa_mask);
    sigaction(SIGPIPE, &handler, nullptr);
    setenv("LC_ALL", "C.UTF-8", 1);
    signals_ = dispositions();
    locale_ = std::setlocale(LC_ALL, nullptr);
  }

  void expectUnchanged() const {
    auto now = dispositions();
    for (const auto& [signal, before] : signals_) {
      const Disposition& after = now[signal];
      EXPECT_TRUE(after == before)
          << "signal " << signal << " (" << sigdescr_np(signal) << "): handler "
          << before.handler << " flags " << std::hex << before.flags << " became handler "
          << after.handler << " flags " << after.flags << std::dec;
    }
    EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), locale_);
  }

 private:
  struct Disposition {
    void* handler = nullptr;
    int flags = 0;
    // Flags mean something only with a handler of one's own.
    bool operator==(const Disposition& other) const {
      bool own = handler != reinterpret_cast<void*>(SIG_DFL) &&
                 handler != reinterpret_cast<void*>(SIG_IGN);
      return handler == other.handler && (!own || flags == other.flags);
    }
  };

  static std::map<int, Disposition> dispositions() {
    std::map<int, Disposition> all;
    for (int signal = 1; signal < NSIG; ++signal) {
      struct sigaction action {};
      if (sigaction(signal, nullptr, &action) != 0) continue;  // The C library's own.
      all[signal] = {reinterpret_cast<void*>(action.sa_handler), action.sa_flags};
    }
    return all;
  }

  std::map<int, Disposition> signals_;
  std::string locale_;
};

}  // namespace vostrel::test
