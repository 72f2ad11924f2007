// The state of a file as the platform's caches keep it (files/FileStamp.h):
// its identity, the coarse clock, and a whole file read with its state,
// opened without blocking and refused unless it is a regular file within
// its caller's limit.
//
// Left out: files larger than their caller's limit, and anything but
// regular files.
#include <files/FileStamp.h>

#include <foundation/FileDescriptors.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vostrel::files {

namespace {

long long nanoseconds(const struct timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether a file changed so close to `readStart` that another change after
// the read could leave the same timestamps: file times come from the
// kernel's coarse clock, one tick apart, and some filesystems keep whole
// seconds only (their nanoseconds read zero).
bool changedTooRecently(const struct timespec& changed, const struct timespec& readStart) {
  const long long margin = changed.tv_nsec == 0 ? 2'000'000'000LL : 20'000'000LL;
  return nanoseconds(changed) + margin >= nanoseconds(readStart);
}

CallsSlot<ReadCalls>& slot() {
  static CallsSlot<ReadCalls>* const s = new CallsSlot<ReadCalls>;  // lives for the process
  return *s;
}

}  // namespace

ReadCalls::~ReadCalls() = default;
int ReadCalls::open(const char* path, int flags) { return ::open(path, flags); }
ssize_t ReadCalls::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }

std::shared_ptr<ReadCalls> setReadCalls(std::shared_ptr<ReadCalls> calls) {
  return slot().install(std::move(calls));
}

bool FileStamp::matches(const struct stat& st) const {
  return valid && dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
         sameTime(mtime, st.st_mtim) && sameTime(ctime, st.st_ctim);
}

bool FileStamp::matches(const FileStamp& other) const {
  return valid && other.valid && dev == other.dev && ino == other.ino &&
         size == other.size && sameTime(mtime, other.mtime) && sameTime(ctime, other.ctime);
}

FileStamp FileStamp::of(const struct stat& st, const struct timespec& readStart) {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  // The change time moves with every write, rename into place or chmod, and
  // nobody can set it back, so it alone decides whether the state is settled.
  s.valid = !changedTooRecently(st.st_ctim, readStart);
  return s;
}

struct timespec coarseNow() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return t;
}

bool readFile(const char* path, std::string& out, struct stat& st, std::size_t limit) {
  auto regularWithinLimit = [&] {
    return S_ISREG(st.st_mode) && st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) <= limit;
  };
  if (::stat(path, &st) != 0 || !regularWithinLimit()) return false;
  // Most reads find no calls installed: the kernel's, without the slot's lock.
  static ReadCalls* const kernel = new ReadCalls;  // lives for the process
  const std::shared_ptr<ReadCalls> installed = slot().installed() ? slot().current() : nullptr;
  ReadCalls& calls = installed ? *installed : *kernel;
  const UniqueFd fd(calls.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  if (::fstat(fd.get(), &st) != 0 || !regularWithinLimit()) return false;
  out.clear();
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = calls.read(fd.get(), out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;  // shrank while we read: keep what is there
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return true;
}

}  // namespace vostrel::files
