// The platform's one folder watcher (files/FolderWatch.h): a tree of
// inotify watches from the root down, leases whose marks its events end,
// and the process registry's wait for a folder's names.
//
// What a lease depends on is watched with inotify: every folder the path
// goes through, from the root down (so that a folder renamed higher up is
// seen too), each symbolic link on the way, and the folder whose file is
// kept, for writes. A look at the queue reads the events queued so far and
// ends the marks they concern. The tree counts its names and watches, and
// gives up the ones no lease holds a mark of when a new one would pass its
// limits.
//
// Left out: see FolderWatch.h.
#include <files/FolderWatch.h>

#include <foundation/FileDescriptors.h>
#include <foundation/StringMap.h>

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <unordered_map>

namespace vostrel::files {

// --- The kernel's calls ------------------------------------------------------

WatchCalls::~WatchCalls() = default;
int WatchCalls::init() { return ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK); }
int WatchCalls::addWatch(int fd, const char* path, std::uint32_t mask) {
  return ::inotify_add_watch(fd, path, mask);
}
int WatchCalls::removeWatch(int fd, int wd) { return ::inotify_rm_watch(fd, wd); }
int WatchCalls::pending(int fd, int* bytes) { return ::ioctl(fd, FIONREAD, bytes); }
ssize_t WatchCalls::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
int WatchCalls::poll(int fd, int timeoutMs) {
  struct pollfd p {fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs);
}

namespace {

CallsSlot<WatchCalls>& slot() {
  static CallsSlot<WatchCalls>* const s = new CallsSlot<WatchCalls>;  // lives for the process
  return *s;
}

}  // namespace

std::shared_ptr<WatchCalls> setWatchCalls(std::shared_ptr<WatchCalls> calls) {
  return slot().install(std::move(calls));
}

std::shared_ptr<WatchCalls> watchCalls() { return slot().current(); }

// --- The tree of watches -----------------------------------------------------

namespace {

// What every watched folder reports: a name added, removed or renamed in or
// out, the folder itself removed or moved.
constexpr std::uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kFolderEvents = kNameEvents | IN_DELETE_SELF | IN_MOVE_SELF;
// Also, for the folder at the end of a path (but for Use::Names): the
// attributes of the folder or of an entry changed (a chmod can make it
// unreadable). Only there: adding a watch that asks for its entries'
// attributes or writes makes the kernel walk every entry of the folder it
// has cached, negative ones included, which for "/", /tmp or a home folder
// can take tens of milliseconds.
constexpr std::uint32_t kEndEvents = IN_ATTRIB;
// And for a folder whose files are kept: a file in it written or truncated.
constexpr std::uint32_t kContentEvents = IN_ATTRIB | IN_MODIFY;
// Only a folder, never one reached through a symbolic link at the end of
// the path (links are followed by hand, so that a change of the link is
// seen), and never narrowing what a watch of the same inode reports.
constexpr std::uint32_t kAddFlags = IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
// As the kernel's path resolution.
constexpr int kMaxLinks = 40;

// A child made by fork() shares the parent's inotify instance: whichever
// process reads an event takes it from the other. The child starts its own
// instance before its first look.
std::atomic<unsigned> forkCount{0};

void countFork() { forkCount.fetch_add(1, std::memory_order_relaxed); }

// File systems that can change without this kernel doing it (network and
// cluster file systems, FUSE): inotify reports only what goes through this
// mount, so nothing on them is trusted to a watch.
bool reportsEveryChange(const struct statfs& fs) {
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE: sshfs, virtiofs and the like
    case 0x00C36400:  // Ceph
    case 0x01021997:  // 9P
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x73757245:  // Coda
    case 0x0BD00BD0:  // Lustre
    case 0x01161970:  // GFS2
    case 0x7461636F:  // OCFS2
    case 0x786F4256:  // VirtualBox shared folders
      return false;
    default:
      return true;
  }
}

using Mark = std::shared_ptr<std::atomic<bool>>;

Mark freshMark() { return std::make_shared<std::atomic<bool>>(true); }

void endMark(const Mark& mark) { mark->store(false, std::memory_order_relaxed); }

}  // namespace

