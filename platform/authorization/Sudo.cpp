// sudo runs for Authorization Services: validating and invalidating the
// cached credential, and starting a tool as root, with the reaper that waits
// for the tool's process and then ends the caller's use of the credential.
//
// Every child stays in this process's session (sudo's credential is keyed
// on the parent process and its session), with every signal at its default
// disposition and none blocked, whatever the host (a VM, GTK) set for
// itself. sudo's own messages are discarded: outcomes are read from
// exit statuses and from the askpass's report, never from sudo's
// (translated) text. The tool's standard error is the caller's. Every side
// effect goes through the installed SystemCalls (Sudo.h), the real ones
// unless a test has installed its own.
// Left out: a bidirectional pipe to the tool, and a way to learn the tool's
// exit status.
#include "Sudo.h"

#include <foundation/FileDescriptors.h>
#include <foundation/HelperPrograms.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vostrel::authorization {

// The real calls, and the slot that a test's calls go into.

namespace {

constinit CallsSlot<SystemCalls> g_calls;

}  // namespace

SystemCalls::~SystemCalls() = default;

int SystemCalls::spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  return ::posix_spawn(pid, path, actions, attributes, argv, envp);
}

pid_t SystemCalls::wait(pid_t pid, int* status, int options) { return ::waitpid(pid, status, options); }

bool SystemCalls::runningAsRoot() { return getuid() == 0 && geteuid() == 0; }

std::string SystemCalls::sudo() { return "/usr/bin/sudo"; }

std::string SystemCalls::askpass() {
  const std::string& helpers = helperProgramsDir();
  return helpers.empty() ? std::string() : helpers + "/vostrel-askpass";
}

std::shared_ptr<SystemCalls> setSystemCalls(std::shared_ptr<SystemCalls> calls) {
  return g_calls.install(std::move(calls));
}

std::shared_ptr<SystemCalls> systemCalls() { return g_calls.current(); }

namespace {

using Descriptor = vostrel::UniqueFd;

// Where a child's standard descriptor comes from: /dev/null, the caller's
// own, or a descriptor of ours.
constexpr int kDevNull = -1;
constexpr int kInherit = -2;

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

bool hasName(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.substr(0, name.size()) == name &&
         entry[name.size()] == '=';
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  p.reserve(strings.size() + 1);
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Spawns argv[0] (an absolute path). Answers 0 or an errno value.
int spawn(SystemCalls& calls, pid_t* pid, std::vector<std::string> argv, std::vector<std::string> env, int in,
          int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int e = posix_spawn_file_actions_init(&actions)) return e;
  if (int e = posix_spawnattr_init(&attributes)) {
    posix_spawn_file_actions_destroy(&actions);
    return e;
  }
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attributes};

  const int sources[3] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    int e = 0;
    if (sources[target] == kDevNull)
      e = posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                           target == 0 ? O_RDONLY : O_WRONLY, 0);
    else if (sources[target] != kInherit)
      e = posix_spawn_file_actions_adddup2(&actions, sources[target], target);
    if (e) return e;
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (int e = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK))
    return e;
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);

  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  return calls.spawn(pid, args[0], &actions, &attributes, args.data(), envp.data());
}

// The wait status of the process, or -1 when it cannot be had.
int waitFor(SystemCalls& calls, pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t r = calls.wait(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

// Runs sudo with the arguments and /dev/null for its three descriptors;
// answers its wait status, or -1 when it could not be run or waited for.
int runSudo(SystemCalls& calls, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), calls.sudo());
  pid_t pid;
  if (spawn(calls, &pid, std::move(arguments), currentEnvironment(), kDevNull, kDevNull, kDevNull) != 0)
    return -1;
  return waitFor(calls, pid);
}

bool exitedWithZero(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The askpass's report words, one a line.
CredentialOutcome reported(std::string_view report) {
  CredentialOutcome outcome = CredentialOutcome::Refused;
  while (!report.empty()) {
    auto end = report.find('\n');
    std::string_view line = report.substr(0, end);
    if (line == "cancelled") return CredentialOutcome::Cancelled;
    if (line == "unavailable") outcome = CredentialOutcome::Unavailable;
    report = end == std::string_view::npos ? std::string_view{} : report.substr(end + 1);
  }
  return outcome;
}

}  // namespace

std::string applicationName() {
  const char* name = program_invocation_short_name;
  return name != nullptr ? name : "";
}

