// The platform's one folder watcher, on inotify: leases on what a path is
// now, each ended by the event that changes it, for the caches of the
// bundle registry and the icon service; and a wait for a change of one
// folder's names with a limit, for the process registry's senders and
// launchers. Its inotify calls are a seam (foundation/Seam.h): a test
// installs its own set with ScopedWatchCalls to make them fail the way the
// real ones fail (no inotify, a full watch table) or to lose the queued
// events as an overflowing queue does.
//
// Where no watch can be had the lease is empty, and its holder checks with
// stat instead (files/FileStamp.h); the wait then looks again every few
// milliseconds. A watch keeps a bounded number of inotify watches and
// names: past its limits it gives up what no lease depends on any more,
// and a lease that would still need more is empty.
//
// Left out: changes inotify does not report (a file written through a
// shared memory mapping, a file system mounted over a watched folder, a
// change made on a network or FUSE file system by another machine: nothing
// on those is trusted to a watch), a change of the permissions of a folder
// on the way to a path but not at its end (asking for those would make the
// kernel walk every entry it has cached of "/", of /tmp and of the home
// folder when the watch is added), and fanotify.
//
// Internal to the platform: the components that may use it link
// vostrel-files-internal.
#pragma once

#include <files/FileStamp.h>
#include <foundation/Seam.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::files {

// The inotify calls a watch makes. The default ones are the kernel's; a
// test installs its own to make them fail as they fail for real (a full
// watch table, no inotify at all) or to hand the watch events of its
// choosing. Each returns what the kernel call returns and sets errno the
// same way.
class WatchCalls {
 public:
  virtual ~WatchCalls();
  // inotify_init1(IN_CLOEXEC | IN_NONBLOCK).
  virtual int init();
  virtual int addWatch(int fd, const char* path, std::uint32_t mask);
  virtual int removeWatch(int fd, int wd);
  // How many bytes of events are queued: ioctl(FIONREAD), which costs less
  // than a read that finds nothing.
  virtual int pending(int fd, int* bytes);
  // A read of the (non-blocking) inotify descriptor.
  virtual ssize_t read(int fd, void* buffer, std::size_t size);
  // poll(2) for the descriptor to be readable, for at most `timeoutMs`.
  virtual int poll(int fd, int timeoutMs);
};

// The seam of foundation/Seam.h: installs calls (nullptr: the kernel's) and
// returns the ones in place. Every operation of a watch (a drain, a lease,
// a wait) takes the set in place when it starts and keeps it to its end.
std::shared_ptr<WatchCalls> setWatchCalls(std::shared_ptr<WatchCalls> calls);
std::shared_ptr<WatchCalls> watchCalls();
using ScopedWatchCalls = ScopedCalls<WatchCalls, &setWatchCalls>;

// What keeps a cached answer true without asking the file system: one mark
// for each thing the answer depends on (a folder's entry for a name, a
// symbolic link on the way, a folder's list of names), each ended by the
// inotify event that changes it. Empty when no watch covers the path: the
// answer is then checked with stat against its FileStamp. Marks are ended
// under the watch's mutex while it takes events; a query reads them after
// taking the events itself (FolderWatch::drain), so it sees every mark
// ended for a change made before it began.
struct Lease {
  using Mark = std::shared_ptr<const std::atomic<bool>>;
  Mark mark;               // the first, usually the only one
  std::vector<Mark> more;  // with links followed, folders left by "..", leases joined
  bool watched() const { return mark != nullptr; }
  // Watched and nothing it depends on has changed.
  bool holds() const {
    if (!mark || !mark->load(std::memory_order_relaxed)) return false;
    for (const Mark& m : more) {
      if (!m->load(std::memory_order_relaxed)) return false;
    }
    return true;
  }
  void add(Mark m) {
    if (mark) {
      more.push_back(std::move(m));
    } else {
      mark = std::move(m);
    }
  }
  // Makes this lease depend on everything `other` depends on too (an empty
  // `other` adds nothing: whether the whole is watched is the holder's to
  // track).
  void join(const Lease& other) {
    if (other.mark) add(other.mark);
    for (const Mark& m : other.more) add(m);
  }
};