// Used under the watch's mutex only. `calls_` is the set in place when the
// operation under way began.
class FolderWatch::Tree {
 public:
  using Use = FolderWatch::Use;

  explicit Tree(Limits limits) : limits_(limits) {
    static const int registered = ::pthread_atfork(nullptr, nullptr, countFork);
    (void)registered;
  }

  // Takes the events queued, when an instance is open; the first look of
  // a child of fork() gives up the parent's instance instead.
  void look() {
    if (!fd_) return;
    if (forkCount.load(std::memory_order_relaxed) != forks_) {
      restart();
      return;
    }
    calls_ = watchCalls();
    drain();
  }
  Lease lease(std::string_view path, Use use) {
    calls_ = watchCalls();
    return leaseWith(path, use);
  }
  void reset() { restart(); }
  bool wait(const Lease& lease, std::chrono::milliseconds limit);
  Kept kept() const { return {byWatch_.size(), names_}; }

 private:
  struct Node {
    enum class Kind : std::uint8_t { Folder, Link, Other };
    Node* parent = nullptr;
    std::string name;
    Kind kind = Kind::Other;
    int wd = -1;            // Folder: its watch
    std::uint32_t extra = 0;  // Folder: what its watch reports beyond kFolderEvents
    std::string target;     // Link: where it points
    Mark entry = freshMark();  // this name is as it was found
    Mark names = freshMark();  // Folder: its names are as listed
    StringMap<std::unique_ptr<Node>> children;
  };
  struct EventBuffer {
    alignas(struct inotify_event) char bytes[64 * 1024];
  };

  void drain();
  Lease leaseWith(std::string_view path, Use use);
  Lease endAt(Node& dir, Use use, Lease& out);
  Lease lost(Node& dir, Lease& out);
  bool ready();
  void restart();
  void end(Node& node, bool removeWatches);
  void drop(Node& node);
  void handle(const struct inotify_event& event);
  Node* child(Node& dir, std::string_view name, bool fileAtEnd, std::uint32_t extra);
  bool room(bool watch, const Node& keep);
  void prune(Node& dir, const Node& keep);
  bool widen(Node& dir, std::uint32_t extra);
  std::string pathOf(const Node& node) const;

  const Limits limits_;
  std::size_t names_ = 0;      // nodes below the root
  std::size_t sincePrune_ = 0;  // names made or refused since the last prune
  std::shared_ptr<WatchCalls> calls_;
  UniqueFd fd_;
  unsigned forks_ = 0;
  Node root_;
  std::unordered_map<int, Node*> byWatch_;
  std::unique_ptr<EventBuffer> buffer_ = std::make_unique_for_overwrite<EventBuffer>();
};

// An open instance whose root is watched, opened again after a fork or
// after it was given up.
bool FolderWatch::Tree::ready() {
  const unsigned forks = forkCount.load(std::memory_order_relaxed);
  if (fd_ && forks != forks_) restart();
  if (!fd_) {
    fd_.reset(calls_->init());
    forks_ = forks;
    if (!fd_) return false;
  }
  if (root_.wd < 0) {
    const int wd = calls_->addWatch(fd_.get(), "/", kFolderEvents | kAddFlags);
    if (wd < 0) return false;
    struct statfs fs;
    if (::statfs("/", &fs) != 0 || !reportsEveryChange(fs)) {
      calls_->removeWatch(fd_.get(), wd);
      return false;
    }
    root_.wd = wd;
    byWatch_[wd] = &root_;
  }
  return true;
}

// Ends every mark and closes the instance, which removes all its watches at
// once (and, in a child of fork, leaves the parent's alone). The next lease
// opens a new one.
void FolderWatch::Tree::restart() {
  end(root_, false);
  fd_.reset();
  byWatch_.clear();
  root_.extra = 0;
  root_.entry = freshMark();
  root_.names = freshMark();
}

