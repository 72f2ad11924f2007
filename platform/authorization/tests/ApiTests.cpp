// Authorization Services' contracts, checked through the seams as any user:
// which sudo run each request makes and how sudo's answer and the dialog's
// report become a status; the one credential of the process and when
// destroying rights invalidates it (not under a call that relies on it);
// running the tool (under `sudo -n` only while the right is held, directly
// as root) with its output byte for byte and its process reaped by the time
// the pipe ends; the checks of bad arguments; and the dialog program when
// there is no display.
//
// sudo is played by a stand-in: the spawning seam records each run and
// starts a small shell command in its place, with the same descriptors, so
// that the report channel and the pipe are the real ones. A tool run under
// `sudo -n --` is started directly. The real sudo is in AdministratorTests.
//
// Tests an internal piece: the seams of the sudo runs (../Sudo.h).
#include <platform/Authorization.h>

#include "../Sudo.h"
#include "AdminUser.h"

#include <vostrel-fixtures/Files.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace auth = vostrel::authorization;
using vostrel::test::binaryFixture;
using vostrel::test::childProcesses;
using vostrel::test::readAll;

namespace {

using Args = std::vector<std::string>;

// One recorded start of a process. The program is kept apart from the arguments because as root
// the tool is started itself, and a test can then tell that run from a run of sudo.
struct SudoRun {
  Args args;  // after the program's path
  std::vector<std::string> env;
  std::string program;
};

// The stand-in for sudo, installed for a test's scope.
class FakeSudo {
 public:
  // The same Calls object is held here and handed to the installer, so what the library does
  // through the seams lands in the record the test reads. It starts with no answers, no spawn
  // error and not as root.
  FakeSudo() : calls_(std::make_shared<Calls>()), installed_(calls_) {}

  // sudo's behaviour for runs with exactly these arguments: a shell command
  // ("exit 1", "echo cancelled >&0; exit 1").
  void answer(const Args& args, const std::string& command) {
    // The lock is needed because the library may spawn on another thread than the test's, as when
    // a second thread asks for the right in the destroy tests.
    std::lock_guard guard(calls_->lock);
    // Assignment replaces an earlier answer for the same arguments, so a test can change sudo's
    // mind midway: `-k` can first exit 0 and later exit 1 within one scope.
    calls_->answers[args] = command;
  }
  // Every spawn fails with this errno value (0: none fails).
  void failSpawning(int error) {
    std::lock_guard guard(calls_->lock);
    // A run that fails this way is still recorded, since spawn adds it to the list before it looks
    // at this value.
    calls_->spawnError = error;
  }
  void asRoot(bool value) { calls_->root = value; }
  // The platform's own askpass is this path instead of the one beside the library.
  void useAskpass(std::string path) {
    std::lock_guard guard(calls_->lock);
    calls_->askpassPath = std::move(path);
  }
  // The first wait, for sudo or for the tool, is interrupted (EINTR).
  void interruptFirstWait() { calls_->interruptFirstWait = true; }
  // How many times a process was waited for, the interrupted time included.
  int waits() const { return calls_->waits.load(); }

  // Hands back a copy made under the lock, so a caller can walk the list while further runs are
  // being added.
  std::vector<SudoRun> runs() const {
    std::lock_guard guard(calls_->lock);
    return calls_->runs;
  }
  // Leaves out program and environment, so that an expected sequence of runs can be compared with
  // plain equality. It takes the lock only through runs(), because locking the plain mutex here as
  // well would lock it twice on one thread.
  std::vector<Args> argumentLists() const {
    std::vector<Args> lists;
    for (const SudoRun& r : runs()) lists.push_back(r.args);
    return lists;
  }

 private:
  // The replacement for the library's system calls. The record and the answers are guarded by the
  // lock. The three atomics are read without it, so wait and runningAsRoot never contend with a
  // spawn.
  struct Calls : auth::SystemCalls {
    std::mutex lock;
    std::map<Args, std::string> answers;
    std::vector<SudoRun> runs;
    int spawnError = 0;
    std::string askpassPath;
    std::atomic<bool> root{false};
    std::atomic<bool> interruptFirstWait{false};
    std::atomic<int> waits{0};

