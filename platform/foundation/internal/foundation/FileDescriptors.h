// Owners of POSIX file descriptors for the platform's own code: a
// descriptor closed with its holder, and an exclusive flock on a lock file
// held for a scope.
//
// Left out: anything a caller of the platform's frameworks sees; these are
// helpers of the platform's implementation.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace vostrel {

// A descriptor closed when its holder goes; -1 for none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Hands the descriptor out; the holder is left with none.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held and holds `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// An exclusive flock on the file at `path` (made, mode 0600, when missing;
// a symbolic link is refused), held until the holder goes. Waits for the
// lock; an interrupted wait is taken up again.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      error_ = errno;
      return;
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return;
    }
    fd_ = std::move(fd);
  }

  bool held() const noexcept { return static_cast<bool>(fd_); }
  // Why the lock is not held (errno of the open or the flock), else 0.
  int error() const noexcept { return error_; }

 private:
  UniqueFd fd_;
  int error_ = 0;
};

}  // namespace vostrel
