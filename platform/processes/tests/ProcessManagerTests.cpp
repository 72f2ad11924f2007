// The Process Manager over the registry: which processes GetNextProcess
// lists and in what order, what GetProcessInformation fills in a cleared
// record, that a dead pid or a pid the kernel handed out again is not taken
// for the registered process, a process quitting between the two calls,
// every change to the runtime folder seen by the next call (the registry
// keeps what it read of the folder), and the runtime folder's checks
// (privacy, owner, the socket path's length).
//
// Tests an internal piece: the registry's entries and files (../Registry.h).
#include "../Registry.h"

#include <vostrel-fixtures/LoginItems.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace vostrel::testing {
namespace {

constexpr OSType kPeerA = FOUR_CHAR_CODE("tstA");
constexpr OSType kPeerB = FOUR_CHAR_CODE("tstB");

bool operator==(const ProcessSerialNumber& a, const ProcessSerialNumber& b) {
  return a.highLongOfPSN == b.highLongOfPSN && a.lowLongOfPSN == b.lowLongOfPSN;
}

std::string describe(const ProcessSerialNumber& p) {
  return "{" + std::to_string(p.highLongOfPSN) + ", " + std::to_string(p.lowLongOfPSN) + "}";
}

std::vector<ProcessSerialNumber> listAll() {
  std::vector<ProcessSerialNumber> out;
  ProcessSerialNumber psn{0, kNoProcess};
  while (GetNextProcess(&psn) == noErr) out.push_back(psn);
  return out;
}

// Log lines written during the scope.
class LogCapture {
 public:
  LogCapture() {
    previous_ = setLogSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { setLogSink(previous_); }
  std::string all() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  LogSink previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(ProcessManager, ListsTheLiveRegisteredProcessesInSerialNumberOrder) {
  Sandbox sandbox;
  PeerProcess a(sandbox, PeerScript(kPeerA), "a");
  PeerProcess b(sandbox, PeerScript(kPeerB), "b");
  std::unique_ptr<proc::Registration> self;
  ASSERT_EQ(proc::registerProcess(FOUR_CHAR_CODE("tstS"), &self), noErr);

  std::vector<ProcessSerialNumber> expected{a.entry().psn, b.entry().psn, self->entry().psn};
  std::sort(expected.begin(), expected.end(), [](auto& x, auto& y) {
    return x.highLongOfPSN != y.highLongOfPSN ? x.highLongOfPSN < y.highLongOfPSN : x.lowLongOfPSN < y.lowLongOfPSN;
  });
  const auto listed = listAll();
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < listed.size(); ++i)
    EXPECT_TRUE(listed[i] == expected[i]) << i << ": " << describe(listed[i]) << " vs " << describe(expected[i]);

  // The serial number is the pid with the start time.
  EXPECT_EQ(a.entry().psn.highLongOfPSN, static_cast<UInt32>(a.pid()));
  ProcessSerialNumber current{};
  ASSERT_EQ(GetCurrentProcess(&current), noErr);
  EXPECT_TRUE(current == self->entry().psn);

  // A cleared record: length 0 and null pointers, as the login item module
  // passes it. Only the signature and the numbers are filled.
  for (const auto* peer : {&a, &b}) {
    ProcessInfoRec info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(GetProcessInformation(&peer->entry().psn, &info), noErr);
    EXPECT_EQ(info.processSignature, peer->entry().signature);
    EXPECT_EQ(info.processType, FOUR_CHAR_CODE("APPL"));
    EXPECT_TRUE(info.processNumber == peer->entry().psn);
    EXPECT_EQ(info.processName, nullptr);
    EXPECT_EQ(info.processAppRef, nullptr);
  }

  // With a name buffer and a reference to fill.
  Str255 name{};
  FSRef ref;
  ProcessInfoRec info;
  std::memset(&info, 0, sizeof info);
  info.processInfoLength = sizeof info;
  info.processName = name;
  info.processAppRef = &ref;
  ASSERT_EQ(GetProcessInformation(&a.entry().psn, &info), noErr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "vostrel-scripted-peer");
  UInt8 path[4096];
  ASSERT_EQ(FSRefMakePath(&ref, path, sizeof path), noErr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(path)), std::filesystem::canonical(scriptedPeerProgram()).string());