    // Records the run, then picks one of three things to start: the program itself when it is not
    // sudo, the tool named after `-n --`, or a shell command that plays sudo's answer. Descriptor
    // actions and attributes are passed through unchanged in all three, so the child is wired up
    // as the library asked.
    int spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
              const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) override {
      SudoRun run;
      run.program = path;
      // Starts at argv + 1 because argv[0] is the program's own name. The strings are copied,
      // since the record outlives the caller's arrays.
      for (char* const* a = argv + 1; *a != nullptr; ++a) run.args.emplace_back(*a);
      for (char* const* e = envp; *e != nullptr; ++e) run.env.emplace_back(*e);
      std::string command;
      int error;
      {
        // Held for the record and the lookup only. Starting the process below happens outside it,
        // so a test can read the runs meanwhile.
        std::lock_guard guard(lock);
        runs.push_back(run);
        error = spawnError;
        auto it = answers.find(run.args);
        // Arguments without an answer get `exit 1`, which is a refusal. A test has to grant each
        // run it wants to succeed, and a run it did not expect can't pass as a success.
        command = it != answers.end() ? it->second : "exit 1";
      }
      if (error != 0) return error;
      if (run.program != sudo()) {
        // Root runs the tool itself.
        return posix_spawn(pid, path, actions, attributes, argv, envp);
      }
      // For argv {sudo, "-n", "--", "/bin/sh", "-c", ...} the tool is argv[3], and size() > 2
      // guarantees that it is there. The check `-n -v` has only two arguments and goes on to the
      // shell below. The answers are not consulted for a tool.
      if (run.args.size() > 2 && run.args[0] == "-n" && run.args[1] == "--") {
        // The tool under sudo -n: started directly when sudo would let it run.
        return posix_spawn(pid, argv[3], actions, attributes, argv + 3, envp);
      }
      // posix_spawn takes an array of non-const pointers but does not write to the strings, hence
      // the cast. The child gets its own copy, so command may go out of scope on return.
      const char* shell[] = {"/bin/sh", "-c", command.c_str(), nullptr};
      return posix_spawn(pid, "/bin/sh", actions, attributes, const_cast<char**>(shell), envp);
    }
    // Counts each call and, when asked, fails the very first one without touching the child. The
    // process therefore stays unreaped, and the caller has to wait again to get its status.
    pid_t wait(pid_t pid, int* status, int options) override {
      if (waits.fetch_add(1) == 0 && interruptFirstWait) {
        errno = EINTR;
        return -1;
      }
      return SystemCalls::wait(pid, status, options);
    }
    bool runningAsRoot() override { return root; }
    // This path is only compared with and recorded, never started: spawn puts a shell or the tool
    // in its place, so no test here reaches the real sudo through it.
    std::string sudo() override { return "/stand-in/sudo"; }
    std::string askpass() override {
      std::lock_guard guard(lock);
      // An empty path means none was set, and the library's own search for the dialog program is
      // used.
      return askpassPath.empty() ? SystemCalls::askpass() : askpassPath;
    }
  };

  // Declared before installed_ because members are initialised in this order and installed_ is
  // built from it. On destruction the installation goes first, while the record still exists.
  std::shared_ptr<Calls> calls_;
  auth::ScopedSystemCalls installed_;
};

// The runs the library is expected to make: validate with the askpass program, validate without
// ever prompting, and drop the cached credential. FakeSudo looks answers up by the whole list, so
// the order of arguments matters.
const Args kInteractive = {"-A", "-v"};
const Args kCheck = {"-n", "-v"};
const Args kInvalidate = {"-k"};

// The administrator right with no value, so its length is 0 and its pointer null. Tests also
// borrow this object's address where they need a pointer that is not a reference.
AuthorizationItem adminItem{kAuthorizationRightExecute, 0, nullptr, 0};
AuthorizationRights adminRights{1, &adminItem};
// The sum is 1 + 2 + 16: interaction, extension and pre-authorisation.
constexpr AuthorizationFlags kLibraryFlags = kAuthorizationFlagInteractionAllowed |
                                             kAuthorizationFlagExtendRights |
                                             kAuthorizationFlagPreAuthorize;  // 19

// Asks for no rights, so no sudo run is recorded here and the runs a test sees come from its later
// calls. The checks are EXPECT because ASSERT can't be used in a function that returns a value.
AuthorizationRef newRef() {
  AuthorizationRef ref = nullptr;
  EXPECT_EQ(AuthorizationCreate(nullptr, kAuthorizationEmptyEnvironment, kAuthorizationFlagDefaults, &ref),
            errAuthorizationSuccess);
  EXPECT_NE(ref, nullptr);
  return ref;
}

// Renders runs for failure messages. Brackets keep argument boundaries visible: {"-n", "-v"}
// becomes `sudo [-n] [-v]`, and an empty argument shows as [].
std::string joined(const std::vector<Args>& lists) {
  std::string text;
  for (const Args& args : lists) {
    text += "\n  sudo";
    for (const auto& a : args) text += " [" + a + "]";
  }
  return text.empty() ? "\n  (no sudo run)" : text;
}

// Runs the tool and reads its pipe to the end as the library does.
struct ToolRun {
  // Starts at a value other than success (0), so a result that was never filled in does not look
  // like one.
  OSStatus status = 1;
  bool pipeSet = false;
  std::string output;
  std::vector<std::string> childrenAfterEnd;
};
// The arguments are taken by value because argv points into their buffers, which must be writable
// and must live until the call returns. An empty list gives an argv holding only the terminating
// null.
ToolRun runTool(AuthorizationRef ref, const char* tool, std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  FILE* pipe = reinterpret_cast<FILE*>(0x1);  // Must be overwritten on every path.
  ToolRun run;
  run.status = AuthorizationExecuteWithPrivileges(ref, tool, kAuthorizationFlagDefaults, argv.data(), &pipe);
  // A pipe the library left alone still holds the marker value and counts as set, so a test that
  // expects no pipe fails on it. The next condition keeps that marker from being read as a FILE.
  run.pipeSet = pipe != nullptr;
  if (pipe != nullptr && pipe != reinterpret_cast<FILE*>(0x1)) {
    run.output = readAll(fileno(pipe));
    // Taken after the end of the output but before fclose, so an empty list shows that the tool
    // was reaped by the time the pipe ended, not as a result of closing it.
    run.childrenAfterEnd = childProcesses();
    fclose(pipe);
  }
  return run;
}

// ---------------------------------------------------------------------------