void FolderWatch::Tree::end(Node& node, bool removeWatches) {
  endMark(node.entry);
  endMark(node.names);
  for (auto& [name, child] : node.children) end(*child, removeWatches);
  names_ -= node.children.size();
  node.children.clear();
  if (node.wd >= 0) {
    if (removeWatches) calls_->removeWatch(fd_.get(), node.wd);
    byWatch_.erase(node.wd);
    node.wd = -1;
  }
}

void FolderWatch::Tree::drop(Node& node) {
  if (!node.parent) {
    restart();
    return;
  }
  end(node, true);
  --names_;
  node.parent->children.erase(node.name);
}

void FolderWatch::Tree::handle(const struct inotify_event& event) {
  const auto it = byWatch_.find(event.wd);
  if (it == byWatch_.end()) return;  // a watch already dropped
  Node& dir = *it->second;
  if (event.len == 0 || event.name[0] == '\0') {
    // The folder itself: removed, moved, its attributes changed, or its
    // watch gone (IN_IGNORED, IN_UNMOUNT).
    drop(dir);
    return;
  }
  if (event.mask & kNameEvents) {
    endMark(dir.names);
    dir.names = freshMark();
  }
  const auto child = dir.children.find(std::string_view(event.name));
  if (child != dir.children.end()) drop(*child->second);
}

void FolderWatch::Tree::drain() {
  // The kernel queues an event under the same lock this takes, before the
  // call that made the change returns: nothing queued means nothing changed.
  int queued = 0;
  if (calls_->pending(fd_.get(), &queued) == 0 && queued == 0) return;
  constexpr std::size_t kLargestEvent = sizeof(struct inotify_event) + NAME_MAX + 1;
  for (;;) {
    const ssize_t n = calls_->read(fd_.get(), buffer_->bytes, sizeof buffer_->bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      restart();  // the descriptor failed: trust nothing it said
      return;
    }
    const auto size = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at + sizeof(struct inotify_event) <= size;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer_->bytes + at);
      if (event->mask & IN_Q_OVERFLOW) {
        restart();  // events were lost: everything is read again
        return;
      }
      handle(*event);
      if (!fd_) return;  // the root itself changed: everything was dropped
      at += sizeof(struct inotify_event) + event->len;
    }
    // Room for one more event was left: the queue was empty.
    if (sizeof buffer_->bytes - size >= kLargestEvent) return;
  }
}

std::string FolderWatch::Tree::pathOf(const Node& node) const {
  if (!node.parent) return "/";
  std::string path = pathOf(*node.parent);
  if (path.back() != '/') path += '/';
  return path += node.name;
}

// The node for `name` in `dir`, found on disk if not known. `fileAtEnd`:
// a file is expected there (it is not watched, only told from a link);
// `extra`: what the watch of a folder made here reports from the start
// beyond kFolderEvents. Null when it cannot be watched.
FolderWatch::Tree::Node* FolderWatch::Tree::child(Node& dir, std::string_view name, bool fileAtEnd,
                                                  std::uint32_t extra) {
  if (const auto it = dir.children.find(name); it != dir.children.end()) return it->second.get();
  if (!room(!fileAtEnd, dir)) return nullptr;
  std::string path = pathOf(dir);
  if (path.back() != '/') path += '/';
  path += name;
  auto node = std::make_unique<Node>();
  node->parent = &dir;
  node->name = name;
  bool lookAtLink = fileAtEnd;
  if (!fileAtEnd) {
    const int wd = calls_->addWatch(fd_.get(), path.c_str(), kFolderEvents | kAddFlags | extra);
    if (wd >= 0) {
      // The same inode watched under another path (a bind mount) cannot
      // tell which of them an event is for.
      if (byWatch_.count(wd)) return nullptr;
      struct statfs fs;
      if (::statfs(path.c_str(), &fs) != 0 || !reportsEveryChange(fs)) {
        calls_->removeWatch(fd_.get(), wd);
        return nullptr;
      }
      node->kind = Node::Kind::Folder;
      node->wd = wd;
      node->extra = extra;
      byWatch_[wd] = node.get();
    } else if (errno == ENOENT) {
      node->kind = Node::Kind::Other;
    } else if (errno == ENOTDIR) {
      lookAtLink = true;  // a file, or a symbolic link
    } else {
      return nullptr;  // ENOSPC (the watch table is full), EACCES, ...
    }
  }
  if (lookAtLink) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return nullptr;
      node->kind = Node::Kind::Other;
    } else if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return nullptr;
      node->kind = Node::Kind::Link;
      node->target.assign(target, static_cast<std::size_t>(n));
    } else {
      node->kind = Node::Kind::Other;
    }
  }
  Node* made = node.get();
  dir.children.emplace(std::string(name), std::move(node));
  ++names_;
  ++sincePrune_;
  return made;
}