  ProcessSerialNumber end = listed.back();
  EXPECT_EQ(GetNextProcess(&end), procNotFound);
  EXPECT_EQ(GetNextProcess(nullptr), paramErr);
}

TEST(ProcessManager, ADeadPidOrAPidHandedOutAgainIsNotTheRegisteredProcess) {
  Sandbox sandbox;
  const std::string folder = proc::runtimeFolder();
  ASSERT_FALSE(folder.empty());

  // An entry of a process that has quit.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  proc::ProcessEntry dead;
  dead.pid = child;
  dead.startTime = 12345;
  dead.psn = proc::detail::serialNumberOf(dead.pid, dead.startTime);
  dead.signature = kPeerA;
  dead.socketPath = folder + "/" + proc::detail::stemOf(dead.psn) + ".sock";
  ASSERT_TRUE(proc::detail::writeEntry(folder, dead));

  // An entry with this process's pid but another start time: the pid of a
  // process that quit, now this one's.
  proc::ProcessEntry reused;
  reused.pid = ::getpid();
  reused.startTime = *proc::detail::startTimeOf(::getpid()) + 1;
  reused.psn = proc::detail::serialNumberOf(reused.pid, reused.startTime);
  reused.signature = kPeerB;
  reused.socketPath = folder + "/" + proc::detail::stemOf(reused.psn) + ".sock";
  ASSERT_TRUE(proc::detail::writeEntry(folder, reused));

  PeerProcess live(sandbox, PeerScript(kPeerA), "live");

  const auto listed = listAll();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0] == live.entry().psn);
  for (const auto& psn : {dead.psn, reused.psn}) {
    ProcessInfoRec info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(GetProcessInformation(&psn, &info), procNotFound) << describe(psn);
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + proc::detail::stemOf(psn) + ".entry"))
        << "stale entries are removed when found";
  }
}

TEST(ProcessManager, AProcessThatQuitsBetweenTheTwoCallsIsNotFound) {
  // Really quitting, and looking gone through the seam the login item
  // module's tests use (the process itself still runs).
  for (const bool reallyQuits : {true, false}) {
    SCOPED_TRACE(reallyQuits ? "killed" : "seam");
    Sandbox sandbox;
    PeerProcess peer(sandbox, PeerScript(kPeerA), "peer");
    auto vanishing = std::make_shared<VanishingProcess>(peer.pid(), 1);
    proc::ScopedSystemCalls seam(reallyQuits ? nullptr : vanishing);
    ProcessSerialNumber psn{0, kNoProcess};
    ASSERT_EQ(GetNextProcess(&psn), noErr);
    ASSERT_TRUE(psn == peer.entry().psn);
    if (reallyQuits) peer.kill(SIGKILL);
    ProcessInfoRec info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(GetProcessInformation(&psn, &info), procNotFound);
    // The search goes on past it (to the end here).
    EXPECT_EQ(GetNextProcess(&psn), procNotFound);
    if (!reallyQuits) {
      EXPECT_GT(vanishing->looksAfterVanishing(), 0);
    }
  }
}