TEST(AuthorizationArguments, BadPointersAndFlagsAnswerTheirStatusAndRunNothing) {
  // Given no answers, since no case may reach sudo. Any run would show up in the list compared
  // after the loop.
  FakeSudo sudo;
  AuthorizationRef ref = newRef();
  AuthorizationRef freed = newRef();
  ASSERT_EQ(AuthorizationFree(freed, kAuthorizationFlagDefaults), errAuthorizationSuccess);
  // Readable memory that never came from AuthorizationCreate, as opposed to the freed reference,
  // which once did. Both have to be answered with the invalid reference status.
  static const AuthorizationOpaqueRef* madeUp = reinterpret_cast<AuthorizationRef>(&adminItem);
  AuthorizationItem unnamed{nullptr, 0, nullptr, 0};
  AuthorizationRights unnamedSet{1, &unnamed};
  AuthorizationItem valueless{kAuthorizationRightExecute, 4, nullptr, 0};
  AuthorizationRights valuelessSet{1, &valueless};
  AuthorizationRights noItems{1, nullptr};
  // A well-formed set on the stack. FreeItemSet has to tell it from the sets the library handed
  // out, because freeing it would corrupt memory.
  AuthorizationItemSet callersOwn{1, &adminItem};
  char* noArguments[] = {nullptr};
  FILE* pipe = nullptr;

  struct Case {
    const char* what;
    std::function<OSStatus()> call;
    OSStatus expected;
  } cases[] = {
      {"CopyRights on NULL", [&] { return AuthorizationCopyRights(nullptr, &adminRights, nullptr, kLibraryFlags, nullptr); }, errAuthorizationInvalidRef},
      {"CopyRights on a freed reference", [&] { return AuthorizationCopyRights(freed, &adminRights, nullptr, kLibraryFlags, nullptr); }, errAuthorizationInvalidRef},
      {"CopyRights on a made-up reference", [&] { return AuthorizationCopyRights(madeUp, &adminRights, nullptr, kLibraryFlags, nullptr); }, errAuthorizationInvalidRef},
      {"CopyRights with an unknown flag", [&] { return AuthorizationCopyRights(ref, &adminRights, nullptr, 1u << 5, nullptr); }, errAuthorizationInvalidFlags},
      {"CopyRights with a count but no items", [&] { return AuthorizationCopyRights(ref, &noItems, nullptr, kLibraryFlags, nullptr); }, errAuthorizationInvalidSet},
      {"CopyRights with an unnamed item", [&] { return AuthorizationCopyRights(ref, &unnamedSet, nullptr, kLibraryFlags, nullptr); }, errAuthorizationInvalidSet},
      {"CopyRights with a length but no value", [&] { return AuthorizationCopyRights(ref, &valuelessSet, nullptr, kLibraryFlags, nullptr); }, errAuthorizationInvalidSet},
      {"Create with an unknown flag", [&] { AuthorizationRef r; return AuthorizationCreate(nullptr, nullptr, 1u << 7, &r); }, errAuthorizationInvalidFlags},
      {"Execute on NULL", [&] { return AuthorizationExecuteWithPrivileges(nullptr, "/bin/true", 0, noArguments, &pipe); }, errAuthorizationInvalidRef},
      {"Execute on a freed reference", [&] { return AuthorizationExecuteWithPrivileges(freed, "/bin/true", 0, noArguments, &pipe); }, errAuthorizationInvalidRef},
      {"Execute without a tool", [&] { return AuthorizationExecuteWithPrivileges(ref, nullptr, 0, noArguments, &pipe); }, errAuthorizationInvalidPointer},
      {"Execute with options", [&] { return AuthorizationExecuteWithPrivileges(ref, "/bin/true", kAuthorizationFlagInteractionAllowed, noArguments, &pipe); }, errAuthorizationInvalidFlags},
      {"Free of NULL", [&] { return AuthorizationFree(nullptr, kAuthorizationFlagDestroyRights); }, errAuthorizationInvalidRef},
      {"Free of a freed reference", [&] { return AuthorizationFree(freed, kAuthorizationFlagDefaults); }, errAuthorizationInvalidRef},
      {"Free with a flag other than destroy", [&] { return AuthorizationFree(ref, kAuthorizationFlagExtendRights); }, errAuthorizationInvalidFlags},
      {"FreeItemSet of NULL", [&] { return AuthorizationFreeItemSet(nullptr); }, errAuthorizationInvalidSet},
      {"FreeItemSet of the caller's own set", [&] { return AuthorizationFreeItemSet(&callersOwn); }, errAuthorizationInvalidSet},
  };
  for (const Case& c : cases) {
    // Reset for each case, so a null pipe afterwards proves that this call cleared it, even though
    // the call failed.
    pipe = reinterpret_cast<FILE*>(0x1);
    EXPECT_EQ(c.call(), c.expected) << c.what;
    // The label decides which cases have their pipe checked, so a new case for
    // AuthorizationExecuteWithPrivileges must have a label that begins with "Execute".
    if (std::string(c.what).rfind("Execute", 0) == 0) {
      EXPECT_EQ(pipe, nullptr) << c.what << ": the pipe";
    }
  }
  EXPECT_EQ(callersOwn.count, 1u) << "the caller's set was touched";
  EXPECT_EQ(sudo.argumentLists(), std::vector<Args>{}) << joined(sudo.argumentLists());
  // The reference survived the bad Free.
  EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDefaults), errAuthorizationSuccess);
}

