// The seam between the processes component and the kernel: the socket calls
// the transport makes and the detached spawn the launcher makes, each a
// virtual call a test can replace to make it fail as the real one fails.
//
// spawnDetached starts a program that is no child of the caller: the caller
// forks an intermediate process, which starts a new session, forks the
// program's process and exits at once; the caller reaps the intermediate,
// so nothing is left to become a zombie, and the program is adopted by init
// (or the nearest subreaper). Between fork and execve only
// async-signal-safe calls are made (the caller may be a JVM with many
// threads). The program gets an empty signal mask, default signal
// dispositions, /dev/null as its standard streams and no other descriptor;
// an execve that fails reports its errno back through a close-on-exec pipe.
//
// The start time of a process, which every liveness check asks, goes
// through here too.
//
// Left out: resource limits, the working folder (the caller's is kept),
// and process groups other than the new session's.
#include "Registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace vostrel::proc {

SystemCalls::~SystemCalls() = default;

int SystemCalls::socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }

int SystemCalls::connect(int fd, const struct sockaddr* address, socklen_t length) {
  return ::connect(fd, address, length);
}

int SystemCalls::bind(int fd, const struct sockaddr* address, socklen_t length) {
  return ::bind(fd, address, length);
}

int SystemCalls::listen(int fd, int backlog) { return ::listen(fd, backlog); }

int SystemCalls::accept(int fd, struct sockaddr* address, socklen_t* length, int flags) {
  return ::accept4(fd, address, length, flags);
}

ssize_t SystemCalls::send(int fd, const void* buffer, std::size_t length, int flags) {
  return ::send(fd, buffer, length, flags);
}

ssize_t SystemCalls::recv(int fd, void* buffer, std::size_t length, int flags) {
  return ::recv(fd, buffer, length, flags);
}

bool SystemCalls::processStartTime(pid_t pid, std::uint64_t* startTime) {
  return detail::readStartTime(pid, startTime);
}

namespace {

bool readWhole(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void runProgram(const char* path, char* const argv[], char* const envp[], int errorPipe) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &byDefault, nullptr);
  }
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
  }
  // Every other descriptor closes when the program starts; the error pipe
  // is among them, which tells the caller that execve succeeded.
  ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execve(path, argv, envp);
  const int e = errno;
  ssize_t ignored = ::write(errorPipe, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

pid_t SystemCalls::spawnDetached(const char* path, char* const argv[], char* const envp[]) {
  int pidPipe[2], errorPipe[2];
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) return -1;
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(pidPipe[0]);
    ::close(pidPipe[1]);
    errno = e;
    return -1;
  }
  const pid_t intermediate = ::fork();
  if (intermediate == 0) {
    ::setsid();
    const pid_t program = ::_Fork();
    if (program == 0) runProgram(path, argv, envp, errorPipe[1]);
    const int report[2] = {static_cast<int>(program), program < 0 ? errno : 0};
    ssize_t ignored = ::write(pidPipe[1], report, sizeof report);
    (void)ignored;
    ::_exit(0);
  }
  const int forkErrno = errno;
  ::close(pidPipe[1]);
  ::close(errorPipe[1]);
  if (intermediate < 0) {
    ::close(pidPipe[0]);
    ::close(errorPipe[0]);
    errno = forkErrno;
    return -1;
  }
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  int report[2] = {-1, ECHILD};
  const bool reported = readWhole(pidPipe[0], report, sizeof report);
  ::close(pidPipe[0]);
  int execErrno = 0;
  const bool execFailed = reported && report[0] > 0 && readWhole(errorPipe[0], &execErrno, sizeof execErrno);
  ::close(errorPipe[0]);
  if (!reported || report[0] <= 0) {
    errno = reported ? report[1] : ECHILD;
    return -1;
  }
  if (execFailed) {
    errno = execErrno;
    return -1;
  }
  return static_cast<pid_t>(report[0]);
}

namespace {

constinit CallsSlot<SystemCalls> g_calls;

}  // namespace

std::shared_ptr<SystemCalls> setSystemCalls(std::shared_ptr<SystemCalls> calls) {
  return g_calls.install(std::move(calls));
}

std::shared_ptr<SystemCalls> systemCalls() { return g_calls.current(); }

}  // namespace vostrel::proc
