// The login item store over the autostart folder (LoginItemStore.h): the
// lock-free read of the folder's entries, the locked transaction that writes
// only the entries that changed, each atomically, and the one move of the
// old store file's items into the folder.
//
// Left out: what the header leaves out.
#include <loginitems/LoginItemStore.h>

#include <loginitems/DesktopEntry.h>
#include <loginitems/EntryCache.h>
#include <loginitems/OldListFile.h>
#include <loginitems/StartCommand.h>

#include <files/FileStamp.h>
#include <files/XdgFolders.h>
#include <foundation/FileDescriptors.h>
#include <platform/Foundation.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace vostrel::loginitems {

namespace {

using Fd = vostrel::UniqueFd;

// The leading dot keeps unfinished files out of listFolder, which skips such names; removeOrphans
// looks for this prefix and the mark below together.
constexpr std::string_view kTemporaryPrefix = ".vostrel-";
constexpr std::string_view kTemporaryMark = ".tmp.";
constexpr std::string_view kSuffix = ".desktop";
// Only shapes the names of new entries. Whether an entry is ours is decided by its path key, not
// by its file name.
constexpr std::string_view kOurPrefix = "vostrel-";
constexpr std::size_t kEntryLimit = 1u << 20;
// takeOldList names this size in words in its damage report, so the two must change together.
constexpr std::size_t kOldFileLimit = 16u << 20;

constexpr std::string_view kPathKey = "X-Vostrel-Path";
constexpr std::string_view kHiddenKey = "X-Vostrel-Hidden";
constexpr std::string_view kOrderKey = "X-Vostrel-Order";

// A write may take fewer bytes than asked, so the rest is offered again. An interrupted call is
// repeated; a write of zero bytes counts as failure, which keeps the loop from spinning.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the folder and the folders above it that are missing, mode 0700.
bool makeFolders(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // The search starts at 1 to pass over the root: "/a/b/c" makes "/a", then "/a/b", then, when no
  // slash is left, the whole path.
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    // An existing part is no failure; another process may have made it in the meantime.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  // EEXIST is also what a plain file of that name gives, so the end result is checked to be a
  // folder.
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes renames and removals in the folder last through a crash. Failure is not reported, as the
// entries are in place by then.
void syncFolder(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

// Any code not listed becomes ioErr, even 0, so the result is never noErr.
OSStatus statusOfErrno(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
    case EROFS:
      return permErr;
    case ENOMEM:
      return memFullErr;
    default:
      return ioErr;
  }
}

// UTC with milliseconds, cut and not rounded: 7500000 ns gives ".007". It holds no slash or colon
// and can be part of a file name.
std::string utcStamp() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc;
  ::gmtime_r(&now.tv_sec, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
  return text;
}

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Asked both when entries are read and before they are written, so a path that is written can also
// be read back as ours.
bool writablePath(const std::string& path) {
  if (path.empty() || path.front() != '/' || !vostrel::isValidUTF8(path)) return false;
  // Unsigned, so that the bytes of non-ASCII characters are above 0x7F and not negative, which
  // would count as control characters.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

using Listed = ListedEntry;

// The login item an entry's text stands for, or nullopt when it is none
// (damaged, disabled, no application).
std::optional<Listed> itemOfEntry(const std::string& folder, const std::string& name, std::string_view text) {
  const auto entry = parseDesktopEntry(text);
  if (!entry) return std::nullopt;
  const std::string* type = entry->find("Type");
  if (!type || *type != "Application") return std::nullopt;
  // A flag with an odd value falls back to its default, which leaves the entry enabled.
  if (entry->flag("Hidden", false) || !entry->flag("X-GNOME-Autostart-enabled", true)) return std::nullopt;
  Listed listed;
  listed.item.entry = name;
  // A usable path key makes the entry ours. When the path is missing or not writable the entry is
  // read by its Exec line, like one of another program.
  if (const std::string* path = entry->find(kPathKey); path && writablePath(*path)) {
    listed.item.path = *path;
    listed.item.hidden = entry->flag(kHiddenKey, false);
    listed.item.ours = true;
    if (const std::string* order = entry->find(kOrderKey)) {
      char* end = nullptr;
      errno = 0;
      const long long value = std::strtoll(order->c_str(), &end, 10);
      // The whole value must be a number in range: "12x" leaves `end` at the x, and the order
      // keeps its default.
      if (errno == 0 && end && *end == '\0' && !order->empty()) listed.order = value;
    }
    return listed;
  }
  const std::string* exec = entry->find("Exec");
  if (!exec || exec->empty()) return std::nullopt;
  listed.item.ours = false;
  listed.item.path = programOfExec(*exec);
  // An entry whose program cannot be told still starts something, so it is listed under the path
  // of its own file.
  if (listed.item.path.empty() || !vostrel::isValidUTF8(listed.item.path)) listed.item.path = folder + "/" + name;
  return listed;
}

// The folder's login items in list order. Entries the cache knows as they
// are now are not read again; while nothing changed, nothing is.
OSStatus listFolder(const std::string& folder, EntryCache& cache, std::vector<Listed>& out) {
  out.clear();
  if (auto last = cache.lastListing()) {
    out = *last;
    return noErr;
  }
  // Taken before the folder is opened, so that a name added or removed during the walk ends the
  // lease and the listing is not reused.
  files::Lease lease = cache.leaseOnNames(folder);
  bool watched = lease.watched();
  DIR* dir = ::opendir(folder.c_str());
  // No folder yet means no login items, which is an empty list and not an error.
  if (!dir) return errno == ENOENT || errno == ENOTDIR ? noErr : statusOfErrno(errno);
  std::vector<Listed> ours, theirs;
  std::string text, file;
  cache.beginListing();
  while (struct dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.empty() || name.front() == '.' || !endsWith(name, kSuffix)) continue;
    // Links are let through because the later stat follows them, and unknown types because some
    // file systems do not report one.
    if (e->d_type != DT_REG && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
    file.assign(folder).append("/").append(name);
    // The lookup also marks the entry as seen in this listing, which keeps endListing from
    // dropping it.
    auto cached = cache.find(name);
    std::optional<Listed> listed;
    // Three costs, cheapest first: a lease that holds needs no system call on the file, a matching
    // stamp needs one stat, and anything else is read and parsed.
    if (cached && cached->lease.holds()) {
      listed = std::move(cached->listed);
      // The finished listing is kept under a single lease, so the lease of each entry taken over
      // has to be part of it.
      lease.join(cached->lease);
    } else {
      // A lease first, so that a change made while the file is read ends it.
      files::Lease entryLease = watched ? cache.leaseOnEntry(file) : files::Lease{};
      // One entry that cannot be watched is enough to keep the whole listing from being reused.
      watched = watched && entryLease.watched();
      struct stat st;
      if (cached && ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && cached->stamp.matches(st)) {
        listed = std::move(cached->listed);
      } else {
        const struct timespec readStart = files::coarseNow();
        if (!files::readFile(file.c_str(), text, st, kEntryLimit)) continue;
        listed = itemOfEntry(folder, std::string(name), text);
        cached.emplace();
        cached->stamp = files::FileStamp::of(st, readStart);
      }
      lease.join(entryLease);
      // Stored even when `listed` is empty, so that a file that is no login item is not parsed
      // again either. It is copied here because the list below moves it away.
      cache.put(name, EntryCache::Entry{listed, cached->stamp, std::move(entryLease)});
    }
    if (listed) (listed->item.ours ? ours : theirs).push_back(std::move(*listed));
  }
  ::closedir(dir);
  // Drops cached entries this walk did not meet, such as those of deleted files.
  cache.endListing();
  // Equal orders fall back to the entry name; without that the list could change from one read to
  // the next.
  std::sort(ours.begin(), ours.end(), [](const Listed& a, const Listed& b) {
    return a.order != b.order ? a.order < b.order : a.item.entry < b.item.entry;
  });
  std::sort(theirs.begin(), theirs.end(), [](const Listed& a, const Listed& b) { return a.item.entry < b.item.entry; });
  out = std::move(ours);
  out.insert(out.end(), std::make_move_iterator(theirs.begin()), std::make_move_iterator(theirs.end()));
  cache.keepListing(out, std::move(lease), watched);
  return noErr;
}

// The same as items, with ours' orders by entry name in *orders (may be
// NULL).
OSStatus scan(const std::string& folder, EntryCache& cache, std::vector<Item>& items,
              std::map<std::string, long long>* orders) {
  items.clear();
  std::vector<Listed> listed;
  if (OSStatus e = listFolder(folder, cache, listed)) return e;
  items.reserve(listed.size());
  for (auto& l : listed) {
    if (orders && l.item.ours) (*orders)[l.item.entry] = l.order;
    items.push_back(std::move(l.item));
  }
  return noErr;
}

// Under the lock: temporary files of writers that died while writing.
void removeOrphans(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    // Names look like ".vostrel-<entry>.tmp.<pid>.<number>". As writers hold the lock, one found
    // here has no living owner.
    if (name.substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix && name.find(kTemporaryMark) != std::string_view::npos)
      ::unlinkat(::dirfd(dir), e->d_name, 0);
  }
  ::closedir(dir);
}

// Under the lock: replaces folder/name with `text` (without the folder's
// fsync, which the caller does once).
OSStatus replaceFile(const std::string& folder, const std::string& name, std::string_view text) {
  // Together with the process id this keeps the temporary names of threads and processes apart.
  static std::atomic<unsigned> counter{0};
  const std::string temporary = folder + "/" + std::string(kTemporaryPrefix) + name + std::string(kTemporaryMark) +
                                std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  const std::string file = folder + "/" + name;
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return statusOfErrno(errno);
  // The order matters: the data is synced before the rename, so the final name refers to either
  // the old or the complete new text. release() hands the descriptor over, so that close can be
  // checked and is not done twice.
  if (!writeAll(fd.get(), text) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0 ||
      ::rename(temporary.c_str(), file.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int e = errno;
    ::unlink(temporary.c_str());
    NSLog(CFSTR("login items: cannot write %s: %s"), file.c_str(), std::strerror(e));
    return statusOfErrno(e);
  }
  return noErr;
}

// Entry names on disk are built from this value, so it must be the same in every run and build,
// which std::hash does not promise. The product wraps at 64 bits by design.
std::uint64_t hashOf(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// vostrel-<name in letters and digits>-<hash of the path>.desktop, with -2,
// -3, ... after the hash while that name is taken.
// A name is free unless `taken`, or on disk and not among the `freed`.
std::string entryNameFor(const std::string& folder, const std::string& path, const std::set<std::string>& taken,
                         const std::set<std::string>& freed) {
  // Runs of other characters become one dash, and none is left at either end: "My App (2)" gives
  // "My-App-2". The hash, not this part, tells apart paths with equal names.
  std::string slug;
  for (unsigned char c : displayNameOf(path)) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (plain) slug += static_cast<char>(c);
    else if (!slug.empty() && slug.back() != '-') slug += '-';
    if (slug.size() >= 40) break;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.empty()) slug = "item";
  // Sixteen hex digits and the terminating zero.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(hashOf(path)));
  const std::string stem = std::string(kOurPrefix) + slug + "-" + hash;
  std::string name = stem + std::string(kSuffix);
  // A name in `freed` may be used again although its file is still there: transact replaces that
  // file and then leaves it out of the removals.
  auto isTaken = [&](const std::string& n) {
    return taken.count(n) || (!freed.count(n) && ::access((folder + "/" + n).c_str(), F_OK) == 0);
  };
  for (int n = 2; isTaken(name); ++n)
    name = stem + "-" + std::to_string(n) + std::string(kSuffix);
  return name;
}

// The text is made anew from the item. It is nullopt when no start command can be made for the
// path, which transact turns into paramErr.
std::optional<std::string> entryText(const Item& item, long long order) {
  const auto start = startCommandFor(item.path);
  if (!start) return std::nullopt;
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + escapeValue(start->name) + "\n";
  // The command already has its own quoting; this adds the escapes of the file format, which the
  // parser removes again before splitExec sees it.
  text += "Exec=" + escapeValue(start->exec) + "\n";
  text += std::string(kPathKey) + "=" + escapeValue(item.path) + "\n";
  text += std::string(kHiddenKey) + "=" + (item.hidden ? "true" : "false") + "\n";
  text += std::string(kOrderKey) + "=" + std::to_string(order) + "\n";
  return text;
}

}  // namespace

// The system folders are not listed as login items; they only tell transact whether a removed
// entry hides one of theirs.
Store Store::forUser() {
  auto config = files::xdgConfig();
  std::vector<std::string> system;
  for (const auto& dir : config.dirs) system.push_back(dir + "/autostart");
  return Store(std::move(config.home), std::move(system));
}

Store::Store(std::string configHome, std::vector<std::string> systemFolders)
    : systemFolders_(std::move(systemFolders)), cache_(std::make_shared<EntryCache>()) {
  while (configHome.size() > 1 && configHome.back() == '/') configHome.pop_back();
  // Without a configuration folder `folder_` stays empty, and reading and changing both answer
  // ioErr.
  if (configHome.empty()) return;
  folder_ = configHome + "/autostart";
  lockFolder_ = configHome + "/vostrel";
  oldFile_ = lockFolder_ + "/login-items";
}

namespace {

// Under the lock: moves the old file's items into `items` (after those
// there, skipping paths already listed) and the file out of the way. A
// damaged file is kept aside and reported.
OSStatus takeOldList(const std::string& oldFile, std::vector<Item>& items, bool& taken, Damage* damage) {
  taken = false;
  std::string text, why;
  struct stat st;
  if (::stat(oldFile.c_str(), &st) != 0) return errno == ENOENT ? noErr : statusOfErrno(errno);
  // Checked before reading, so that a file that is too large is set aside as damaged, while one
  // that cannot be read gives ioErr and stays where it is.
  const bool tooLarge = S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > kOldFileLimit;
  if (!tooLarge && !files::readFile(oldFile.c_str(), text, st, kOldFileLimit)) return ioErr;
  const auto old = tooLarge ? std::nullopt : parseOldList(text, &why);
  if (tooLarge) why = "larger than 16 MiB";
  if (!old) {
    std::string aside = oldFile + ".damaged-" + utcStamp();
    // Two damaged files within one millisecond would share a stamp, and the rename would replace
    // the first.
    for (int n = 2; ::access(aside.c_str(), F_OK) == 0; ++n)
      aside = oldFile + ".damaged-" + utcStamp() + "-" + std::to_string(n);
    if (::rename(oldFile.c_str(), aside.c_str()) != 0) {
      NSLog(CFSTR("login items: %s is damaged (%s) and cannot be moved aside: %s"), oldFile.c_str(), why.c_str(),
            std::strerror(errno));
      // An empty name in the report tells the caller that no copy was set aside.
      aside.clear();
    } else {
      NSLog(CFSTR("login items: %s is damaged (%s); it is kept as %s, and its items are not moved to the "
                  "autostart folder"),
            oldFile.c_str(), why.c_str(), aside.c_str());
    }
    if (damage) *damage = Damage{why, aside};
    // Returned even after the file was set aside, so the caller hears of it once; the next
    // transaction finds no old file and goes on.
    return errAECorruptData;
  }
  // The old items go after ours and before the others, in their old order: ours A, B and other T
  // with old X, Y gives A, B, X, Y, T.
  std::size_t at = 0;
  while (at < items.size() && items[at].ours) ++at;
  for (const auto& o : *old) {
    if (!writablePath(o.path)) {
      NSLog(CFSTR("login items: the item %s of %s cannot start from an autostart entry (it is not absolute or "
                  "holds a control character); it stays in the kept file only"),
            o.path.c_str(), oldFile.c_str());
      continue;
    }
    // Items inserted a moment ago are searched too, so a path listed twice in the old file is
    // taken once.
    if (std::any_of(items.begin(), items.end(), [&](const Item& i) { return i.path == o.path; })) continue;
    // Has no entry name, which is how transact knows a new item that still needs a file.
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(at++), Item{o.path, o.hidden});
  }
  // Set even when no item was usable, so that the file is still moved out of the way.
  taken = true;
  return noErr;
}

}  // namespace

// Gives the caller a copy to change freely; on failure `items` is left empty, not half filled.
OSStatus Store::read(std::vector<Item>& items, Damage* damage) const {
  std::shared_ptr<const std::vector<Item>> shared;
  const OSStatus status = readShared(shared, damage);
  try {
    if (status == noErr) items = *shared;
    else items.clear();
  } catch (...) {
    items.clear();
    return memFullErr;
  }
  return status;
}

OSStatus Store::readShared(std::shared_ptr<const std::vector<Item>>& items, Damage* damage) const {
  items.reset();
  if (folder_.empty()) return ioErr;
  try {
    struct stat st;
    // Looked at without the lock. If another process moves the file in between, transact finds it
    // gone and changes nothing on its account.
    if (::stat(oldFile_.c_str(), &st) == 0) {
      // Moved by the writer's path, under the lock, once.
      const OSStatus status = transact([](std::vector<Item>&) { return noErr; }, damage);
      if (status) return status;
    }
    // While the leases hold this answers from memory, without reading the folder.
    if ((items = cache_->lastItems())) return noErr;
    auto listed = std::make_shared<std::vector<Item>>();
    if (OSStatus e = scan(folder_, *cache_, *listed, nullptr)) return e;
    items = std::move(listed);
    return noErr;
  } catch (...) {
    items.reset();
    return memFullErr;
  }
}

// Under one lock: scan, take over the old file, let `change` edit a copy of the list, then write
// the difference. An error from `change` ends it before any entry is written. The callback sees
// the old file's items as well.
OSStatus Store::transact(const std::function<OSStatus(std::vector<Item>&)>& change, Damage* damage) const {
  if (folder_.empty()) return ioErr;
  try {
    // Both folders are needed before the lock, whose file lives in the first of them.
    for (const std::string* folder : {&lockFolder_, &folder_}) {
      if (!makeFolders(*folder)) {
        const int e = errno;
        NSLog(CFSTR("login items: cannot make the folder %s: %s"), folder->c_str(), std::strerror(e));
        return statusOfErrno(e);
      }
    }
    vostrel::FileLock lock(lockFolder_ + "/login-items.lock");
    if (!lock.held()) {
      NSLog(CFSTR("login items: cannot lock %s: %s"), folder_.c_str(), std::strerror(lock.error()));
      return statusOfErrno(lock.error());
    }
    removeOrphans(folder_);
    std::map<std::string, long long> orders;
    std::vector<Item> before;
    if (OSStatus e = scan(folder_, *cache_, before, &orders)) return e;
    std::vector<Item> items = before;
    bool tookOld = false;
    if (OSStatus e = takeOldList(oldFile_, items, tookOld, damage)) return e;
    if (OSStatus e = change(items)) return e;

    // What the change left: every path once (the first), ours writable,
    // theirs as they were.
    std::map<std::string, const Item*> was;
    // Points into `before`, which therefore must not change from here on.
    for (const auto& i : before) was[i.entry] = &i;
    std::set<std::string> paths, kept;
    std::vector<Item> after;
    for (auto& item : items) {
      // The entry of a dropped duplicate does not get into `kept`, so its file is removed below.
      if (!paths.insert(item.path).second) continue;
      const auto old = item.entry.empty() ? was.end() : was.find(item.entry);
      // An entry name that is unknown or already used by an earlier item cannot be written to, so
      // the item is treated as a new one of ours.
      if (old == was.end() || kept.count(item.entry)) {
        item.entry.clear();
        item.ours = true;
      }
      if (item.ours && !writablePath(item.path)) return paramErr;
      if (!item.entry.empty()) {
        // Entries of other programs can be kept as they are or left out of the list, but not
        // edited.
        if (!old->second->ours && !(item.path == old->second->path && !item.hidden && !item.ours)) return paramErr;
        kept.insert(item.entry);
      }
      after.push_back(item);
    }

    // Ours keep their orders while those still rise along the list and
    // new items come only after them; otherwise they are numbered again.
    std::vector<std::pair<Item*, long long>> ours;  // the item and the order to write
    bool renumber = false, sawNew = false;
    long long last = LLONG_MIN;
    for (auto& item : after) {
      if (!item.ours) continue;
      if (!item.entry.empty()) {
        const long long order = orders[item.entry];
        // Orders 1, 5, 9 with a new item at the end stay and the new one gets 10; with the new
        // item in the middle all four become 1 to 4. Equal orders force new numbers too.
        if (sawNew || order <= last) renumber = true;
        last = order;
      } else {
        sawNew = true;
      }
      ours.emplace_back(&item, 0);
    }
    // Each new item raises the last order by one, so there must be room for that below the largest
    // value.
    if (last != LLONG_MIN && last > LLONG_MAX - static_cast<long long>(ours.size())) renumber = true;
    // LLONG_MIN means that no existing item of ours was met, and counting then starts at 1.
    long long next = last == LLONG_MIN ? 0 : last;
    if (renumber) {
      for (std::size_t i = 0; i < ours.size(); ++i) ours[i].second = static_cast<long long>(i + 1);
    } else {
      for (auto& [item, order] : ours) order = item->entry.empty() ? ++next : orders[item->entry];
    }

    std::set<std::string> removed;
    for (const auto& item : before)
      if (!kept.count(item.entry)) removed.insert(item.entry);
    // Grows with each name given out, so that two new items in one transaction do not get the same
    // file.
    std::set<std::string> taken(kept.begin(), kept.end());
    bool wrote = false;
    for (auto& [item, order] : ours) {
      const auto old = item->entry.empty() ? was.end() : was.find(item->entry);
      // An entry whose path, hidden flag and order are unchanged is not written again, which keeps
      // its file and anything else in it untouched.
      if (old != was.end() && old->second->path == item->path && old->second->hidden == item->hidden &&
          orders[item->entry] == order)
        continue;
      if (item->entry.empty()) item->entry = entryNameFor(folder_, item->path, taken, removed);
      taken.insert(item->entry);
      const auto text = entryText(*item, order);
      if (!text) return paramErr;
      if (OSStatus e = replaceFile(folder_, item->entry, *text)) return e;
      wrote = true;
    }
    // Removals come after the writes, so a failed write returns while the old entries are still
    // there.
    for (const auto& item : before) {
      // A removed name may have been given to a new item above; its file now holds that item and
      // must stay.
      if (!removed.count(item.entry) || taken.count(item.entry)) continue;
      // By the autostart rules a user's entry replaces a system entry of the same name. Deleting
      // it would bring the system one back, so it is kept with Hidden=true, which itemOfEntry no
      // longer lists.
      const bool shadows = std::any_of(systemFolders_.begin(), systemFolders_.end(), [&](const std::string& f) {
        return ::access((f + "/" + item.entry).c_str(), F_OK) == 0;
      });
      const std::string file = folder_ + "/" + item.entry;
      std::string text;
      struct stat st;
      if (shadows && files::readFile(file.c_str(), text, st, kEntryLimit)) {
        if (OSStatus e = replaceFile(folder_, item.entry, withKey(text, "Hidden", "true"))) return e;
      } else if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        const int e = errno;
        NSLog(CFSTR("login items: cannot remove %s: %s"), file.c_str(), std::strerror(e));
        return statusOfErrno(e);
      }
      wrote = true;
    }
    // One sync covers all the renames and removals, and none is done when nothing changed.
    if (wrote) syncFolder(folder_);
    // Moved only after the entries are written and synced. If the process dies before this, the
    // next transaction takes the file again and skips the paths already listed.
    if (tookOld) {
      const std::string moved = oldFile_ + ".moved-to-autostart";
      if (::rename(oldFile_.c_str(), moved.c_str()) == 0) {
        NSLog(CFSTR("login items: the items of %s are now in %s; the file is kept as %s"), oldFile_.c_str(),
              folder_.c_str(), moved.c_str());
        syncFolder(lockFolder_);
      }
    }
    return noErr;
  } catch (...) {
    return memFullErr;
  }
}

}  // namespace vostrel::loginitems
