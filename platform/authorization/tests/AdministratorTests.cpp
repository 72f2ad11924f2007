// Authorization Services on the real sudo, with throw-away users and a
// scripted askpass (right password, wrong password, cancel): the right and
// the process's one credential, the tool run as root with its output byte for
// byte and no zombie left, concurrent calls that all run, a cancel told
// apart from a refusal, a user who may not administer, the platform's own
// dialog without a display, root, and the password in no output and no file. Each scenario runs in a child process
// that has become the user (AdminUser.h); the test needs root to make the
// users and skips itself otherwise.
#include <platform/Authorization.h>

#include "AdminUser.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vostrel::test;

namespace {

AuthorizationItem adminItem{kAuthorizationRightExecute, 0, nullptr, 0};
AuthorizationRights adminRights{1, &adminItem};
constexpr AuthorizationFlags kLibraryFlags = kAuthorizationFlagInteractionAllowed |
                                             kAuthorizationFlagExtendRights |
                                             kAuthorizationFlagPreAuthorize;

long lineCount(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + ";";
  return text;
}

// Runs /bin/sh -c script with privileges and reads the pipe to its end, as
// the library does; records the status, the output and the children left
// after the output ended.
void execute(Observations& o, const std::string& name, AuthorizationRef ref, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  FILE* pipe = nullptr;
  OSStatus status = AuthorizationExecuteWithPrivileges(ref, "/bin/sh", kAuthorizationFlagDefaults, argv.data(), &pipe);
  o.set(name + " status", status);
  if (pipe != nullptr) {
    o.set(name + " output", readAll(fileno(pipe)));
    o.set(name + " children", joinedLines(childProcesses()));
    fclose(pipe);
  }
}

OSStatus copyRights(AuthorizationRef ref, AuthorizationFlags flags) {
  return AuthorizationCopyRights(ref, &adminRights, kAuthorizationEmptyEnvironment, flags, nullptr);
}

AuthorizationRef newRef() {
  AuthorizationRef ref = nullptr;
  AuthorizationCreate(nullptr, kAuthorizationEmptyEnvironment, kAuthorizationFlagDefaults, &ref);
  return ref;
}

class Administrator : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    users_ = ThrowAwayUsers::make(&why_).release();
    if (users_ == nullptr) return;
    const char* scripted = std::getenv("VOSTREL_TEST_SCRIPTED_ASKPASS");
    if (scripted == nullptr) {
      why_ = "VOSTREL_TEST_SCRIPTED_ASKPASS is not set: run through ctest";
      return;
    }
    // A copy of root's that every user can run and nobody can change.
    askpass_ = users_->folder() + "/scripted-askpass.sh";
    std::filesystem::copy_file(scripted, askpass_);
    chmod(askpass_.c_str(), 0755);
  }
  static void TearDownTestSuite() {
    delete users_;
    users_ = nullptr;
  }
  void SetUp() override {
    if (users_ == nullptr || askpass_.empty()) GTEST_SKIP() << why_;
  }

  // Runs the scenario as the user with the scripted askpass answering from
  // the queue; adds what the askpass was asked ("asked": one line a run).
  // Every scenario also shows that the password went nowhere else.
  Observations scenario(const User& user, const std::string& answers,
                        const std::function<void(Observations&)>& body, bool scriptedAskpass = true) {
    std::string queue = user.home + "/answers", asked = user.home + "/asked";
    writeFileFor(user, queue, answers);
    writeFileFor(user, asked, "");
    std::vector<std::pair<std::string, std::string>> env = {
        {"VOSTREL_TEST_ANSWERS", queue}, {"VOSTREL_TEST_ASKED", asked},
        {"VOSTREL_TEST_PASSWORD", user.password}};
    if (scriptedAskpass) env.push_back({"SUDO_ASKPASS", askpass_});
    std::string output;
    Observations o = asUser(user, env, [&](Observations& seen) {
      body(seen);
      seen.set("sudo -k", sudo({"-k"}));
    }, &output);
    o.set("asked", fileText(asked));
    o.set("output", output);
    EXPECT_EQ(o["exit"], "0") << o.describe();
    if (!user.password.empty()) {
      EXPECT_EQ(output.find(user.password), std::string::npos) << "the password was printed";
      for (const std::string& folder : {users_->folder(), std::string("/run/sudo")})
        EXPECT_EQ(filesContaining(folder, user.password), std::vector<std::string>{}) << "files holding the password";
    }
    return o;
  }

  static ThrowAwayUsers* users_;
  static std::string why_;
  static std::string askpass_;
};

