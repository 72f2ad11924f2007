// The platform's one folder watcher on folder trees the test builds: leases
// on a file's bytes and a folder's names end with the change they depend
// on and only then, a path that does not exist yet is watched through its
// nearest folder, only the folder at a path's end asks for attribute
// changes and a lease on names alone asks for none, a lost event queue
// ends every lease, installed calls that fail leave leases empty; the
// process registry's wait for a folder's names, woken by a new name, held
// to its limit, and looking again soon without inotify; the bounds on what
// a watch keeps, past which what no lease holds is given up and a lease
// without room is empty; and the one file reader, which refuses at once
// what is not a regular file, even when it takes the file's place as it
// opens.
//
// Tests internal pieces: the folder watch (files/FolderWatch.h) and file
// states and reads (files/FileStamp.h).
#include <files/FileStamp.h>
#include <files/FolderWatch.h>

#include <vostrel-fixtures/Files.h>
#include <vostrel-testing/Isolated.h>

#include "KernelWatches.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vostrel::files::FolderNamesWait;
using vostrel::files::FolderWatch;
using vostrel::files::Lease;
using vostrel::files::ScopedWatchCalls;
using vostrel::files::WatchCalls;
using vostrel::testing::writeFile;

namespace {

class Watch : public ::testing::Test {
 protected:
  vostrel::testing::TempDir dir;
  const fs::path root = dir.path();
};

// inotify that cannot be had, as in a sandbox without it.
struct NoInotify : WatchCalls {
  int init() override {
    errno = EMFILE;
    return -1;
  }
};

// The kernel's calls, whose next look at the queue finds it overflowed.
struct Overflowing : WatchCalls {
  std::atomic<bool> lose{false};
  int pending(int fd, int* bytes) override {
    if (lose.load()) {
      *bytes = static_cast<int>(sizeof(struct inotify_event));
      return 0;
    }
    return WatchCalls::pending(fd, bytes);
  }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    if (!lose.exchange(false)) return WatchCalls::read(fd, buffer, size);
    struct inotify_event overflow {};
    overflow.wd = -1;
    overflow.mask = IN_Q_OVERFLOW;
    std::memcpy(buffer, &overflow, sizeof overflow);
    return static_cast<ssize_t>(sizeof overflow);
  }
};

}  // namespace

TEST_F(Watch, ContentsLeaseEndsWhenTheFileIsWritten) {
  writeFile(root / "a/b/file", "one");
  writeFile(root / "a/b/other", "one");
  FolderWatch watch;
  const Lease lease = watch.lease((root / "a/b/file").string(), FolderWatch::Use::Contents);
  ASSERT_TRUE(lease.watched());
  watch.drain();
  EXPECT_TRUE(lease.holds());
  writeFile(root / "a/b/other", "two");
  watch.drain();
  EXPECT_TRUE(lease.holds()) << "another file of the folder";
  writeFile(root / "a/b/file", "two");
  watch.drain();
  EXPECT_FALSE(lease.holds());
}

TEST_F(Watch, ListingLeaseEndsWhenANameComesOrGoes) {
  writeFile(root / "folder/kept", "one");
  FolderWatch watch;
  const Lease names = watch.lease((root / "folder").string(), FolderWatch::Use::Listing);
  ASSERT_TRUE(names.watched());
  writeFile(root / "folder/kept", "two");
  watch.drain();
  EXPECT_TRUE(names.holds()) << "a file written: the names are the same";
  writeFile(root / "folder/new", "");
  watch.drain();
  EXPECT_FALSE(names.holds());

  const Lease again = watch.lease((root / "folder").string(), FolderWatch::Use::Listing);
  fs::remove(root / "folder/new");
  watch.drain();
  EXPECT_FALSE(again.holds());
}

TEST_F(Watch, AFolderRenamedAboveEndsTheLease) {
  writeFile(root / "up/down/file", "one");
  FolderWatch watch;
  const Lease lease = watch.lease((root / "up/down/file").string(), FolderWatch::Use::Contents);
  ASSERT_TRUE(lease.watched());
  fs::rename(root / "up", root / "moved");
  watch.drain();
  EXPECT_FALSE(lease.holds());
}