CredentialOutcome validateCredential(bool interactive, const CredentialUse&) {
  const std::shared_ptr<SystemCalls> calls = systemCalls();
  if (calls->runningAsRoot()) return CredentialOutcome::Granted;
  if (!interactive) {
    int status = runSudo(*calls, {"-n", "-v"});
    if (status < 0) return CredentialOutcome::Failed;
    return exitedWithZero(status) ? CredentialOutcome::Granted : CredentialOutcome::Refused;
  }

  // The dialog: the host's SUDO_ASKPASS, else ours, which must be there.
  std::vector<std::string> env;
  const char* hostAskpass = std::getenv("SUDO_ASKPASS");
  bool ownAskpass = hostAskpass == nullptr || *hostAskpass == '\0';
  std::string askpass;
  if (ownAskpass) {
    askpass = calls->askpass();
    if (askpass.empty() || access(askpass.c_str(), X_OK) != 0) return CredentialOutcome::Failed;
  }
  for (std::string& entry : currentEnvironment()) {
    if (hasName(entry, "VOSTREL_ASKPASS_FD") || hasName(entry, "VOSTREL_ASKPASS_APPLICATION") ||
        (ownAskpass && hasName(entry, "SUDO_ASKPASS")))
      continue;
    env.push_back(std::move(entry));
  }
  env.push_back("VOSTREL_ASKPASS_FD=0");
  env.push_back("VOSTREL_ASKPASS_APPLICATION=" + applicationName());
  if (ownAskpass) env.push_back("SUDO_ASKPASS=" + askpass);

  // The report channel is sudo's standard input: sudo hands it to the
  // askpass unchanged. Nothing is ever written to the askpass's side.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return CredentialOutcome::Failed;
  Descriptor ours(pair[0]), theirs(pair[1]);
  shutdown(ours.get(), SHUT_WR);

  pid_t pid;
  if (spawn(*calls, &pid, {calls->sudo(), "-A", "-v"}, std::move(env), theirs.get(), kDevNull, kDevNull) != 0)
    return CredentialOutcome::Failed;
  theirs.reset();
  int status = waitFor(*calls, pid);

  // The askpass wrote its report before it ended, and sudo waited for it:
  // what there is to read is in the socket now. Its end of file is not
  // awaited, as something the askpass started may still hold its side.
  std::string report;
  char buffer[256];
  while (report.size() < 4096) {
    ssize_t n = recv(ours.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      report.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (status < 0 || !WIFEXITED(status)) return CredentialOutcome::Failed;
  if (WEXITSTATUS(status) == 0) return CredentialOutcome::Granted;
  return reported(report);
}

bool invalidateCredential() {
  const std::shared_ptr<SystemCalls> calls = systemCalls();
  if (calls->runningAsRoot()) return true;
  return exitedWithZero(runSudo(*calls, {"-k"}));
}

OSStatus startTool(const char* path, char* const* arguments, FILE** pipe, CredentialUse use) {
  const std::shared_ptr<SystemCalls> calls = systemCalls();
  // A relative path would be looked up by sudo in its own search path.
  if (path == nullptr || path[0] != '/') return errAuthorizationToolExecuteFailure;
  struct stat st;
  if (stat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return errAuthorizationToolExecuteFailure;
  } else if (errno == ENOENT || errno == ENOTDIR) {
    return errAuthorizationToolExecuteFailure;
  }  // Otherwise this user may not look, and root may.

  std::vector<std::string> argv;
  if (!calls->runningAsRoot()) argv = {calls->sudo(), "-n", "--"};
  argv.emplace_back(path);
  for (char* const* a = arguments; a != nullptr && *a != nullptr; ++a) argv.emplace_back(*a);

  Descriptor readEnd, writeEnd, held;
  std::unique_ptr<FILE, int (*)(FILE*)> stream(nullptr, fclose);
  if (pipe != nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errAuthorizationInternal;
    readEnd = Descriptor(fds[0]);
    writeEnd = Descriptor(fds[1]);
    held = Descriptor(fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, 3));
    if (!held) return errAuthorizationInternal;
    stream.reset(fdopen(readEnd.get(), "r"));
    if (!stream) return errAuthorizationInternal;
    (void)readEnd.release();  // The stream owns it now.
  }

  // The reaper starts first, so that a process is never spawned without
  // one. It waits for the pid, then for the process, then ends the use and
  // lets go of its write end: the pipe's end of file comes after both.
  struct Handoff {
    std::promise<pid_t> pid;
    bool set = false;
    void give(pid_t p) {
      if (!set) pid.set_value(p);
      set = true;
    }
    ~Handoff() { give(-1); }
  } handoff;
  try {
    std::thread([pid = handoff.pid.get_future(), held = held.get(), calls, use = std::move(use)]() mutable {
      pid_t child = pid.get();
      if (child > 0) waitFor(*calls, child);
      use.end(false);
      if (held >= 0) ::close(held);
    }).detach();
  } catch (const std::system_error&) {
    return errAuthorizationInternal;
  }
  (void)held.release();  // The reaper owns it now.

  pid_t pid;
  int out = pipe != nullptr ? writeEnd.get() : kDevNull;
  if (spawn(*calls, &pid, std::move(argv), currentEnvironment(), kDevNull, out, kInherit) != 0) {
    handoff.give(-1);
    return errAuthorizationToolExecuteFailure;
  }
  handoff.give(pid);
  writeEnd.reset();
  if (pipe != nullptr) *pipe = stream.release();
  return errAuthorizationSuccess;
}

}  // namespace vostrel::authorization