// The folders watched, as a tree of path components from the root: each
// node is one name in its parent folder as it was found (a watched folder,
// a symbolic link and its target, or anything else: a file, or nothing). A
// node lives until its parent reports an event for its name (or its own
// watch reports the folder itself changed); then it and everything below it
// are dropped, ending the marks that leases hold.
//
// Every folder a lease's path goes through is watched, from the root down
// and through any symbolic link on the way, so that a folder renamed above
// it or a link pointed elsewhere is seen too. Where no watch can be added
// (the watch table is full, inotify is missing, the path is relative or
// crosses a network or FUSE file system) the lease is empty. When the
// kernel's event queue overflows, every mark is ended; a child of fork()
// starts an inotify instance of its own before its first look. Safe to call
// from any number of threads.
//
// What it keeps is bounded by its Limits: the kernel's table of watches is
// shared by all the user's programs, and every name known costs memory.
// When a new name would pass a limit, the names that no lease holds a mark
// of (and that lead to none that does) are given up with their watches, at
// most once for every eighth of the names' limit asked for since the last
// time, so that a full tree costs one look at two counters per name; a
// lease that still finds no room is empty.
class FolderWatch {
 public:
  enum class Use {
    Contents,  // the bytes of the file at the end of the path
    Listing,   // the names in the folder at the end of the path
    // The names in the folder at the end of the path, or where the path
    // ends at a file, that file being there; but no attributes: not a
    // chmod of the folder or of the file. Watching attributes would make
    // the kernel walk every entry of the folder it has cached when the
    // watch is added, which for /usr/bin is thousands.
    Names,
  };

  struct Limits {
    std::size_t watches = 8192;  // inotify watches
    std::size_t names = 32768;   // names known: watched folders, links, files
  };
  struct Kept {
    std::size_t watches = 0, names = 0;
  };

  FolderWatch();
  explicit FolderWatch(Limits limits);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // The watch that the process's long-lived caches of applications share
  // (the bundle registry, the desktop entries, the MIME database), with the
  // default limits: one inotify instance and one tree, so that the folders
  // on the way to theirs (the root, /tmp, the home folder) are watched
  // once, not once for each. Never destroyed: threads of the host may still
  // ask while the process exits.
  static FolderWatch& shared();

  // Reads every event queued so far and ends the marks they concern. When
  // nothing happened it costs one ioctl(FIONREAD): the kernel queues an
  // event before the call that made the change returns.
  void drain();

  // A lease on what `path` is now, for `use`: it ends when any folder on the
  // way or a symbolic link followed is replaced, removed or renamed, and
  // then when the file at the end is written (Contents), or when a name is
  // added to or removed from the folder at the end (Listing, Names). Taken
  // before the file or folder is read, so that a change made while reading
  // ends it. Empty when part of the way cannot be watched.
  Lease lease(std::string_view path, Use use);

  // Waits until `lease` (taken from this watch) ends or `limit` passes,
  // whichever comes first; true when it ended. An empty lease waits for the
  // limit. Holds the watch while it waits: meant for a watch that the
  // waiting thread has to itself.
  bool wait(const Lease& lease, std::chrono::milliseconds limit);

  // Ends every lease taken from this watch and gives up its watches, as an
  // overflow of the event queue does: for a holder whose folders are others
  // now. The next lease watches anew.
  void reset();

  // What it keeps now.
  Kept kept();

 private:
  class Tree;
  std::mutex mutex_;
  std::unique_ptr<Tree> tree_;
};

// What a kept answer read from one path depends on: the lease a watch
// gave on it, or where none covers it, the path's state (FileStamp) when it
// was looked at, checked with one stat. Taken before the path is read.
struct Dependency {
  std::string path;
  FolderWatch::Use use = FolderWatch::Use::Contents;
  Lease lease;
  FileStamp stamp;
  bool present = false;
  // Nothing the answer depends on has changed (the caller drained the
  // watch first).
  bool stillTrue() const;
  static Dependency on(FolderWatch& watch, std::string path, FolderWatch::Use use);
};

// A wait for a change of one folder's names: something renamed into, made
// in or removed from `folder` (or the folder itself replaced) since the
// watch was made or the last wait returned, or `limit` passing, whichever
// comes first. Used by senders waiting for a socket and launchers waiting
// for an entry; a missed change costs at most `limit`, as callers look
// again after every wake-up. Where the folder cannot be watched, a wait
// sleeps for 5 milliseconds at most and the caller looks again.
class FolderNamesWait {
 public:
  explicit FolderNamesWait(std::string folder);
  FolderNamesWait(const FolderNamesWait&) = delete;
  FolderNamesWait& operator=(const FolderNamesWait&) = delete;
  void wait(std::chrono::milliseconds limit);

 private:
  FolderWatch watch_;
  std::string folder_;
  Lease names_;
};

}  // namespace vostrel::files
