// One state of a file as the platform's caches keep it: what identifies it
// (FileStamp), the coarse clock file times come from, and a whole small
// file read together with the state it was read in. The bundle registry and
// the icon service check a kept answer against its FileStamp with one stat
// where no watch (files/FolderWatch.h) covers it.
//
// Left out: anything a caller of the platform's frameworks sees; these are
// helpers of the platform's implementation.
//
// Internal to the platform: the components that may use it link
// vostrel-files-internal.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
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

// Reads a whole regular file of at most `limit` bytes; `st` is the fstat of
// the descriptor read, so it describes the bytes returned. A file that
// shrinks while it is read is taken as far as it went. False for a missing,
// unreadable or too large file and for anything but a regular file, which
// is opened without blocking (a FIFO is refused at once, not waited on).
bool readFile(const char* path, std::string& out, struct stat& st, std::size_t limit);

}  // namespace vostrel::files