TEST(AuthorizationCopyRights, EachRequestMakesItsSudoRunAndTurnsTheAnswerIntoAStatus) {
  // The report channel is the run's descriptor 0, hence `>&0`. The exit status is 1 for a cancel
  // and for a refusal alike, so only the reported line tells them apart.
  const std::string cancelled = "echo cancelled >&0; exit 1";
  const std::string unavailable = "echo unavailable >&0; exit 1";
  // Interaction and extension must both be set for `-A -v`; any other combination only checks with
  // `-n -v`. The same `exit 1` from the check then reads as interaction not allowed when extension
  // was requested, and as denied when it was not. A sudo killed by a signal has no exit status to
  // interpret and gives the internal error.
  struct Case {
    AuthorizationFlags flags;
    std::string answer;  // sudo's, whichever run it is
    Args expectedRun;
    OSStatus expected;
  } cases[] = {
      {kLibraryFlags, "exit 0", kInteractive, errAuthorizationSuccess},
      {kLibraryFlags, "exit 1", kInteractive, errAuthorizationDenied},  // wrong password, or not an administrator
      {kLibraryFlags, cancelled, kInteractive, errAuthorizationCanceled},
      {kLibraryFlags, "echo cancelled >&0; echo cancelled >&0; exit 1", kInteractive, errAuthorizationCanceled},
      {kLibraryFlags, unavailable, kInteractive, errAuthorizationInteractionNotAllowed},
      {kLibraryFlags, "echo something else >&0; exit 1", kInteractive, errAuthorizationDenied},
      {kLibraryFlags, "kill -9 $$", kInteractive, errAuthorizationInternal},
      {kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights, "exit 0", kInteractive, errAuthorizationSuccess},
      // Without interaction: a password would be needed.
      {kAuthorizationFlagExtendRights, "exit 1", kCheck, errAuthorizationInteractionNotAllowed},
      {kAuthorizationFlagExtendRights, "exit 0", kCheck, errAuthorizationSuccess},
      // Without extending: only whether the right is held.
      {kAuthorizationFlagDefaults, "exit 1", kCheck, errAuthorizationDenied},
      {kAuthorizationFlagInteractionAllowed, "exit 1", kCheck, errAuthorizationDenied},
      {kAuthorizationFlagInteractionAllowed, "exit 0", kCheck, errAuthorizationSuccess},
      // Partial rights: success with what was granted, but a cancel stays a cancel.
      {kLibraryFlags | kAuthorizationFlagPartialRights, "exit 1", kInteractive, errAuthorizationSuccess},
      {kLibraryFlags | kAuthorizationFlagPartialRights, cancelled, kInteractive, errAuthorizationCanceled},
  };
  for (const Case& c : cases) {
    FakeSudo sudo;
    sudo.answer(c.expectedRun, c.answer);
    AuthorizationRef ref = newRef();
    OSStatus status = AuthorizationCopyRights(ref, &adminRights, kAuthorizationEmptyEnvironment, c.flags, nullptr);
    EXPECT_EQ(status, c.expected) << "flags " << c.flags << ", sudo: " << c.answer;
    EXPECT_EQ(sudo.argumentLists(), std::vector<Args>{c.expectedRun})
        << "flags " << c.flags << joined(sudo.argumentLists());
    EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDefaults), errAuthorizationSuccess);
  }
}

TEST(AuthorizationCopyRights, AnInterruptedWaitForSudoIsWaitedAgain) {
  FakeSudo sudo;
  sudo.answer(kInteractive, "exit 0");
  sudo.interruptFirstWait();
  AuthorizationRef ref = newRef();
  EXPECT_EQ(AuthorizationCopyRights(ref, &adminRights, nullptr, kLibraryFlags, nullptr), errAuthorizationSuccess);
  // The interrupted wait and the one that collected the status make two. More are allowed, since
  // the number of waits is not part of the contract.
  EXPECT_GE(sudo.waits(), 2);
  AuthorizationFree(ref, kAuthorizationFlagDefaults);
}