// Whether another name (and a watch, for a folder) fits the limits, once
// what no lease depends on is given up if it is time to; `keep`, the
// folder a lease is being resolved in, stays (and with it the way there).
bool FolderWatch::Tree::room(bool watch, const Node& keep) {
  auto full = [&] { return names_ >= limits_.names || (watch && byWatch_.size() >= limits_.watches); };
  if (!full()) return true;
  if (sincePrune_ >= std::max<std::size_t>(limits_.names / 8, 1)) {
    prune(root_, keep);
    sincePrune_ = 0;
  }
  if (!full()) return true;
  ++sincePrune_;
  return false;
}

// Gives up the names below `dir` whose marks only the tree holds and that
// lead to no name kept, with their watches.
void FolderWatch::Tree::prune(Node& dir, const Node& keep) {
  for (auto it = dir.children.begin(); it != dir.children.end();) {
    Node& node = *it->second;
    prune(node, keep);
    // A mark only the tree holds can be handed out by the tree alone, under
    // the watch's mutex: nobody can take another meanwhile.
    if (&node == &keep || !node.children.empty() || node.entry.use_count() > 1 || node.names.use_count() > 1) {
      ++it;
      continue;
    }
    if (node.wd >= 0) {
      calls_->removeWatch(fd_.get(), node.wd);
      byWatch_.erase(node.wd);
    }
    --names_;
    it = dir.children.erase(it);
  }
}

// Makes the watch of `dir` report `extra` too.
bool FolderWatch::Tree::widen(Node& dir, std::uint32_t extra) {
  if ((dir.extra & extra) == extra) return true;
  const int wd = calls_->addWatch(fd_.get(), pathOf(dir).c_str(), kFolderEvents | extra | kAddFlags);
  if (wd >= 0 && wd == dir.wd) {
    dir.extra |= extra;
    return true;
  }
  // The path leads to another folder now (its event is still queued).
  if (wd >= 0 && !byWatch_.count(wd)) calls_->removeWatch(fd_.get(), wd);
  return false;
}

Lease FolderWatch::Tree::leaseWith(std::string_view path, Use use) {
  if (path.empty() || path.front() != '/' || !ready()) return {};
  Lease out;
  // The components still to resolve, the next one last; a link's target
  // goes on top. The views point into `path` and into link nodes, which
  // stay put while this runs.
  std::vector<std::string_view> pending;
  auto push = [&pending](std::string_view p) {
    const std::size_t first = pending.size();
    while (!p.empty()) {
      const auto slash = p.find('/');
      const std::string_view part = p.substr(0, slash);
      if (!part.empty() && part != ".") pending.push_back(part);
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash + 1);
    }
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
  };
  push(path);
  Node* dir = &root_;
  int links = 0;
  while (!pending.empty()) {
    const std::string_view name = pending.back();
    pending.pop_back();
    if (name == "..") {
      // Resolving through a folder depends on it even when leaving it.
      if (dir->parent) {
        out.add(dir->entry);
        dir = dir->parent;
      }
      continue;
    }
    const bool last = pending.empty();
    const bool fileAtEnd = last && use == Use::Contents;
    const bool holdsFileAtEnd = use == Use::Contents && pending.size() == 1;
    const std::uint32_t extra = holdsFileAtEnd ? kContentEvents : last && use != Use::Names ? kEndEvents : 0;
    Node* node = child(*dir, name, fileAtEnd, extra);
    if (!node) return {};
    switch (node->kind) {
      case Node::Kind::Folder:
        if (!last) {
          dir = node;
          continue;
        }
        return endAt(*node, use, out);
      case Node::Kind::Link:
        if (++links > kMaxLinks) return {};
        out.add(node->entry);
        if (node->target.front() == '/') dir = &root_;
        push(node->target);
        continue;
      case Node::Kind::Other:
        // Nothing there, or not a folder: the path ends here, or at a file.
        if (fileAtEnd && !widen(*dir, kContentEvents)) return lost(*dir, out);
        out.add(node->entry);
        return out;
    }
  }
  // The path ends at a folder already passed ("/", "/a/b/..").
  return endAt(*dir, use, out);
}