// Asking a folder on the way for its entries' attributes would make the
// kernel walk every entry it has cached of it ("/", /tmp) when the watch is
// added: only the folder at the end asks, and a chmod there is still seen.
TEST_F(Watch, OnlyTheFolderAtAPathsEndReportsAttributes) {
  writeFile(root / "a/b/file", "one");
  FolderWatch watch;
  const Lease names = watch.lease((root / "a/b").string(), FolderWatch::Use::Listing);
  ASSERT_TRUE(names.watched());
  EXPECT_EQ(vostrel::testing::kernelWatchMask((root / "a").string()) & IN_ATTRIB, 0u);
  EXPECT_EQ(vostrel::testing::kernelWatchMask("/") & IN_ATTRIB, 0u);
  EXPECT_NE(vostrel::testing::kernelWatchMask((root / "a/b").string()) & IN_ATTRIB, 0u);
  fs::permissions(root / "a/b", fs::perms::owner_all);
  watch.drain();
  EXPECT_FALSE(names.holds()) << "the listed folder's permissions changed";

  const Lease bytes = watch.lease((root / "a/b/file").string(), FolderWatch::Use::Contents);
  ASSERT_TRUE(bytes.watched());
  fs::permissions(root / "a/b/file", fs::perms::owner_read);
  watch.drain();
  EXPECT_FALSE(bytes.holds()) << "the file's permissions changed";
}

// A Names lease, on the names of a folder of thousands (/usr/bin) or on a
// program in it, asks no watch for attributes or writes, so adding it
// costs the kernel no walk of the folder's entries; a chmod or a write is
// then not seen, a name that comes or goes is.
TEST_F(Watch, NamesLeaseAsksForNoAttributesAndEndsWithAName) {
  writeFile(root / "bin/tool", "one");
  FolderWatch watch;
  const Lease folder = watch.lease((root / "bin").string(), FolderWatch::Use::Names);
  const Lease tool = watch.lease((root / "bin/tool").string(), FolderWatch::Use::Names);
  ASSERT_TRUE(folder.watched());
  ASSERT_TRUE(tool.watched());
  EXPECT_EQ(vostrel::testing::kernelWatchMask((root / "bin").string()) & (IN_ATTRIB | IN_MODIFY), 0u);
  fs::permissions(root / "bin/tool", fs::perms::owner_all);
  writeFile(root / "bin/tool", "two");
  watch.drain();
  EXPECT_TRUE(folder.holds());
  EXPECT_TRUE(tool.holds());
  writeFile(root / "bin/other", "");
  watch.drain();
  EXPECT_FALSE(folder.holds()) << "a name added";
  EXPECT_TRUE(tool.holds()) << "another name";
  fs::remove(root / "bin/tool");
  watch.drain();
  EXPECT_FALSE(tool.holds()) << "the file removed";
}

TEST_F(Watch, AMissingPathIsWatchedThroughItsNearestFolder) {
  FolderWatch watch;
  const Lease lease = watch.lease((root / "not/yet/there").string(), FolderWatch::Use::Listing);
  ASSERT_TRUE(lease.watched());
  watch.drain();
  EXPECT_TRUE(lease.holds());
  fs::create_directories(root / "not");
  watch.drain();
  EXPECT_FALSE(lease.holds());
}

TEST_F(Watch, JoinedLeasesHoldWhileEveryPartHolds) {
  writeFile(root / "x/one", "1");
  writeFile(root / "y/two", "2");
  FolderWatch watch;
  Lease both = watch.lease((root / "x/one").string(), FolderWatch::Use::Contents);
  both.join(watch.lease((root / "y/two").string(), FolderWatch::Use::Contents));
  watch.drain();
  EXPECT_TRUE(both.holds());
  writeFile(root / "y/two", "22");
  watch.drain();
  EXPECT_FALSE(both.holds());
}

