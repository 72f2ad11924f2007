// One state of a file as the platform's caches keep it: what identifies it
// (FileStamp), the coarse clock file times come from, and a whole small
// file read together with the state it was read in. The bundle registry and
// the icon service check a kept answer against its FileStamp with one stat
// where no watch (files/FolderWatch.h) covers it.
//
// Every file the platform reads comes from somewhere it does not control (a
// bundle in ~/Applications, an unpacked download), so the one reader here
// never blocks and never reads more than its caller's limit: a FIFO, a
// device or a folder where a file was expected is refused at once. Its
// open and read calls are a seam (foundation/Seam.h), so that a test can
// make a read stall or something else take the file's place as it opens.
//
// Left out: anything a caller of the platform's frameworks sees; these are
// helpers of the platform's implementation.
//
// Internal to the platform: the components that may use it link
// vostrel-files-internal.
#pragma once

#include <foundation/Seam.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <memory>
#include <string>

namespace vostrel::files {

// What identifies one state of a file or folder: a change of content,
// replacement or removal changes it. `valid` is false for a state read so
// soon after the object changed that a further change could carry the same
// timestamps; such a state never matches, so the object is read again.
// Entries under a watch need neither: the event says what changed.
struct FileStamp {
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool matches(const struct stat& st) const;
  bool matches(const FileStamp& other) const;
  // The state `st` describes, for a read that began at `readStart` (a
  // coarseNow() taken before the file was opened).
  static FileStamp of(const struct stat& st, const struct timespec& readStart);
};

// The clock file times are taken from (CLOCK_REALTIME_COARSE): what a
// FileStamp's read start is measured on.
struct timespec coarseNow();

// The calls readFile makes. The default ones are the kernel's; each returns
// what the kernel call returns and sets errno the same way.
class ReadCalls {
 public:
  virtual ~ReadCalls();
  virtual int open(const char* path, int flags);
  virtual ssize_t read(int fd, void* buffer, std::size_t size);
};

// The seam of foundation/Seam.h: installs calls (nullptr: the kernel's) and
// returns the ones in place.
std::shared_ptr<ReadCalls> setReadCalls(std::shared_ptr<ReadCalls> calls);
using ScopedReadCalls = ScopedCalls<ReadCalls, &setReadCalls>;

// Reads a whole regular file of at most `limit` bytes; `st` is the fstat of
// the descriptor read, so it describes the bytes returned. A file that
// shrinks while it is read is taken as far as it went; one that grows is
// read to the size it had when it was opened. False for a missing,
// unreadable or too large file and for anything but a regular file: what
// stat does not call a regular file is never opened (opening a device can
// act: a tape rewinds, a watchdog arms), and the open itself does not
// block or take a terminal (O_NONBLOCK, O_NOCTTY), in case a FIFO or a
// device took the file's place after the stat; fstat then refuses it.
bool readFile(const char* path, std::string& out, struct stat& st, std::size_t limit);

}  // namespace vostrel::files