// A lease ending at the folder `dir`: on its names, or on its entry, once
// its watch reports the folder's attributes (but for Names).
Lease FolderWatch::Tree::endAt(Node& dir, Use use, Lease& out) {
  if (use != Use::Names && !widen(dir, kEndEvents)) return lost(dir, out);
  out.add(use == Use::Contents ? dir.entry : dir.names);
  return out;
}

// A lease through `dir` whose path leads to another folder now (its event
// is still queued): on the mark that ends with it, already ended.
Lease FolderWatch::Tree::lost(Node& dir, Lease& out) {
  const Mark gone = dir.entry;
  drop(dir);
  out.add(gone);
  return out;
}

bool FolderWatch::Tree::wait(const Lease& lease, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  if (!lease.watched()) {
    std::this_thread::sleep_for(limit);
    return false;
  }
  calls_ = watchCalls();
  while (lease.holds()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !fd_) return false;
    const int r = calls_->poll(fd_.get(), static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0) look();
  }
  return true;
}

// --- The watch -----------------------------------------------------------------

FolderWatch::FolderWatch() : FolderWatch(Limits{}) {}
FolderWatch::FolderWatch(Limits limits) : tree_(std::make_unique<Tree>(limits)) {}
FolderWatch::~FolderWatch() = default;

FolderWatch& FolderWatch::shared() {
  static FolderWatch* const watch = new FolderWatch;
  return *watch;
}

void FolderWatch::drain() {
  std::lock_guard lock(mutex_);
  tree_->look();
}

Lease FolderWatch::lease(std::string_view path, Use use) {
  std::lock_guard lock(mutex_);
  return tree_->lease(path, use);
}

bool FolderWatch::wait(const Lease& lease, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return !lease.holds();
  std::lock_guard lock(mutex_);
  return tree_->wait(lease, limit);
}

void FolderWatch::reset() {
  std::lock_guard lock(mutex_);
  tree_->reset();
}

FolderWatch::Kept FolderWatch::kept() {
  std::lock_guard lock(mutex_);
  return tree_->kept();
}

// --- The wait for a folder's names -------------------------------------------

FolderNamesWait::FolderNamesWait(std::string folder)
    : folder_(std::move(folder)), names_(watch_.lease(folder_, FolderWatch::Use::Listing)) {}

void FolderNamesWait::wait(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return;
  if (!names_.watched()) {
    // No watch: look again soon, and try for one once more.
    std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(5)));
    names_ = watch_.lease(folder_, FolderWatch::Use::Listing);
    return;
  }
  // A change since the caller last looked ends the lease before this wait
  // begins, and the wait then returns at once. The lease is taken anew
  // before the caller looks again, so that no change after its look is lost.
  watch_.wait(names_, limit);
  if (!names_.holds()) names_ = watch_.lease(folder_, FolderWatch::Use::Listing);
}

// --- Dependency ----------------------------------------------------------------

bool Dependency::stillTrue() const {
  if (lease.watched()) return lease.holds();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return !present;
  return present && stamp.valid && stamp.matches(st);
}

Dependency Dependency::on(FolderWatch& watch, std::string path, FolderWatch::Use use) {
  Dependency d;
  d.lease = watch.lease(path, use);
  const struct timespec start = coarseNow();
  struct stat st;
  d.present = ::stat(path.c_str(), &st) == 0;
  if (d.present) d.stamp = FileStamp::of(st, start);
  d.path = std::move(path);
  d.use = use;
  return d;
}

}  // namespace vostrel::files
