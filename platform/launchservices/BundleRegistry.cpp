// The bundle registry behind Launch Services, NSWorkspace and the file
// manager: which application bundles the application folders hold, the
// bundle at a path, localized Info.plist strings, and whether a directory is
// a package. Instead of a registration database it looks at the folders
// themselves and keeps what it read. What it keeps is watched with inotify:
// every folder the kept path goes through, from the root down (so that a
// folder renamed higher up is seen too), each symbolic link on the way, and
// the folders whose files are kept, for writes. A query reads the events
// queued so far and drops what they concern; anything else is answered from
// memory. Where a watch cannot be had, the entry is checked at every query
// against the file's or folder's identity (device, inode, size,
// modification and change times) with one stat, as before watches existed.
//
// Left out: registering bundles found elsewhere (a bundle outside the
// folders is known only by its path), searching the folders recursively,
// aliases, and changes inotify does not report: a file written through a
// shared memory mapping, and a file system mounted over a watched folder.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <launchservices/BundleRegistry.h>

namespace vostrel::ls {

namespace detail {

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

}  // namespace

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

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace detail

using detail::joinPath;

namespace {

using detail::FileStamp;

struct timespec coarseNow() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return t;
}

// "a/b/" and "a/b//" are "a/b"; "/" stays "/".
std::string_view trimTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// `dir` + `tail` as a C string, on the stack when it fits, so the lookups
// made on every call allocate nothing.
class JoinedPath {
 public:
  JoinedPath(std::string_view dir, std::string_view tail) {
    if (dir == "/" && !tail.empty() && tail.front() == '/') dir = {};
    const std::size_t n = dir.size() + tail.size();
    if (n < sizeof(buffer_)) {
      if (!dir.empty()) std::memcpy(buffer_, dir.data(), dir.size());
      if (!tail.empty()) std::memcpy(buffer_ + dir.size(), tail.data(), tail.size());
      buffer_[n] = '\0';
      cstr_ = buffer_;
    } else {
      heap_.reserve(n);
      heap_.append(dir).append(tail);
      cstr_ = heap_.c_str();
    }
  }
  JoinedPath(const JoinedPath&) = delete;
  JoinedPath& operator=(const JoinedPath&) = delete;
  const char* c_str() const { return cstr_; }

 private:
  char buffer_[PATH_MAX];
  std::string heap_;
  const char* cstr_;
};

bool holdsInfoPlist(std::string_view dir, struct stat& st) {
  JoinedPath plist(dir, "/Contents/Info.plist");
  return ::stat(plist.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool hasPackageExtension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return std::any_of(kPackageExtensions.begin(), kPackageExtensions.end(), [&](std::string_view known) {
    return known.size() == ext.size() &&
           std::equal(known.begin(), known.end(), ext.begin(),
                      [](char a, char b) { return lowerAscii(a) == lowerAscii(b); });
  });
}

// A setting's value, or null when it is unset or empty (the default applies).
const char* setting(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

bool sameSetting(const std::optional<std::string>& cached, const char* now) {
  return now ? cached && *cached == now : !cached;
}

std::optional<std::string> copySetting(const char* v) {
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void anchor() {}

}  // namespace

const std::string& detail::defaultCoreServicesDir() {
  static const std::string dir = [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&anchor), &info) == 0 || !info.dli_fname ||
        !*info.dli_fname) {
      return std::string();
    }
    const std::string_view lib = info.dli_fname;
    const auto slash = lib.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view(".")
                                        : slash == 0 ? std::string_view("/") : lib.substr(0, slash);
    return joinPath(folder, "CoreServices");
  }();
  return dir;
}