TEST(AuthorizationCopyRights, TheDialogIsToldWhoAsksAndWhereToReport) {
  const char* built = std::getenv("VOSTREL_TEST_PLATFORM_ASKPASS");
  ASSERT_NE(built, nullptr) << "run through ctest: VOSTREL_TEST_PLATFORM_ASKPASS names the built dialog";
  char resolved[PATH_MAX];
  // Symbolic links are resolved because the library is expected to hand sudo the resolved path of
  // the dialog.
  ASSERT_NE(realpath(built, resolved), nullptr) << built;
  // Returns every value given for the name, so comparing with a one-element list also catches a
  // duplicate: a stale 7 passed beside the new 0 would give two values. The "=" in the prefix
  // keeps longer names that begin alike from matching.
  auto variable = [](const SudoRun& run, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& e : run.env)
      if (e.rfind(name + "=", 0) == 0) values.push_back(e.substr(name.size() + 1));
    return values;
  };

  {
    SCOPED_TRACE("the platform's own dialog, found beside the library");
    unsetenv("SUDO_ASKPASS");
    setenv("VOSTREL_ASKPASS_FD", "7", 1);  // A stale value of the host's is not passed on.
    FakeSudo sudo;
    AuthorizationRef ref = newRef();
    // The status is ignored. With no answer set the run is a refusal, but its environment has been
    // recorded by then.
    AuthorizationCopyRights(ref, &adminRights, nullptr, kLibraryFlags, nullptr);
    AuthorizationFree(ref, kAuthorizationFlagDefaults);
    unsetenv("VOSTREL_ASKPASS_FD");
    auto runs = sudo.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(variable(runs[0], "SUDO_ASKPASS"), std::vector<std::string>{resolved});
    EXPECT_EQ(variable(runs[0], "VOSTREL_ASKPASS_FD"), std::vector<std::string>{"0"});
    EXPECT_EQ(variable(runs[0], "VOSTREL_ASKPASS_APPLICATION"),
              std::vector<std::string>{program_invocation_short_name});
  }
  {
    SCOPED_TRACE("the host's SUDO_ASKPASS");
    // The path need not exist. The host's choice is passed to sudo as it stands, and the run is
    // made all the same.
    setenv("SUDO_ASKPASS", "/opt/elsewhere/askpass", 1);
    FakeSudo sudo;
    AuthorizationRef ref = newRef();
    AuthorizationCopyRights(ref, &adminRights, nullptr, kLibraryFlags, nullptr);
    AuthorizationFree(ref, kAuthorizationFlagDefaults);
    unsetenv("SUDO_ASKPASS");
    auto runs = sudo.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(variable(runs[0], "SUDO_ASKPASS"), std::vector<std::string>{"/opt/elsewhere/askpass"});
  }
  {
    SCOPED_TRACE("no dialog program at all");
    FakeSudo sudo;
    // Unlike a path set by the host, the platform's own dialog is looked for first. When it is
    // missing the request ends as an internal error before sudo is started.
    sudo.useAskpass("/nonexistent/vostrel-askpass");
    AuthorizationRef ref = newRef();
    EXPECT_EQ(AuthorizationCopyRights(ref, &adminRights, nullptr, kLibraryFlags, nullptr), errAuthorizationInternal);
    AuthorizationFree(ref, kAuthorizationFlagDefaults);
    EXPECT_EQ(sudo.argumentLists(), std::vector<Args>{}) << joined(sudo.argumentLists());
  }
  {
    SCOPED_TRACE("sudo cannot be started");
    FakeSudo sudo;
    // Tried with and without interaction, because failing to start sudo must not be mistaken for
    // its answer: neither call may report a refusal or a needed password.
    sudo.failSpawning(ENOENT);
    AuthorizationRef ref = newRef();
    EXPECT_EQ(AuthorizationCopyRights(ref, &adminRights, nullptr, kLibraryFlags, nullptr), errAuthorizationInternal);
    EXPECT_EQ(AuthorizationCopyRights(ref, &adminRights, nullptr, kAuthorizationFlagExtendRights, nullptr),
              errAuthorizationInternal);
    AuthorizationFree(ref, kAuthorizationFlagDefaults);
  }
}

TEST(AuthorizationCopyRights, RightSetsAndTheGrantedRightsHandedBack) {
  FakeSudo sudo;
  sudo.answer(kInteractive, "exit 0");
  AuthorizationRef ref = newRef();
  AuthorizationItem other{"system.preferences", 0, nullptr, 0};
  // The unknown right comes first, so the partial grant below has to skip it and can't simply
  // return the first item.
  AuthorizationItem both[] = {other, adminItem};
  AuthorizationRights otherRights{1, &other}, bothRights{2, both}, empty{0, nullptr};

  AuthorizationRights* granted = reinterpret_cast<AuthorizationRights*>(0x1);
  // Asking for nothing succeeds and still hands back a set, which has no items but must be freed
  // like any other.
  EXPECT_EQ(AuthorizationCopyRights(ref, nullptr, nullptr, kLibraryFlags, &granted), errAuthorizationSuccess);
  ASSERT_NE(granted, nullptr);
  EXPECT_EQ(granted->count, 0u);
  EXPECT_EQ(AuthorizationFreeItemSet(granted), errAuthorizationSuccess);
  EXPECT_EQ(AuthorizationCopyRights(ref, &empty, nullptr, kLibraryFlags, nullptr), errAuthorizationSuccess);
  // A right the platform has no rule for: refused, and nobody is asked.
  EXPECT_EQ(AuthorizationCopyRights(ref, &otherRights, nullptr, kLibraryFlags, &granted), errAuthorizationDenied);
  // granted still held the set freed above, so null here shows that a refusal clears the output.
  EXPECT_EQ(granted, nullptr);
  EXPECT_EQ(AuthorizationCopyRights(ref, &bothRights, nullptr, kLibraryFlags, nullptr), errAuthorizationDenied);
  EXPECT_EQ(sudo.argumentLists(), std::vector<Args>{}) << joined(sudo.argumentLists());

  // With partial rights, the administrator right alone is granted.
  ASSERT_EQ(AuthorizationCopyRights(ref, &bothRights, nullptr, kLibraryFlags | kAuthorizationFlagPartialRights, &granted),
            errAuthorizationSuccess);
  ASSERT_NE(granted, nullptr);
  ASSERT_EQ(granted->count, 1u);
  EXPECT_STREQ(granted->items[0].name, kAuthorizationRightExecute);
  // Compares addresses, while the line before compares text. Equal text at another address means
  // the set does not point into the caller's item.
  EXPECT_NE(granted->items[0].name, adminItem.name) << "the name is a copy";
  EXPECT_EQ(AuthorizationFreeItemSet(granted), errAuthorizationSuccess);
  EXPECT_EQ(AuthorizationFreeItemSet(granted), errAuthorizationInvalidSet) << "freed twice";
  // The partial request is the only one in this test that reaches sudo, and it makes a single run
  // although two rights were named.
  EXPECT_EQ(sudo.argumentLists(), std::vector<Args>{kInteractive}) << joined(sudo.argumentLists());
  AuthorizationFree(ref, kAuthorizationFlagDefaults);
}

