// The platform's authentication dialog under a real X server (`xvfb-run -a`,
// no window manager), driven with xdotool: the window names the asking
// application; the password typed and confirmed goes to standard output and
// nowhere else; Escape reports a cancel and prints nothing. As root also the
// whole way, with a throw-away administrator: sudo runs the dialog the
// library found beside itself, the password typed there grants the right,
// and Escape there is errAuthorizationCanceled.
// A window is looked for until it is there or its program has ended, and
// focused with xdotool's --sync wait (nothing gives a window the focus
// without a window manager); no result depends on a time.
#include <platform/Authorization.h>

#include "AdminUser.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace vostrel::test;

namespace {

const char* xdotool() {
  const char* path = std::getenv("VOSTREL_XDOTOOL");
  return path != nullptr && *path != '\0' ? path : nullptr;
}

// Runs xdotool to its end; its standard output.
std::string drive(std::vector<std::string> args, bool mayFail = false) {
  args.insert(args.begin(), xdotool());
  Finished done = finish(startProgram(args, environmentWithout({}), -1));
  if (!mayFail) {
    EXPECT_EQ(done.exit, 0) << args[1] << ": " << done.err;
  }
  return done.out;
}

std::vector<std::string> windowsTitled(const std::string& title) {
  std::istringstream out(drive({"search", "--onlyvisible", "--name", "^" + title + "$"}, true));
  std::vector<std::string> ids;
  for (std::string id; out >> id;) ids.push_back(id);
  return ids;
}

// The id of a visible window with exactly this title: looks until one is
// there, or until `gone` says that none will come (the program that would
// show it has ended); then "".
std::string windowTitled(const std::string& title, const std::function<bool()>& gone) {
  for (;;) {
    bool last = gone();
    auto ids = windowsTitled(title);
    if (!ids.empty()) return ids.front();
    if (last) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Until no window has this title: the X server takes a window down a little
// after its program has ended, and gives the next program's window the same
// id, so an earlier dialog must be gone before the next one is looked for.
void untilNoWindowTitled(const std::string& title) {
  while (!windowsTitled(title).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Whether the process has ended, without reaping it.
bool ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

// Gives the window the input focus and types into it.
void typeInto(const std::string& window, const std::vector<std::vector<std::string>>& inputs) {
  drive({"windowfocus", "--sync", window});
  for (const auto& input : inputs) drive(input);
}

class Dialog : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "run under xvfb-run -a (ctest does)";
    if (xdotool() == nullptr) GTEST_SKIP() << "xdotool is not installed";
    const char* askpass = std::getenv("VOSTREL_TEST_PLATFORM_ASKPASS");
    ASSERT_NE(askpass, nullptr) << "run through ctest";
    askpass_ = askpass;
  }

  Started startDialog(const std::string& application) {
    untilNoWindowTitled("Authentication for " + application);  // the last test's
    auto env = environmentWithout({"VOSTREL_ASKPASS_FD", "VOSTREL_ASKPASS_APPLICATION"});
    env.push_back("VOSTREL_ASKPASS_FD=3");
    env.push_back("VOSTREL_ASKPASS_APPLICATION=" + application);
    return startProgram({askpass_, "[sudo] password for somebody: "}, env, 3);
  }

  std::string askpass_;
};

TEST_F(Dialog, TheConfirmedPasswordGoesToStandardOutputAndNowhereElse) {
  Started dialog = startDialog("Mivra Test");
  std::string window = windowTitled("Authentication for Mivra Test", [&] { return ended(dialog.pid); });
  if (window.empty()) {
    Finished done = finish(dialog);
    FAIL() << "the dialog ended without a window: exit " << done.exit << ", report " << done.report;
  }
  typeInto(window, {{"type", "--delay", "20", "correct horse"}, {"key", "Return"}});
  Finished done = finish(dialog);
  EXPECT_EQ(done.exit, 0);
  EXPECT_EQ(done.out, "correct horse\n");
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(done.report, "") << "nothing to report";
}

TEST_F(Dialog, EscapeIsACancelReportedOnItsDescriptor) {
  Started dialog = startDialog("Mivra Test");
  std::string window = windowTitled("Authentication for Mivra Test", [&] { return ended(dialog.pid); });
  if (window.empty()) {
    Finished done = finish(dialog);
    FAIL() << "the dialog ended without a window: exit " << done.exit << ", report " << done.report;
  }
  typeInto(window, {{"type", "--delay", "20", "half a pass"}, {"key", "Escape"}});
  Finished done = finish(dialog);
  EXPECT_EQ(done.exit, 1);
  EXPECT_EQ(done.out, "") << "sudo gets nothing, and stops asking";
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(done.report, "cancelled\n");
}

// What the user saw asking, as a program of its own, for the right to run
// tools as administrator (the observation "copy"), doing `whileHeld` and
// destroying the rights ("free"), while `keys` are typed into the dialog
// that sudo shows (titled for this program); *window gets the dialog's
// window, "" when none showed. The X server lets in whoever has its
// cookie: the user gets a copy.
Observations askThroughSudoDialog(const User& user, const std::vector<std::vector<std::string>>& keys,
                                  std::string* window, const std::function<void(Observations&)>& whileHeld) {
  const char* xauthority = std::getenv("XAUTHORITY");
  std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", std::getenv("DISPLAY")}};
  if (xauthority != nullptr) {
    std::string copy = user.home + "/Xauthority";
    writeFileFor(user, copy, fileText(xauthority));
    env.push_back({"XAUTHORITY", copy});
  }
  AuthorizationItem item{kAuthorizationRightExecute, 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  const std::string title = "Authentication for " + std::string(program_invocation_short_name);
  Observations seen;
  std::atomic<bool> childDone{false};
  std::thread child([&] {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = true; }
    } done{childDone};
    seen = asUser(user, env, [&](Observations& o) {
      AuthorizationRef ref = nullptr;
      AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref);
      o.set("copy", AuthorizationCopyRights(ref, &rights, nullptr, 19, nullptr));
      whileHeld(o);
      o.set("free", AuthorizationFree(ref, kAuthorizationFlagDestroyRights));
    }, nullptr);
  });
  *window = windowTitled(title, [&] { return childDone.load(); });
  if (*window != "") typeInto(*window, keys);
  child.join();
  return seen;
}

TEST_F(Dialog, ThroughSudoForAnAdministrator) {
  std::string why;
  std::unique_ptr<ThrowAwayUsers> users = ThrowAwayUsers::make(&why);
  if (!users) GTEST_SKIP() << why;
  const User& admin = users->admin();

  // The right password, typed into the dialog sudo runs.
  std::string first;
  Observations granted =
      askThroughSudoDialog(admin, {{"type", "--delay", "20", admin.password}, {"key", "Return"}}, &first,
                           [](Observations& o) { o.set("sudo", sudoNonInteractively()); });
  ASSERT_NE(first, "") << "sudo showed no dialog:" << granted.describe();
  EXPECT_EQ(granted["exit"], "0") << granted.describe();
  EXPECT_EQ(granted["copy"], "0") << granted.describe();
  EXPECT_EQ(granted["sudo"], "0");
  EXPECT_EQ(granted["free"], "0");
}

// Escape in the dialog that sudo starts: the caller sees a cancel, told
// apart from a refused password (the cancel alone, without sudo, is
// EscapeIsACancelReportedOnItsDescriptor).
TEST_F(Dialog, EscapeThroughSudoIsACancel) {
  std::string why;
  std::unique_ptr<ThrowAwayUsers> users = ThrowAwayUsers::make(&why);
  if (!users) GTEST_SKIP() << why;
  const User& admin = users->admin();

  // Escape: a cancel, told apart from a refusal.
  std::string next;
  Observations cancelled = askThroughSudoDialog(admin, {{"key", "Escape"}}, &next, [](Observations&) {});
  ASSERT_NE(next, "") << "sudo showed no dialog:" << cancelled.describe();
  EXPECT_EQ(cancelled["copy"], std::to_string(errAuthorizationCanceled)) << cancelled.describe();
  EXPECT_EQ(filesContaining(users->folder(), admin.password), std::vector<std::string>{});
}

}  // namespace