ThrowAwayUsers* Administrator::users_ = nullptr;
std::string Administrator::why_;
std::string Administrator::askpass_;

TEST_F(Administrator, ToolsRunAsRootWithTheirOutputByteForByteAndLeaveNoZombie) {
  std::string bytes = binaryFixture();
  std::string file = users_->folder() + "/bytes";
  {
    std::ofstream(file, std::ios::binary) << bytes;
  }
  chmod(file.c_str(), 0644);
  Observations o = scenario(users_->admin(), "right\n", [&](Observations& o) {
    AuthorizationRef ref = newRef();
    o.set("copy", copyRights(ref, kLibraryFlags));
    execute(o, "bytes", ref, {"-c", "cat " + file});
    execute(o, "nothing", ref, {"-c", "true"});
    // The command line is one argument for the shell to read.
    execute(o, "shell", ref, {"-c", "for a in \"x y\" 'q;r'; do printf '[%s]' \"$a\"; done; echo; id -u"});
    execute(o, "arguments", ref, {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "", "$HOME"});
    o.set("free", AuthorizationFree(ref, kAuthorizationFlagDestroyRights));
  });
  EXPECT_EQ(o["copy"], "0") << o.describe();
  EXPECT_EQ(o["bytes status"], "0");
  EXPECT_TRUE(o["bytes output"] == bytes) << "every byte value, more than 128 bytes:" << o.describe();
  EXPECT_EQ(o["nothing status"], "0");
  EXPECT_EQ(o["nothing output"], "");
  EXPECT_EQ(o["shell output"], "[x y][q;r]\n0\n") << "run by the shell, as root";
  EXPECT_EQ(o["arguments output"], "[a b][][$HOME]");
  for (const char* run : {"bytes", "nothing", "shell", "arguments"})
    EXPECT_EQ(o[std::string(run) + " children"], "") << run << ": left behind";
  EXPECT_EQ(o["free"], "0");
  // The dialog was asked once, told which application asks, with sudo's
  // prompt for the user's password.
  EXPECT_EQ(lineCount(o["asked"]), 1) << o["asked"];
  EXPECT_EQ(o["asked"].rfind("authorization-admin-test|", 0), 0u) << o["asked"];
  EXPECT_NE(o["asked"].find(users_->admin().name), std::string::npos) << o["asked"];
}