namespace {

std::vector<std::string> searchedFolders(const char* applicationDirs, const char* home,
                                         const char* coreServicesDir) {
  std::vector<std::string> out;
  auto add = [&](std::string_view p) {
    p = trimTrailingSlashes(p);
    if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) return;
    out.emplace_back(p);
  };
  if (applicationDirs) {
    std::string_view list = applicationDirs;
    while (true) {
      const auto colon = list.find(':');
      add(list.substr(0, colon));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  } else {
    add("/Applications");
    add("/Applications/Utilities");
    add("/System/Applications");
    if (home) add(joinPath(trimTrailingSlashes(home), "Applications"));
  }
  add(coreServicesDir ? std::string_view(coreServicesDir) : detail::defaultCoreServicesDir());
  return out;
}

// Old localization folder names, still found in bundles beside the codes.
constexpr std::pair<std::string_view, std::string_view> kLegacyLanguageNames[] = {
    {"en", "English"}, {"fr", "French"},  {"de", "German"}, {"ja", "Japanese"},
    {"es", "Spanish"}, {"it", "Italian"}, {"nl", "Dutch"},
};

// The .lproj names to try for one preferred language, best first:
// "pt_BR" gives pt_BR, pt-BR, pt; "zh-Hans-CN" gives zh-Hans-CN, zh_Hans_CN,
// zh-Hans, zh_Hans, zh; a code also gives its old name and an old name its
// code. A POSIX locale's ".UTF-8" or "@euro" is dropped first.
std::vector<std::string> localizationCandidates(std::string_view language) {
  language = language.substr(0, language.find_first_of(".@"));
  std::vector<std::string> out;
  auto add = [&](std::string_view s) {
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.emplace_back(s);
  };
  add(language);
  std::vector<std::string_view> parts;
  for (std::string_view rest = language;;) {
    const auto sep = rest.find_first_of("-_");
    parts.push_back(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  for (std::size_t k = parts.size(); k >= 1; --k) {
    for (char sep : {'-', '_'}) {
      std::string joined(parts[0]);
      for (std::size_t j = 1; j < k; ++j) (joined += sep) += parts[j];
      add(joined);
    }
  }
  for (const auto& [code, name] : kLegacyLanguageNames) {
    if (parts[0] == code) add(name);
    if (parts[0] == name) add(code);
  }
  return out;
}

}  // namespace

Bundle::Bundle(std::string path, BundleInfo info) : path(std::move(path)), info(std::move(info)) {}

std::string_view Bundle::fileName() const {
  const std::string_view p = path;
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// --- Watches ---------------------------------------------------------------

WatchCalls::~WatchCalls() = default;
int WatchCalls::init() { return ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK); }
int WatchCalls::addWatch(int fd, const char* path, std::uint32_t mask) {
  return ::inotify_add_watch(fd, path, mask);
}
int WatchCalls::removeWatch(int fd, int wd) { return ::inotify_rm_watch(fd, wd); }
int WatchCalls::pending(int fd, int* bytes) { return ::ioctl(fd, FIONREAD, bytes); }
ssize_t WatchCalls::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }

namespace detail {

namespace {

// What a watched folder reports: a name added, removed or renamed in or out,
// the attributes of an entry or of the folder changed (a chmod can make a
// path unreadable), the folder itself removed or moved.
constexpr std::uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kFolderEvents = kNameEvents | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Also, for a folder whose files are kept: a file in it written or truncated.
constexpr std::uint32_t kContentEvents = IN_MODIFY;
// Only a folder, never one reached through a symbolic link at the end of
// the path (links are followed by hand, so that a change of the link is
// seen), and never narrowing what a watch of the same inode reports.
constexpr std::uint32_t kAddFlags = IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
// As the kernel's path resolution.
constexpr int kMaxLinks = 40;

// A child made by fork() shares the parent's inotify instance: whichever
// process reads an event takes it from the other. The child starts its own
// instance before its first query.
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

// The folders the registry watches, as a tree of path components from the
// root: each node is one name in its parent folder as it was found (a
// watched folder, a symbolic link and its target, or anything else: a
// file, or nothing). A node lives until its parent reports an event for its
// name (or its own watch reports the folder itself changed); then it and
// everything below it are dropped, ending the marks that leases hold. Used
// under the registry's state mutex only.
class WatchTree {
 public:
  enum class Use {
    Contents,  // the bytes of the file at the end of the path
    Listing,   // the names in the folder at the end of the path
  };