TEST_F(Watch, LostEventsEndEveryLeaseAndResetDoesToo) {
  writeFile(root / "f", "1");
  const auto calls = std::make_shared<Overflowing>();
  const ScopedWatchCalls installed(calls);
  FolderWatch watch;
  const Lease lease = watch.lease((root / "f").string(), FolderWatch::Use::Contents);
  ASSERT_TRUE(lease.watched());
  calls->lose.store(true);
  watch.drain();
  EXPECT_FALSE(lease.holds());

  const Lease next = watch.lease((root / "f").string(), FolderWatch::Use::Contents);
  ASSERT_TRUE(next.watched());
  watch.reset();
  EXPECT_FALSE(next.holds());
  EXPECT_TRUE(watch.lease((root / "f").string(), FolderWatch::Use::Contents).holds()) << "watched anew";
}

TEST_F(Watch, InstalledCallsThatFailLeaveLeasesEmpty) {
  writeFile(root / "f", "1");
  {
    const ScopedWatchCalls installed(std::make_shared<NoInotify>());
    FolderWatch watch;
    EXPECT_FALSE(watch.lease((root / "f").string(), FolderWatch::Use::Contents).watched());
  }
  FolderWatch watch;
  EXPECT_TRUE(watch.lease((root / "f").string(), FolderWatch::Use::Contents).watched())
      << "the kernel's calls are back once the scope ends";
  EXPECT_FALSE(watch.lease("relative/path", FolderWatch::Use::Contents).watched());
}

using vostrel::testing::kernelWatches;

TEST_F(Watch, WhatNoLeaseHoldsIsGivenUpPastTheLimits) {
  const FolderWatch::Limits limits{16, 64};
  FolderWatch watch(limits);
  auto file = [&](int k) { return root / std::to_string(k) / "f"; };
  for (int k = 0; k < 100; ++k) writeFile(file(k), "x");
  // One at a time: each lease watched, what the last ones needed given up.
  for (int k = 0; k < 100; ++k) {
    EXPECT_TRUE(watch.lease(file(k).string(), FolderWatch::Use::Contents).holds()) << k;
    EXPECT_LE(kernelWatches(), limits.watches) << k;
    EXPECT_LE(watch.kept().names, limits.names) << k;
  }
  // All held at once: what finds no room is empty, and the rest still end.
  std::vector<Lease> held;
  for (int k = 0; k < 100; ++k) held.push_back(watch.lease(file(k).string(), FolderWatch::Use::Contents));
  EXPECT_LE(kernelWatches(), limits.watches);
  const auto watched = std::count_if(held.begin(), held.end(), [](const Lease& l) { return l.watched(); });
  EXPECT_GT(watched, 0);
  EXPECT_LT(watched, 100);
  for (int k = 0; k < 100; ++k) {
    if (!held[k].watched()) continue;
    writeFile(file(k), "y");
    watch.drain();
    EXPECT_FALSE(held[k].holds()) << k;
  }
}

TEST_F(Watch, NamesWaitWakesForANewName) {
  fs::create_directories(root / "runtime");
  FolderNamesWait wait((root / "runtime").string());
  std::thread maker([&] {
    std::this_thread::sleep_for(50ms);
    writeFile(root / "runtime/1-2.entry", "");
  });
  const auto start = std::chrono::steady_clock::now();
  wait.wait(10s);
  const auto waited = std::chrono::steady_clock::now() - start;
  maker.join();
  EXPECT_LT(waited, 5s) << "woken by the new name, not by the limit";
  EXPECT_TRUE(fs::exists(root / "runtime/1-2.entry"));
}