TEST_F(Administrator, TheCredentialIsTheProcesssAndGoesWithTheLastReferenceThatDestroysIt) {
  std::string marker = users_->admin().home + "/ran";
  Observations o = scenario(users_->admin(), "right\nright\n", [&](Observations& o) {
    AuthorizationRef a = newRef(), b = newRef();
    o.set("copy a", copyRights(a, kLibraryFlags));
    o.set("sudo after copy", sudoNonInteractively());
    // The second reference finds the process's credential: no dialog.
    o.set("copy b", copyRights(b, kLibraryFlags));
    o.set("asked after b", fileText(users_->admin().home + "/asked"));
    o.set("free a", AuthorizationFree(a, kAuthorizationFlagDestroyRights));
    o.set("sudo after a", sudoNonInteractively());
    o.set("free b", AuthorizationFree(b, kAuthorizationFlagDestroyRights));
    o.set("sudo after b", sudoNonInteractively());

    // Nothing held now: the right is not had without asking, and nothing runs.
    AuthorizationRef c = newRef();
    o.set("check", copyRights(c, kAuthorizationFlagDefaults));
    o.set("without interaction", copyRights(c, kAuthorizationFlagExtendRights));
    execute(o, "denied", c, {"-c", "touch " + marker});
    o.set("marker", access(marker.c_str(), F_OK) == 0 ? "made" : "absent");

    // Freed without destroying, the credential stays.
    o.set("copy c", copyRights(c, kLibraryFlags));
    o.set("free c", AuthorizationFree(c, kAuthorizationFlagDefaults));
    o.set("sudo after c", sudoNonInteractively());
  });
  EXPECT_EQ(o["copy a"], "0") << o.describe();
  EXPECT_EQ(o["sudo after copy"], "0") << "sudo -n true by the same process";
  EXPECT_EQ(o["copy b"], "0");
  EXPECT_EQ(lineCount(o["asked after b"]), 1);
  EXPECT_EQ(o["free a"], "0");
  EXPECT_EQ(o["sudo after a"], "0") << "b still holds the right";
  EXPECT_EQ(o["free b"], "0");
  EXPECT_EQ(o["sudo after b"], "1") << "destroyed with the last reference";
  EXPECT_EQ(o["check"], std::to_string(errAuthorizationDenied));
  EXPECT_EQ(o["without interaction"], std::to_string(errAuthorizationInteractionNotAllowed));
  EXPECT_EQ(o["denied status"], std::to_string(errAuthorizationDenied));
  EXPECT_EQ(o["marker"], "absent");
  EXPECT_EQ(o["copy c"], "0");
  EXPECT_EQ(o["sudo after c"], "0");
  EXPECT_EQ(lineCount(o["asked"]), 2) << o.describe();
}

TEST_F(Administrator, ConcurrentCallsWhoseRightsWereGrantedAllRunTheirCommands) {
  // The library's administrator method from many threads at once: each call
  // makes a reference, obtains the right, runs a command that leaves a
  // marker of its own, reads the output to its end and frees the reference
  // destroying the rights. In each round a quarter of the threads make their
  // calls first and free their references as the others start theirs, so
  // that the last holder's destroying meets calls whose rights are being
  // granted. Every dialog is answered, so every call is granted and must run.
  constexpr int kThreads = 16, kRounds = 40;
  std::string answers;
  for (int i = 0; i < kThreads * kRounds; ++i) answers += "right\n";
  const std::string home = users_->admin().home;
  Observations o = scenario(users_->admin(), answers, [&](Observations& o) {
    std::vector<std::string> failures[kThreads];
    std::barrier round(kThreads), handover(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          std::string marker = home + "/marker-" + std::to_string(t) + "-" + std::to_string(r);
          std::string script = "touch " + marker;
          char* argv[] = {const_cast<char*>("-c"), script.data(), nullptr};
          AuthorizationRef ref = nullptr;
          OSStatus copy = 0, run = 0;
          auto obtainAndRun = [&] {
            ref = newRef();
            copy = copyRights(ref, kLibraryFlags);
            FILE* pipe = nullptr;
            run = AuthorizationExecuteWithPrivileges(ref, "/bin/sh", kAuthorizationFlagDefaults, argv, &pipe);
            if (pipe != nullptr) {
              readAll(fileno(pipe));
              fclose(pipe);
            }
          };
          round.arrive_and_wait();
          bool early = t < kThreads / 4;
          if (early) obtainAndRun();
          handover.arrive_and_wait();
          if (!early) obtainAndRun();
          OSStatus freed = AuthorizationFree(ref, kAuthorizationFlagDestroyRights);
          if (copy != 0 || run != 0 || freed != 0 || access(marker.c_str(), F_OK) != 0)
            failures[t].push_back(marker + ": copy " + std::to_string(copy) + " run " + std::to_string(run) +
                                  " free " + std::to_string(freed));
        }
      });
    for (std::thread& thread : threads) thread.join();
    std::string failed;
    for (const auto& f : failures) failed += joinedLines(f);
    o.set("failed", failed);
    o.set("sudo after", sudoNonInteractively());
    o.set("children", joinedLines(childProcesses()));
  });
  EXPECT_EQ(o["failed"], "") << "calls that were granted the right and did not run";
  EXPECT_EQ(o["sudo after"], "1") << "destroyed with the last reference";
  EXPECT_EQ(o["children"], "");
  // At most one dialog a call, as for calls one after another.
  EXPECT_LE(lineCount(o["asked"]), kThreads * kRounds);
}