  explicit WatchTree(std::shared_ptr<WatchCalls> calls);
  ~WatchTree();
  WatchTree(const WatchTree&) = delete;
  WatchTree& operator=(const WatchTree&) = delete;

  // Reads every event queued so far and ends the marks they concern.
  void drain();

  // A lease on what `path` is now, for `use`: it ends when any folder on the
  // way or a symbolic link followed is replaced, removed or renamed, and
  // then when the file at the end is written (Contents), or when a name is
  // added to or removed from the folder at the end (Listing). Taken before
  // the file or folder is read, so that a change made while reading ends
  // it. Empty when part of the way cannot be watched.
  Lease lease(std::string_view path, Use use);

 private:
  struct Node {
    enum class Kind : std::uint8_t { Folder, Link, Other };
    Node* parent = nullptr;
    std::string name;
    Kind kind = Kind::Other;
    int wd = -1;            // Folder: its watch
    bool contents = false;  // Folder: its watch reports writes to its files
    std::string target;     // Link: where it points
    Mark entry = freshMark();  // this name is as it was found
    Mark names = freshMark();  // Folder: its names are as listed
    StringMap<std::unique_ptr<Node>> children;
  };
  struct EventBuffer {
    alignas(struct inotify_event) char bytes[64 * 1024];
  };

  bool ready();
  void restart();
  void end(Node& node, bool removeWatches);
  void drop(Node& node);
  void handle(const struct inotify_event& event);
  Node* child(Node& dir, std::string_view name, bool fileAtEnd, bool holdsFileAtEnd);
  bool watchContents(Node& dir);
  std::string pathOf(const Node& node) const;