TEST_F(Watch, NamesWaitSeesAChangeMadeBeforeItWaits) {
  fs::create_directories(root / "runtime");
  FolderNamesWait wait((root / "runtime").string());
  writeFile(root / "runtime/3-4.sock", "");
  const auto start = std::chrono::steady_clock::now();
  wait.wait(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(Watch, NamesWaitKeepsToItsLimit) {
  fs::create_directories(root / "runtime");
  FolderNamesWait wait((root / "runtime").string());
  writeFile(root / "elsewhere", "");
  const auto start = std::chrono::steady_clock::now();
  wait.wait(100ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 5s);
}

TEST_F(Watch, NamesWaitWithoutInotifyLooksAgainSoon) {
  fs::create_directories(root / "runtime");
  const ScopedWatchCalls installed(std::make_shared<NoInotify>());
  FolderNamesWait wait((root / "runtime").string());
  const auto start = std::chrono::steady_clock::now();
  wait.wait(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(FileStamp, ReadFileGivesTheStateOfWhatItRead) {
  vostrel::testing::TempDir folder;
  const fs::path dir = folder.path();
  writeFile(dir / "f", "twelve bytes");
  std::string bytes;
  struct stat st;
  ASSERT_TRUE(vostrel::files::readFile((dir / "f").c_str(), bytes, st, 64));
  EXPECT_EQ(bytes, "twelve bytes");
  EXPECT_EQ(st.st_size, 12);
  EXPECT_FALSE(vostrel::files::readFile((dir / "f").c_str(), bytes, st, 11)) << "over the limit";
  EXPECT_FALSE(vostrel::files::readFile(dir.c_str(), bytes, st, 64)) << "a folder";
  EXPECT_FALSE(vostrel::files::readFile((dir / "none").c_str(), bytes, st, 64));
  // A state read long after the change is settled and matches itself.
  struct timespec later = vostrel::files::coarseNow();
  later.tv_sec += 10;
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  const auto settled = vostrel::files::FileStamp::of(st, later);
  EXPECT_TRUE(settled.valid);
  EXPECT_TRUE(settled.matches(st));
  // A read that began as the file changed could miss a change in the same
  // tick of the clock.
  EXPECT_FALSE(vostrel::files::FileStamp::of(st, st.st_ctim).valid);
}

// The kernel's calls; the first open puts `replacement` in the file's place.
struct Swapping : vostrel::files::ReadCalls {
  std::string replacement;
  std::atomic<int> opens{0};
  int open(const char* path, int flags) override {
    if (opens++ == 0 && !replacement.empty()) ::rename(replacement.c_str(), path);
    return ReadCalls::open(path, flags);
  }
};

// One row in `dir`: what takes the place of the file, before the open or
// as it opens, is refused, and only a regular file is ever opened.
void readWhatIsNotARegularFile(const std::string& kind, const fs::path& dir) {
  const bool swapped = kind.ends_with("-swapped-in");
  const fs::path file = dir / "Info.plist", other = dir / "other";
  if (swapped) writeFile(file, "a regular file until it opens");
  const fs::path made = swapped ? other : file;
  if (kind.starts_with("fifo")) {
    ASSERT_EQ(::mkfifo(made.c_str(), 0600), 0);
  } else {
    fs::create_symlink("/dev/null", made);
  }
  auto calls = std::make_shared<Swapping>();
  if (swapped) calls->replacement = other;
  {
    const vostrel::files::ScopedReadCalls installed(calls);
    std::string bytes;
    struct stat st;
    EXPECT_FALSE(vostrel::files::readFile(file.c_str(), bytes, st, 64)) << kind;
  }
  EXPECT_EQ(calls->opens.load(), swapped ? 1 : 0) << kind << ": only a regular file is opened";
}

// What a reader may find where it expects a file: a FIFO (whose blocking
// open waits for a writer for ever, so each row runs in a process of its
// own under a watchdog, in a folder this process removes) and a device,
// which is never opened when stat already shows it. The core build runs
// under an emulator that cannot start this program again: there the rows
// run in this process, under the test's time-out.
TEST(ReadFile, WhatIsNotARegularFileIsRefusedAtOnce) {
  for (const char* row : {"fifo", "device", "fifo-swapped-in", "device-swapped-in"}) {
    char pattern[] = "/tmp/vostrel-read-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
#if VOSTREL_CORE_ONLY
    readWhatIsNotARegularFile(row, pattern);
#else
    const auto run = vostrel::testing::runIsolated(
        "ReadFileRow.One", {{"VOSTREL_READ_FILE_ROW", row}, {"VOSTREL_READ_FILE_DIR", pattern}},
        {std::size_t{256} << 20, std::chrono::seconds(30)});
    EXPECT_TRUE(run.passed()) << row << ": " << run.describe();
#endif
    fs::remove_all(pattern);
  }
}

TEST(ReadFileRow, One) {
  const char* row = std::getenv("VOSTREL_READ_FILE_ROW");
  if (!row) GTEST_SKIP() << "run by ReadFile.WhatIsNotARegularFileIsRefusedAtOnce";
  readWhatIsNotARegularFile(row, std::getenv("VOSTREL_READ_FILE_DIR"));
}