TEST_F(Administrator, ACancelIsToldApartFromARefusalAndNothingRunsAfterEither) {
  struct Case {
    const char* answers;
    OSStatus expected;
    int asked;
  } cases[] = {
      {"cancel\n", errAuthorizationCanceled, 1},
      {"wrong\ncancel\n", errAuthorizationCanceled, 2},  // cancelled at the second try
      {"wrong\nwrong\nwrong\n", errAuthorizationDenied, 3},  // sudo gives up after three
  };
  std::string marker = users_->admin().home + "/ran";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    Observations o = scenario(users_->admin(), c.answers, [&](Observations& o) {
      AuthorizationRef ref = newRef();
      o.set("copy", copyRights(ref, kLibraryFlags));
      execute(o, "run", ref, {"-c", "touch " + marker});
      o.set("marker", access(marker.c_str(), F_OK) == 0 ? "made" : "absent");
      o.set("free", AuthorizationFree(ref, kAuthorizationFlagDestroyRights));
    });
    EXPECT_EQ(o["copy"], std::to_string(c.expected)) << o.describe();
    EXPECT_EQ(o["run status"], std::to_string(errAuthorizationDenied));
    EXPECT_EQ(o["marker"], "absent");
    EXPECT_EQ(o["free"], "0");
    EXPECT_EQ(lineCount(o["asked"]), c.asked) << o["asked"];
  }
}

TEST_F(Administrator, AUserWhoMayNotAdministerIsDeniedWithoutADialog) {
  Observations o = scenario(users_->plain(), "right\n", [&](Observations& o) {
    AuthorizationRef ref = newRef();
    o.set("copy", copyRights(ref, kLibraryFlags));
    AuthorizationFree(ref, kAuthorizationFlagDestroyRights);
  });
  EXPECT_EQ(o["copy"], std::to_string(errAuthorizationDenied)) << o.describe();
  EXPECT_EQ(o["asked"], "");
}

TEST_F(Administrator, WithoutADisplayThePlatformsOwnDialogCannotAsk) {
  // No SUDO_ASKPASS: the dialog beside the library, which finds no display.
  Observations o = scenario(users_->admin(), "", [&](Observations& o) {
    AuthorizationRef ref = newRef();
    o.set("copy", copyRights(ref, kLibraryFlags));
    AuthorizationFree(ref, kAuthorizationFlagDestroyRights);
  }, false);
  EXPECT_EQ(o["copy"], std::to_string(errAuthorizationInteractionNotAllowed)) << o.describe();
}

TEST_F(Administrator, RootHoldsTheRightWithoutADialog) {
  User root{"root", 0, 0, "", users_->folder()};
  Observations o = scenario(root, "", [&](Observations& o) {
    AuthorizationRef ref = newRef();
    o.set("copy", copyRights(ref, kLibraryFlags));
    execute(o, "id", ref, {"-c", "id -u"});
    o.set("free", AuthorizationFree(ref, kAuthorizationFlagDestroyRights));
  });
  EXPECT_EQ(o["copy"], "0") << o.describe();
  EXPECT_EQ(o["id output"], "0\n");
  EXPECT_EQ(o["id children"], "");
  EXPECT_EQ(o["free"], "0");
  EXPECT_EQ(o["asked"], "");
}

}  // namespace