TEST(AuthorizationCreate, AsksForTheRightsItIsGivenAndMakesNoReferenceWhenThatFails) {
  FakeSudo sudo;
  sudo.answer(kInteractive, "echo cancelled >&0; exit 1");
  // Starts as something other than null, so the check below shows that a failed Create clears it.
  AuthorizationRef ref = reinterpret_cast<AuthorizationRef>(&adminItem);
  EXPECT_EQ(AuthorizationCreate(&adminRights, nullptr, kLibraryFlags, &ref), errAuthorizationCanceled);
  EXPECT_EQ(ref, nullptr);

  sudo.answer(kInteractive, "exit 0");
  sudo.answer(kInvalidate, "exit 0");
  ASSERT_EQ(AuthorizationCreate(&adminRights, nullptr, kLibraryFlags, &ref), errAuthorizationSuccess);
  ASSERT_NE(ref, nullptr);
  // The reference holds the right: destroying it invalidates the credential.
  EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);
  // The first run is the cancelled Create, which leaves no credential run behind it. The second is
  // the granted one and the third comes from freeing its reference.
  EXPECT_EQ(sudo.argumentLists(), (std::vector<Args>{kInteractive, kInteractive, kInvalidate}))
      << joined(sudo.argumentLists());
}

TEST(AuthorizationFree, DestroyingRightsInvalidatesTheCredentialOnceNoOtherReferenceHoldsIt) {
  FakeSudo sudo;
  sudo.answer(kInteractive, "exit 0");
  sudo.answer(kInvalidate, "exit 0");
  // Four roles: a and b hold the right and destroy it, kept holds it but is freed without
  // destroying, and none never asks for it.
  AuthorizationRef a = newRef(), b = newRef(), none = newRef(), kept = newRef();
  for (AuthorizationRef ref : {a, b, kept})
    ASSERT_EQ(AuthorizationCopyRights(ref, &adminRights, nullptr, kLibraryFlags, nullptr), errAuthorizationSuccess);
  // Counts the `-k` runs since the test began, so the expected numbers below add up: 0 until b
  // goes, 1 after it, 2 after the request that carries destroy-rights.
  auto invalidations = [&] {
    int n = 0;
    for (const Args& args : sudo.argumentLists()) n += args == kInvalidate;
    return n;
  };
  // Freed first, so that kept no longer counts as a holder and only a and b stand between the
  // credential and its end.
  EXPECT_EQ(AuthorizationFree(kept, kAuthorizationFlagDefaults), errAuthorizationSuccess);
  EXPECT_EQ(invalidations(), 0) << "freed without destroying";
  EXPECT_EQ(AuthorizationFree(none, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);
  EXPECT_EQ(invalidations(), 0) << "a reference that holds nothing destroys nothing";
  EXPECT_EQ(AuthorizationFree(a, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);
  EXPECT_EQ(invalidations(), 0) << "b still holds the right";
  EXPECT_EQ(AuthorizationFree(b, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);
  EXPECT_EQ(invalidations(), 1) << joined(sudo.argumentLists());

  // Rights asked for with destroy-rights are not kept past the call.
  AuthorizationRef once = newRef();
  EXPECT_EQ(AuthorizationCopyRights(once, &adminRights, nullptr, kLibraryFlags | kAuthorizationFlagDestroyRights, nullptr),
            errAuthorizationSuccess);
  EXPECT_EQ(invalidations(), 2) << joined(sudo.argumentLists());
  EXPECT_EQ(AuthorizationFree(once, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);
  EXPECT_EQ(invalidations(), 2) << "it held nothing";

  // sudo -k failing is reported; the reference is freed all the same.
  sudo.answer(kInvalidate, "exit 1");
  AuthorizationRef c = newRef();
  ASSERT_EQ(AuthorizationCopyRights(c, &adminRights, nullptr, kLibraryFlags, nullptr), errAuthorizationSuccess);
  EXPECT_EQ(AuthorizationFree(c, kAuthorizationFlagDestroyRights), errAuthorizationInternal);
  // The invalid reference status proves that the failed destroy released c, so a caller must not
  // free it a second time.
  EXPECT_EQ(AuthorizationFree(c, kAuthorizationFlagDefaults), errAuthorizationInvalidRef);
}

// A FIFO that a sudo run or a tool reads from ("read x < PATH"), so that
// the test knows it is under way and decides when it goes on.
class Gate {
 public:
  Gate() {
    // mkdtemp writes the chosen name over the Xs, so this has to be a writable array and not a
    // string literal.
    char folder[] = "/tmp/vostrel-authorization-XXXXXX";
    EXPECT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/gate";
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
  }
  // Lets the reader go first, in case a test left early after awaitReader. The FIFO is removed
  // before its folder because rmdir only takes an empty one.
  ~Gate() {
    release();
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }
  // Opening a FIFO to read blocks until a writer opens it, and the read then blocks until data or
  // the end. Nothing is ever written, so read fails at the end; join what follows with ";" and not
  // "&&".
  std::string waitCommand() const { return "read x < " + path_; }
  // Returns once the reader has opened the FIFO.
  void awaitReader() { writer_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC); }
  // The reader's read ends.
  void release() {
    // The guard makes a second release harmless, which the destructor relies on after a test has
    // already released.
    if (writer_ >= 0) close(writer_);
    writer_ = -1;
  }

 private:
  std::string folder_, path_;
  int writer_ = -1;
};

TEST(AuthorizationFree, ADestroyWaitsForTheCallsThatRelyOnTheCredential) {
  FakeSudo sudo;
  sudo.answer(kInteractive, "exit 0");
  sudo.answer(kCheck, "exit 0");
  sudo.answer(kInvalidate, "exit 0");
  auto invalidations = [&] {
    int n = 0;
    for (const Args& args : sudo.argumentLists()) n += args == kInvalidate;
    return n;
  };
  {
    SCOPED_TRACE("a tool that sudo is starting");
    Gate gate;
    AuthorizationRef ref = newRef();
    ASSERT_EQ(AuthorizationCopyRights(ref, &adminRights, nullptr, kLibraryFlags, nullptr), errAuthorizationSuccess);
    std::vector<std::string> args = {"-c", gate.waitCommand() + "; echo ran"};
    // Points into args, which therefore has to stay unchanged until the tool has been started.
    char* argv[] = {args[0].data(), args[1].data(), nullptr};
    FILE* pipe = nullptr;
    ASSERT_EQ(AuthorizationExecuteWithPrivileges(ref, "/bin/sh", kAuthorizationFlagDefaults, argv, &pipe),
              errAuthorizationSuccess);
    ASSERT_NE(pipe, nullptr);
    // Must return while the tool is still held at the gate, for the gate is only opened below. A
    // Free that waited for the tool would hang the test, so it succeeds at once and the
    // invalidation comes later.
    EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);
    EXPECT_EQ(invalidations(), 0) << "destroyed before the tool was reaped" << joined(sudo.argumentLists());
    gate.awaitReader();
    gate.release();
    EXPECT_EQ(readAll(fileno(pipe)), "ran\n");
    fclose(pipe);
    // Reading to the end and closing the pipe is all the caller does, so the postponed `-k` must
    // have been made by then.
    EXPECT_EQ(invalidations(), 1) << "destroyed once the tool was reaped" << joined(sudo.argumentLists());
  }
  {
    SCOPED_TRACE("a call being granted the right");
    Gate gate;
    AuthorizationRef a = newRef(), b = newRef();
    ASSERT_EQ(AuthorizationCopyRights(a, &adminRights, nullptr, kLibraryFlags, nullptr), errAuthorizationSuccess);
    // Set after a was granted, so only b's run stops at the gate.
    sudo.answer(kInteractive, gate.waitCommand() + "; exit 0");
    OSStatus granted = 1;
    std::thread asking([&] { granted = AuthorizationCopyRights(b, &adminRights, nullptr, kLibraryFlags, nullptr); });
    // Makes the order certain: b's sudo run is under way before a is freed, and can't finish
    // before the release.
    gate.awaitReader();
    EXPECT_EQ(AuthorizationFree(a, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);
    gate.release();
    // granted is written by the other thread, so it may only be read after the join.
    asking.join();
    EXPECT_EQ(granted, errAuthorizationSuccess);
    // Still the one from the first block. When b's grant completed, b had become a holder, so a's
    // destroy no longer had to take effect.
    EXPECT_EQ(invalidations(), 1) << "b was granted the credential and keeps it" << joined(sudo.argumentLists());
    EXPECT_EQ(AuthorizationFree(b, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);
    EXPECT_EQ(invalidations(), 2) << joined(sudo.argumentLists());
  }
}

TEST(AuthorizationExecuteWithPrivileges, RunsTheToolUnderSudoOnlyWhileTheRightIsHeld) {
  FakeSudo sudo;
  AuthorizationRef ref = newRef();
  const char* printArgs = "printf '[%s]' \"$@\"";

  // The reference never asked for the right. Execution tests with `-n -v` whether the credential
  // is there, and a refusal stops it before any `-n --` run.
  sudo.answer(kCheck, "exit 1");
  ToolRun refused = runTool(ref, "/bin/sh", {"-c", printArgs, "sh", "a b"});
  EXPECT_EQ(refused.status, errAuthorizationDenied);
  EXPECT_FALSE(refused.pipeSet);
  EXPECT_EQ(sudo.argumentLists(), std::vector<Args>{kCheck}) << "nothing run" << joined(sudo.argumentLists());

  FakeSudo held;
  held.answer(kCheck, "exit 0");
  // The shell takes "sh" as $0, so it is not printed, and printf repeats its format for each
  // remaining argument. The empty one appears as [] and nothing is split at the blank or the
  // semicolon.
  ToolRun run = runTool(ref, "/bin/sh", {"-c", printArgs, "sh", "a b", "c;d", "", "'q'"});
  EXPECT_EQ(run.status, errAuthorizationSuccess);
  EXPECT_EQ(run.output, "[a b][c;d][]['q']") << "each argument reaches the tool as it is";
  EXPECT_EQ(held.argumentLists(),
            (std::vector<Args>{kCheck, {"-n", "--", "/bin/sh", "-c", printArgs, "sh", "a b", "c;d", "", "'q'"}}))
      << joined(held.argumentLists());
  EXPECT_EQ(run.childrenAfterEnd, std::vector<std::string>{}) << "reaped when its output ended";
  AuthorizationFree(ref, kAuthorizationFlagDefaults);
}

TEST(AuthorizationExecuteWithPrivileges, AToolThatCannotStartIsAnExecuteFailure) {
  vostrel::testing::TempDir dir;
  const std::string folder = dir.path();
  std::string notExecutable = folder + "/plain";
  // Owned by the user running the test but with mode 0644, so it exists and can be read yet not
  // executed.
  vostrel::test::writeFileFor({"", getuid(), getgid(), "", ""}, notExecutable, "#!/bin/sh\n", 0644);

  FakeSudo sudo;
  sudo.answer(kCheck, "exit 0");
  AuthorizationRef ref = newRef();
  // A missing file, a bare name, a folder and a file without execute permission. The bare `sh`
  // shows that the tool is not searched for in PATH.
  for (const std::string& tool : {std::string("/nonexistent/tool"), std::string("sh"), std::string(folder), notExecutable}) {
    ToolRun run = runTool(ref, tool.c_str(), {});
    EXPECT_EQ(run.status, errAuthorizationToolExecuteFailure) << tool;
    EXPECT_FALSE(run.pipeSet) << tool;
  }
  // Each failure is found without starting the tool: the record may hold checks of the credential
  // but no `-n --` run.
  for (const Args& args : sudo.argumentLists()) EXPECT_EQ(args, kCheck) << "a tool was run";

  FakeSudo failing;
  // The check is the first process to be started and already fails. Here that counts as a tool
  // failure, whereas AuthorizationCopyRights reports the same trouble as an internal error.
  failing.failSpawning(EAGAIN);
  ToolRun run = runTool(ref, "/bin/true", {});
  EXPECT_EQ(run.status, errAuthorizationToolExecuteFailure) << "sudo cannot be started";
  EXPECT_FALSE(run.pipeSet);
  AuthorizationFree(ref, kAuthorizationFlagDefaults);
}

TEST(AuthorizationExecuteWithPrivileges, AsRootTheToolRunsItselfAndIsReapedBeforeItsOutputEnds) {
  FakeSudo sudo;
  sudo.asRoot(true);
  AuthorizationRef ref = newRef();
  ASSERT_EQ(AuthorizationCopyRights(ref, &adminRights, nullptr, kLibraryFlags, nullptr), errAuthorizationSuccess);

  std::string bytes = binaryFixture();
  vostrel::testing::TempDir dir;
  const std::string file = dir / "bytes";
  vostrel::testing::writeFile(file, bytes);
  // The third script closes its output and then sleeps, so the tool outlives its own end of
  // output. The caller must see the end only after the tool is reaped; otherwise the shell would
  // still be listed among the children.
  struct Case {
    std::string script;
    std::string expected;
  } cases[] = {
      {"cat " + file, bytes},           // every byte value, more than 128 bytes
      {"true", ""},                     // nothing at all
      {"printf x; exec >&-; sleep 0.2", "x"},  // closes its output and runs on
  };
  for (const Case& c : cases) {
    ToolRun run = runTool(ref, "/bin/sh", {"-c", c.script});
    EXPECT_EQ(run.status, errAuthorizationSuccess) << c.script;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not the raw bytes.
    EXPECT_TRUE(run.output == c.expected) << c.script << ": " << run.output.size() << " bytes";
    EXPECT_EQ(run.childrenAfterEnd, std::vector<std::string>{}) << c.script;
  }
  // Root asks nobody and destroys nothing.
  EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);
  // Three scripts make three runs. Obtaining the right and destroying it add none, so neither `-v`
  // nor `-k` is run as root.
  EXPECT_EQ(sudo.runs().size(), std::size(cases)) << "one run per tool, nothing else";
  for (const SudoRun& r : sudo.runs()) EXPECT_EQ(r.program, "/bin/sh") << "sudo was run as root";
  unlink(file.c_str());
}

TEST(AuthorizationExecuteWithPrivileges, AnInterruptedWaitForTheToolIsWaitedAgain) {
  FakeSudo sudo;
  // As root no sudo run comes first, so the first wait, the one that is interrupted, is the wait
  // for the tool itself.
  sudo.asRoot(true);
  sudo.interruptFirstWait();
  AuthorizationRef ref = newRef();
  ToolRun run = runTool(ref, "/bin/sh", {"-c", "echo done"});
  EXPECT_EQ(run.output, "done\n");
  EXPECT_EQ(run.childrenAfterEnd, std::vector<std::string>{});
  EXPECT_GE(sudo.waits(), 2);
  AuthorizationFree(ref, kAuthorizationFlagDefaults);
}

TEST(Askpass, WithoutADisplayItReportsUnavailableAndPrintsNothing) {
  const char* askpass = std::getenv("VOSTREL_TEST_PLATFORM_ASKPASS");
  ASSERT_NE(askpass, nullptr) << "run through ctest";
  // All three variables are taken out, so the result does not depend on the desktop the tests
  // happen to run in.
  auto env = vostrel::test::environmentWithout({"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"});
  env.push_back("VOSTREL_ASKPASS_FD=3");
  env.push_back("VOSTREL_ASKPASS_APPLICATION=Mivra");
  auto done = vostrel::test::finish(
      vostrel::test::startProgram({askpass, "[sudo] password for somebody: "}, env, 3));
  EXPECT_EQ(done.exit, 2);
  EXPECT_EQ(done.report, "unavailable\n");
  // sudo takes an askpass program's standard output as the password, so nothing may be printed
  // there. The reason goes through the report descriptor instead, here 3.
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.err, "");
}

}  // namespace