TEST(ProcessManager, EveryChangeToTheRuntimeFolderIsSeenByTheNextCall) {
  // Each case first has the registry read (and keep) the folder and the
  // peer's entry, then changes them as another process would, then looks.
  struct Looked {
    OSErr next;          // GetNextProcess from the start
    OSErr information;   // GetProcessInformation of the peer
    OSType signature;    // when found
    std::size_t listed;  // processes GetNextProcess lists
  };
  using Held = std::unique_ptr<proc::Registration>;  // what a case registers itself
  struct Case {
    const char* what;
    std::function<void(const std::string& folder, const proc::ProcessEntry& peer, Held& held)> change;
    Looked expected;
  };
  auto rewriteInPlace = [](const std::string& folder, const proc::ProcessEntry& peer, const std::string& text) {
    std::ofstream out(folder + "/" + proc::detail::stemOf(peer.psn) + ".entry", std::ios::trunc);
    out << text;
  };
  const std::vector<Case> cases = {
      {"the entry written again in place under another signature",
       [&](const std::string& folder, const proc::ProcessEntry& peer, Held&) {
         // The bytes of a whole entry, written over the one in place.
         proc::ProcessEntry changed = peer;
         changed.signature = kPeerB;
         const std::string scratch = folder + ".scratch";
         ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
         ASSERT_TRUE(proc::detail::writeEntry(scratch, changed));
         std::ifstream in(scratch + "/" + proc::detail::stemOf(peer.psn) + ".entry");
         rewriteInPlace(folder, peer, std::string(std::istreambuf_iterator<char>(in), {}));
         std::filesystem::remove_all(scratch);
       },
       {noErr, noErr, kPeerB, 1}},
      {"the entry written again in place as something that does not parse",
       [&](const std::string& folder, const proc::ProcessEntry& peer, Held&) { rewriteInPlace(folder, peer, "junk\n"); },
       {noErr, procNotFound, 0, 1}},
      {"the entry replaced by a FIFO, which nobody writes",
       [](const std::string& folder, const proc::ProcessEntry& peer, Held&) {
         const std::string path = folder + "/" + proc::detail::stemOf(peer.psn) + ".entry";
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       {noErr, procNotFound, 0, 1}},
      {"another process registering",
       [](const std::string&, const proc::ProcessEntry&, Held& held) {
         ASSERT_EQ(proc::registerProcess(FOUR_CHAR_CODE("tstS"), &held), noErr);
       },
       {noErr, noErr, kPeerA, 2}},
      {"the entry removed",
       [](const std::string& folder, const proc::ProcessEntry& peer, Held&) {
         ASSERT_EQ(::unlink((folder + "/" + proc::detail::stemOf(peer.psn) + ".entry").c_str()), 0);
       },
       {procNotFound, procNotFound, 0, 0}},
      {"the folder opened to others",
       [](const std::string& folder, const proc::ProcessEntry&, Held&) { ASSERT_EQ(::chmod(folder.c_str(), 0755), 0); },
       {permErr, permErr, 0, 0}},
      {"the folder replaced by an empty one",
       [](const std::string& folder, const proc::ProcessEntry&, Held&) {
         std::filesystem::rename(folder, folder + ".old");
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
       },
       {procNotFound, procNotFound, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    const std::string folder = proc::runtimeFolder();
    ASSERT_FALSE(folder.empty());
    PeerProcess peer(sandbox, PeerScript(kPeerA), "peer");
    for (int warm = 0; warm < 2; ++warm) {
      ASSERT_EQ(listAll().size(), 1u);
      ProcessInfoRec info;
      std::memset(&info, 0, sizeof info);
      ASSERT_EQ(GetProcessInformation(&peer.entry().psn, &info), noErr);
      ASSERT_EQ(info.processSignature, kPeerA);
    }

    Held held;
    LogCapture log;  // the folder opened to others is told of at every call
    c.change(folder, peer.entry(), held);

    ProcessSerialNumber psn{0, kNoProcess};
    EXPECT_EQ(GetNextProcess(&psn), c.expected.next);
    ProcessInfoRec info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(GetProcessInformation(&peer.entry().psn, &info), c.expected.information);
    if (c.expected.information == noErr) {
      EXPECT_EQ(info.processSignature, c.expected.signature);
    }
    EXPECT_EQ(listAll().size(), c.expected.listed);
    ::chmod(folder.c_str(), 0700);
    std::filesystem::remove_all(folder + ".old");
  }
}

TEST(ProcessManager, RefusesARuntimeFolderThatIsNotPrivate) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> make;  // makes the folder in its unfit form
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"open to others",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0755);
       },
       "is not private (mode 0755, not 0700)"},
      {"a symbolic link",
       [](const std::string& f) {
         ::mkdir((f + ".real").c_str(), 0700);
         std::filesystem::create_directory_symlink(f + ".real", f);
       },
       "is not a folder"},
      {"another user's",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       "belongs to uid 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string_view(c.what) == "another user's" && ::geteuid() != 0) continue;  // needs root to chown
    Sandbox sandbox;
    const std::string folder = sandbox.runtimeFolder();
    std::filesystem::remove_all(folder);
    c.make(folder);
    LogCapture log;
    ProcessSerialNumber psn{0, kNoProcess};
    EXPECT_EQ(GetNextProcess(&psn), permErr);
    std::unique_ptr<proc::Registration> registration;
    EXPECT_EQ(proc::registerProcess(kPeerA, &registration), permErr);
    EXPECT_EQ(registration, nullptr);
    EXPECT_NE(log.all().find(c.logged), std::string::npos) << log.all();
    EXPECT_NE(log.all().find(folder), std::string::npos) << log.all();
  }
}

TEST(ProcessManager, RefusesASocketPathLongerThanASocketAddressTakes) {
  Sandbox sandbox;
  std::string deep = sandbox.root() + "/";
  while (deep.size() < 110) deep += "d";
  std::filesystem::create_directories(deep);
  ::chmod(deep.c_str(), 0700);
  sandbox.setEnv("XDG_RUNTIME_DIR", deep);
  LogCapture log;
  std::unique_ptr<proc::Registration> registration;
  EXPECT_EQ(proc::registerProcess(kPeerA, &registration), bdNamErr);
  EXPECT_NE(log.all().find("longer than a Unix socket address takes"), std::string::npos) << log.all();
  // Nothing registered under a cut name.
  EXPECT_TRUE(listAll().empty());
  EXPECT_TRUE(std::filesystem::is_empty(deep + "/vostrel"));
}

}  // namespace
}  // namespace vostrel::testing