  std::shared_ptr<WatchCalls> calls_;
  int fd_ = -1;
  unsigned forks_ = 0;
  Node root_;
  std::unordered_map<int, Node*> byWatch_;
  std::unique_ptr<EventBuffer> buffer_ = std::make_unique<EventBuffer>();
};

WatchTree::WatchTree(std::shared_ptr<WatchCalls> calls) : calls_(std::move(calls)) {
  static const int registered = ::pthread_atfork(nullptr, nullptr, countFork);
  (void)registered;
}

WatchTree::~WatchTree() {
  if (fd_ >= 0) ::close(fd_);
}

// An open instance whose root is watched, opened again after a fork or
// after it was given up.
bool WatchTree::ready() {
  const unsigned forks = forkCount.load(std::memory_order_relaxed);
  if (fd_ >= 0 && forks != forks_) restart();
  if (fd_ < 0) {
    fd_ = calls_->init();
    forks_ = forks;
    if (fd_ < 0) return false;
  }
  if (root_.wd < 0) {
    const int wd = calls_->addWatch(fd_, "/", kFolderEvents | kAddFlags);
    if (wd < 0) return false;
    struct statfs fs;
    if (::statfs("/", &fs) != 0 || !reportsEveryChange(fs)) {
      calls_->removeWatch(fd_, wd);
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
void WatchTree::restart() {
  end(root_, false);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  byWatch_.clear();
  root_.contents = false;
  root_.entry = freshMark();
  root_.names = freshMark();
}

void WatchTree::end(Node& node, bool removeWatches) {
  endMark(node.entry);
  endMark(node.names);
  for (auto& [name, child] : node.children) end(*child, removeWatches);
  node.children.clear();
  if (node.wd >= 0) {
    if (removeWatches) calls_->removeWatch(fd_, node.wd);
    byWatch_.erase(node.wd);
    node.wd = -1;
  }
}

void WatchTree::drop(Node& node) {
  if (!node.parent) {
    restart();
    return;
  }
  end(node, true);
  node.parent->children.erase(node.name);
}

void WatchTree::handle(const struct inotify_event& event) {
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

void WatchTree::drain() {
  if (fd_ < 0) return;
  if (forkCount.load(std::memory_order_relaxed) != forks_) {
    restart();
    return;
  }
  // The kernel queues an event under the same lock this takes, before the
  // call that made the change returns: nothing queued means nothing changed.
  int queued = 0;
  if (calls_->pending(fd_, &queued) == 0 && queued == 0) return;
  constexpr std::size_t kLargestEvent = sizeof(struct inotify_event) + NAME_MAX + 1;
  for (;;) {
    const ssize_t n = calls_->read(fd_, buffer_->bytes, sizeof buffer_->bytes);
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
      if (fd_ < 0) return;  // the root itself changed: everything was dropped
      at += sizeof(struct inotify_event) + event->len;
    }
    // Room for one more event was left: the queue was empty.
    if (sizeof buffer_->bytes - size >= kLargestEvent) return;
  }
}

std::string WatchTree::pathOf(const Node& node) const {
  if (!node.parent) return "/";
  std::string path = pathOf(*node.parent);
  if (path.back() != '/') path += '/';
  return path += node.name;
}

// The node for `name` in `dir`, found on disk if not known. `fileAtEnd`:
// a file is expected there (it is not watched, only told from a link);
// `holdsFileAtEnd`: a folder made here holds that file, so its watch
// reports writes from the start. Null when it cannot be watched.
WatchTree::Node* WatchTree::child(Node& dir, std::string_view name, bool fileAtEnd,
                                  bool holdsFileAtEnd) {
  if (const auto it = dir.children.find(name); it != dir.children.end()) return it->second.get();
  std::string path = pathOf(dir);
  if (path.back() != '/') path += '/';
  path += name;
  auto node = std::make_unique<Node>();
  node->parent = &dir;
  node->name = name;
  bool lookAtLink = fileAtEnd;
  if (!fileAtEnd) {
    const std::uint32_t mask = kFolderEvents | kAddFlags | (holdsFileAtEnd ? kContentEvents : 0);
    const int wd = calls_->addWatch(fd_, path.c_str(), mask);
    if (wd >= 0) {
      // The same inode watched under another path (a bind mount) cannot
      // tell which of them an event is for.
      if (byWatch_.count(wd)) return nullptr;
      struct statfs fs;
      if (::statfs(path.c_str(), &fs) != 0 || !reportsEveryChange(fs)) {
        calls_->removeWatch(fd_, wd);
        return nullptr;
      }
      node->kind = Node::Kind::Folder;
      node->wd = wd;
      node->contents = holdsFileAtEnd;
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
  return made;
}

// Makes the watch of `dir` report writes to its files.
bool WatchTree::watchContents(Node& dir) {
  if (dir.contents) return true;
  const int wd = calls_->addWatch(fd_, pathOf(dir).c_str(), kFolderEvents | kContentEvents | kAddFlags);
  if (wd >= 0 && wd == dir.wd) {
    dir.contents = true;
    return true;
  }
  // The path leads to another folder now (its event is still queued).
  if (wd >= 0 && !byWatch_.count(wd)) calls_->removeWatch(fd_, wd);
  return false;
}

Lease WatchTree::lease(std::string_view path, Use use) {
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
    Node* node = child(*dir, name, fileAtEnd, holdsFileAtEnd);
    if (!node) return {};
    switch (node->kind) {
      case Node::Kind::Folder:
        if (!last) {
          dir = node;
          continue;
        }
        out.add(use == Use::Listing ? node->names : node->entry);
        return out;
      case Node::Kind::Link:
        if (++links > kMaxLinks) return {};
        out.add(node->entry);
        if (node->target.front() == '/') dir = &root_;
        push(node->target);
        continue;
      case Node::Kind::Other:
        // Nothing there, or not a folder: the path ends here, or at a file.
        if (fileAtEnd && !watchContents(*dir)) {
          const Mark gone = dir->entry;
          drop(*dir);
          out.add(gone);
          return out;
        }
        out.add(node->entry);
        return out;
    }
  }
  // The path ends at a folder already passed ("/", "/a/b/..").
  out.add(use == Use::Listing ? dir->names : dir->entry);
  return out;
}

}  // namespace detail


using detail::Lease;
using detail::WatchTree;

namespace {

std::atomic<BundleRegistry*> sharedRegistry{nullptr};
std::atomic<std::uint64_t> registriesMade{0};

// The .lproj folders to try for `languages`, best first, each once (a
// folder tried again could only give the answer it gave the first time).
// Kept for the list each thread asked with last: callers ask with the same
// list over and over.
const std::vector<std::string>& lprojCandidates(const std::vector<std::string>& languages) {
  thread_local std::vector<std::string> asked;
  thread_local std::vector<std::string> lprojs;
  if (asked != languages) {
    lprojs.clear();
    for (const auto& language : languages) {
      for (auto& candidate : localizationCandidates(language)) {
        candidate += ".lproj";
        if (std::find(lprojs.begin(), lprojs.end(), candidate) == lprojs.end()) {
          lprojs.push_back(std::move(candidate));
        }
      }
    }
    asked = languages;
  }
  return lprojs;
}

}  // namespace

BundleRegistry::BundleRegistry() : BundleRegistry(std::make_shared<WatchCalls>()) {}

BundleRegistry::BundleRegistry(std::shared_ptr<WatchCalls> calls)
    : id_(registriesMade.fetch_add(1, std::memory_order_relaxed) + 1),
      watches_(std::make_unique<WatchTree>(calls ? std::move(calls) : std::make_shared<WatchCalls>())) {}

BundleRegistry::~BundleRegistry() = default;

BundleRegistry& BundleRegistry::shared() {
  // Never destroyed: threads of the host may still ask while the process exits.
  static BundleRegistry* const registry = [] {
    auto* r = new BundleRegistry;
    sharedRegistry.store(r, std::memory_order_release);
    return r;
  }();
  return *registry;
}

namespace {

// The registry whose Query this thread has open.
thread_local const BundleRegistry* openQuery = nullptr;

}  // namespace

BundleRegistry::Query::Query(BundleRegistry& registry) : outer_(openQuery) {
  registry.drain();
  openQuery = &registry;
}

BundleRegistry::Query::~Query() { openQuery = outer_; }

void BundleRegistry::drain() {
  if (openQuery == this) return;
  std::lock_guard lock(stateMutex_);
  watches_->drain();
}

// --- Bundles by path -------------------------------------------------------

std::shared_ptr<const Bundle> BundleRegistry::bundleAtPath(std::string_view path) {
  path = trimTrailingSlashes(path);
  if (path.empty() || path.find('\0') != std::string_view::npos) return nullptr;
  return bundleAt(path, false, true, nullptr);
}

// `listed`: the path is an entry of an application folder, so that its
// having no bundle is worth keeping too. `leaseOut`, if given, receives the
// lease the answer holds under (empty: none).
std::shared_ptr<const Bundle> BundleRegistry::bundleAt(std::string_view path, bool listed,
                                                       bool drainFirst, Lease* leaseOut) {
  bool kept = false, watched = false, present = false;
  {
    std::lock_guard lock(stateMutex_);
    if (drainFirst && openQuery != this) watches_->drain();
    const auto it = bundles_.find(path);
    if (it != bundles_.end()) {
      if (it->second.lease.holds()) {
        if (leaseOut) *leaseOut = it->second.lease;
        return it->second.bundle;
      }
      kept = true;
      watched = it->second.lease.watched();
      present = it->second.present;
    }
  }
  if (leaseOut) *leaseOut = {};
  JoinedPath plist(path, "/Contents/Info.plist");
  if (kept && !watched) {
    // Kept without a watch: one stat tells whether it changed.
    statChecks_.fetch_add(1, std::memory_order_relaxed);
    struct stat st;
    if (::stat(plist.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      if (present) forgetBundle(path);
      return nullptr;
    }
    if (present) {
      std::lock_guard lock(stateMutex_);
      const auto it = bundles_.find(path);
      if (it != bundles_.end() && !it->second.lease.watched() && it->second.stamp.matches(st)) {
        return it->second.bundle;
      }
    }
  } else if (!kept && !listed) {
    // A path nobody listed is kept only once it holds a bundle, so that
    // asking about documents adds no watches.
    struct stat st;
    if (::stat(plist.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  }
  return loadBundle(path, plist.c_str(), listed, leaseOut);
}

std::shared_ptr<const Bundle> BundleRegistry::loadBundle(std::string_view path,
                                                         const char* infoPlistPath, bool listed,
                                                         Lease* leaseOut) {
  Lease lease;
  {
    std::lock_guard lock(stateMutex_);
    lease = watches_->lease(infoPlistPath, WatchTree::Use::Contents);
  }
  infoPlistReads_.fetch_add(1, std::memory_order_relaxed);
  const struct timespec start = coarseNow();
  std::string bytes;
  struct stat st;
  if (!detail::readFile(infoPlistPath, bytes, st, detail::kInfoPlistLimit)) {
    if (!listed) {
      forgetBundle(path);
      return nullptr;
    }
    if (leaseOut) *leaseOut = lease;
    std::lock_guard lock(stateMutex_);
    bundles_.insert_or_assign(std::string(path), CachedBundle{std::move(lease), {}, false, nullptr});
    return nullptr;
  }
  // A file with another name elsewhere can be written through that name,
  // which this folder's watch does not report.
  if (st.st_nlink > 1) lease = {};
  const FileStamp stamp = FileStamp::of(st, start);
  auto info = parseInfoPlist(bytes);
  std::shared_ptr<const Bundle> bundle =
      info ? std::make_shared<const Bundle>(std::string(path), std::move(*info)) : nullptr;

  if (leaseOut) *leaseOut = lease;
  std::lock_guard lock(stateMutex_);
  auto [it, inserted] = bundles_.try_emplace(std::string(path));
  CachedBundle& cached = it->second;
  // Read again but unchanged (another thread read it meanwhile, the file was
  // touched, or its watch was dropped): keep the bundle already handed out,
  // so that callers see one object and its strings stay read.
  if (!inserted && cached.bundle && bundle && cached.bundle->info == bundle->info) {
    bundle = cached.bundle;
  }
  cached = CachedBundle{std::move(lease), stamp, true, bundle};
  return bundle;
}

void BundleRegistry::forgetBundle(std::string_view path) {
  std::lock_guard lock(stateMutex_);
  if (const auto it = bundles_.find(path); it != bundles_.end()) bundles_.erase(it);
}

bool BundleRegistry::isKeptPackage(std::string_view path) {
  std::lock_guard lock(stateMutex_);
  const auto it = bundles_.find(path);
  if (it == bundles_.end() || !it->second.present || !it->second.lease.watched()) return false;
  if (openQuery != this) watches_->drain();
  return it->second.lease.holds();
}

// --- Application folders ---------------------------------------------------

void BundleRegistry::refreshFoldersLocked() {
  const char* applicationDirs = setting("VOSTREL_APPLICATION_DIRS");
  const char* home = setting("HOME");
  const char* coreServicesDir = setting("VOSTREL_CORESERVICES_DIR");
  if (!settingsRead_ || !sameSetting(settings_.applicationDirs, applicationDirs) ||
      !sameSetting(settings_.home, home) ||
      !sameSetting(settings_.coreServicesDir, coreServicesDir)) {
    settingsRead_ = true;
    settings_ = {copySetting(applicationDirs), copySetting(home), copySetting(coreServicesDir)};
    std::vector<Folder> next;
    for (auto& path : searchedFolders(applicationDirs, home, coreServicesDir)) {
      // A folder still searched keeps what was read of it.
      const auto old = std::find_if(folders_.begin(), folders_.end(),
                                    [&](const Folder& f) { return f.path == path; });
      if (old != folders_.end()) {
        next.push_back(std::move(*old));
      } else {
        next.emplace_back().path = std::move(path);
      }
    }
    folders_ = std::move(next);
  }
  drain();
  for (Folder& folder : folders_) {
    if (folder.scanned && folder.lease.holds()) continue;
    if (!folder.scanned || folder.lease.watched()) {
      rescanFolder(folder);
      continue;
    }
    statChecks_.fetch_add(1, std::memory_order_relaxed);
    struct stat st;
    if (::stat(folder.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      folder.stamp = {};
      folder.entries.clear();
    } else if (!folder.stamp.matches(st)) {
      rescanFolder(folder);
    }
  }
}

void BundleRegistry::rescanFolder(Folder& folder) {
  {
    std::lock_guard lock(stateMutex_);
    folder.lease = watches_->lease(folder.path, WatchTree::Use::Listing);
  }
  folder.scanned = true;
  folder.stamp = {};
  folder.entries.clear();
  const struct timespec start = coarseNow();
  folderListings_.fetch_add(1, std::memory_order_relaxed);
  DIR* dir = ::opendir(folder.path.c_str());
  if (!dir) return;
  // The folder's state is taken before its entries are read: a change made
  // while reading leaves the state behind (and ends the lease) and is read
  // at the next query.
  struct stat st;
  const bool stamped = ::fstat(::dirfd(dir), &st) == 0;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() > 4 && name.ends_with(".app")) names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  folder.entries.reserve(names.size());
  for (const auto& name : names) folder.entries.push_back(Listed{joinPath(folder.path, name), {}, nullptr});
  if (stamped) folder.stamp = FileStamp::of(st, start);
}

// The bundle of one folder entry: what was found there while its lease
// holds, else asked again through the path cache (which checks its
// Info.plist: one written after the folder was listed, changed or damaged
// since is seen without listing the folder again).
std::shared_ptr<const Bundle> BundleRegistry::listedBundle(Listed& entry) {
  if (entry.lease.holds()) return entry.bundle;
  entry.bundle = bundleAt(entry.path, true, false, &entry.lease);
  return entry.bundle;
}

std::vector<std::shared_ptr<const Bundle>> BundleRegistry::applications() {
  std::lock_guard lock(foldersMutex_);
  refreshFoldersLocked();
  std::vector<std::shared_ptr<const Bundle>> out;
  std::size_t entries = 0;
  for (const Folder& folder : folders_) entries += folder.entries.size();
  out.reserve(entries);
  for (Folder& folder : folders_) {
    for (Listed& entry : folder.entries) {
      if (auto bundle = listedBundle(entry)) out.push_back(std::move(bundle));
    }
  }
  return out;
}

std::shared_ptr<const Bundle> BundleRegistry::findApplication(std::string_view name) {
  if (name.empty() || name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return nullptr;
  }
  std::string fileName(name);
  if (!name.ends_with(".app")) fileName += ".app";
  if (fileName.size() <= 4) return nullptr;

  std::lock_guard lock(foldersMutex_);
  refreshFoldersLocked();
  for (Folder& folder : folders_) {
    const std::size_t prefix = folder.path == "/" ? 1 : folder.path.size() + 1;
    auto nameOf = [prefix](const Listed& entry) { return std::string_view(entry.path).substr(prefix); };
    const auto it = std::lower_bound(
        folder.entries.begin(), folder.entries.end(), fileName,
        [&](const Listed& entry, const std::string& n) { return nameOf(entry) < n; });
    if (it == folder.entries.end() || nameOf(*it) != fileName) continue;
    if (auto bundle = listedBundle(*it)) return bundle;
  }
  return nullptr;
}

// --- Localized strings -----------------------------------------------------

std::optional<std::shared_ptr<const BundleRegistry::StringsTable>> BundleRegistry::stringsFile(
    const Bundle& bundle, std::string_view lproj) {
  using Answer = std::optional<std::shared_ptr<const StringsTable>>;
  bool check = false, present = false;
  {
    std::lock_guard lock(bundle.stringsMutex_);
    if (const auto it = bundle.strings_.find(lproj); it != bundle.strings_.end()) {
      const Bundle::StringsFile& file = it->second;
      // A lease is on the watches of the registry that took it.
      if (file.registry == id_ && file.lease.holds()) {
        return file.present ? Answer(file.table) : std::nullopt;
      }
      check = !file.lease.watched();
      present = file.present;
    }
  }
  if (check) {
    // Kept without a watch: one stat tells whether it changed.
    statChecks_.fetch_add(1, std::memory_order_relaxed);
    std::string path = bundle.path;
    path.append("/Contents/Resources/").append(lproj).append("/InfoPlist.strings");
    struct stat st;
    const bool there = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!there && !present) return std::nullopt;
    if (there && present) {
      std::lock_guard lock(bundle.stringsMutex_);
      const auto it = bundle.strings_.find(lproj);
      if (it != bundle.strings_.end() && !it->second.lease.watched() && it->second.present &&
          it->second.stamp.matches(st)) {
        return it->second.table;
      }
    }
  }
  return loadStringsFile(bundle, lproj);
}

std::optional<std::shared_ptr<const BundleRegistry::StringsTable>> BundleRegistry::loadStringsFile(
    const Bundle& bundle, std::string_view lproj) {
  std::string path = bundle.path;
  path.append("/Contents/Resources/").append(lproj).append("/InfoPlist.strings");
  Bundle::StringsFile entry;
  entry.registry = id_;
  {
    std::lock_guard lock(stateMutex_);
    entry.lease = watches_->lease(path, WatchTree::Use::Contents);
  }
  const struct timespec start = coarseNow();
  std::string bytes;
  struct stat st;
  if (detail::readFile(path.c_str(), bytes, st, detail::kStringsFileLimit)) {
    stringsReads_.fetch_add(1, std::memory_order_relaxed);
    entry.present = true;
    entry.stamp = FileStamp::of(st, start);
    if (st.st_nlink > 1) entry.lease = {};
    if (auto entries = parseStringsFile(bytes)) {
      auto table = std::make_shared<StringsTable>();
      for (auto& [key, value] : *entries) table->insert_or_assign(std::move(key), std::move(value));
      entry.table = std::move(table);
    }
  } else if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // There but unreadable (or too large): as damaged as a bad one.
    entry.present = true;
    entry.stamp = FileStamp::of(st, start);
  }
  std::lock_guard lock(bundle.stringsMutex_);
  const auto it = bundle.strings_.insert_or_assign(std::string(lproj), std::move(entry)).first;
  return it->second.present ? std::optional(it->second.table) : std::nullopt;
}

std::optional<std::string> BundleRegistry::localizedInfoString(
    const Bundle& bundle, std::string_view key, const std::vector<std::string>& languages) {
  drain();
  for (const auto& lproj : lprojCandidates(languages)) {
    // The first language with a strings file decides, as the bundle's
    // chosen localization does; a damaged file or a missing key there is
    // not covered by a later language.
    const auto table = stringsFile(bundle, lproj);
    if (!table) continue;
    if (!*table) return std::nullopt;
    const auto it = (*table)->find(key);
    if (it == (*table)->end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

BundleRegistry::ReadCounts BundleRegistry::readCounts() const {
  return {folderListings_.load(std::memory_order_relaxed),
          infoPlistReads_.load(std::memory_order_relaxed),
          stringsReads_.load(std::memory_order_relaxed),
          statChecks_.load(std::memory_order_relaxed)};
}

// --- Packages --------------------------------------------------------------

bool BundleRegistry::isPackageAtPath(std::string_view path) {
  path = trimTrailingSlashes(path);
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  // A bundle kept under a watch holds a Contents/Info.plist, so it is a
  // directory and a package.
  if (BundleRegistry* shared = sharedRegistry.load(std::memory_order_acquire);
      shared && shared->isKeptPackage(path)) {
    return true;
  }
  struct stat st;
  {
    JoinedPath dir(path, {});
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return hasPackageExtension(path) || holdsInfoPlist(path, st);
}

}  // namespace vostrel::ls
