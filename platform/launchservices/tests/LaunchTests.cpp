// LSFindApplicationForInfo and LSOpenApplication: finding a bundle by
// creator, identifier and name in folder order; one instance for callers
// that launch at once, whether threads of one process or separate processes
// (this test binary run again as the callers); the launched process
// detached (not our child, no zombie, its own session, /dev/null for its
// standard streams); and the statuses of launches that cannot work.
//
// Spawning is made to fail through the processes component's system call
// seam (processes/SystemCalls.h, an internal header).
#include <vostrel-fixtures/Bundles.h>
#include <vostrel-fixtures/Files.h>
#include <vostrel-fixtures/LoginItems.h>

#include <platform/LaunchServices.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace vostrel::testing {
namespace {

namespace fs = std::filesystem;

std::string pathOf(const FSRef& ref) {
  UInt8 path[4096];
  return FSRefMakePath(&ref, path, sizeof path) == noErr ? std::string(reinterpret_cast<char*>(path)) : "<none>";
}

void writeScript(const std::string& path, const std::string& text) {
  writeFile(path, text);
  ::chmod(path.c_str(), 0755);
}

OSStatus openApp(const FSRef& ref, ProcessSerialNumber* psn) {
  LSApplicationParameters params{0, kLSLaunchDefaults, &ref, nullptr, nullptr, nullptr, nullptr};
  return LSOpenApplication(&params, psn);
}

std::string key(const ProcessSerialNumber& p) {
  return std::to_string(p.highLongOfPSN) + "-" + std::to_string(p.lowLongOfPSN);
}

TEST(Launch, FindsApplicationsByCreatorIdentifierAndNameInFolderOrder) {
  Sandbox sandbox;
  const std::string first = sandbox.root() + "/First", second = sandbox.root() + "/Second";
  const std::string a = makeAppBundle(first, "Alpha", "tstA", "Alpha", "");
  const std::string b = makeAppBundle(second, "Beta", "tstA", "Beta", "");
  const std::string c = makeAppBundle(second, "Gamma", "tstC", "Gamma", "");
  sandbox.setEnv("VOSTREL_APPLICATION_DIRS", first + ":" + second);
  sandbox.useRealSystemEvents();

  struct Case {
    const char* what;
    OSType creator;
    const char* identifier;
    const char* name;
    OSStatus status;
    std::string found;
  };
  const std::vector<Case> cases = {
      {"creator: the first folder wins", FOUR_CHAR_CODE("tstA"), nullptr, nullptr, noErr, a},
      {"identifier, any case", 0, "ORG.vostrel.TEST.tstA", nullptr, noErr, a},
      {"name with .app", 0, nullptr, "Gamma.app", noErr, c},
      {"name without .app", 0, nullptr, "Beta", noErr, b},
      {"every criterion must match", FOUR_CHAR_CODE("tstA"), nullptr, "Beta", noErr, b},
      {"criteria that exclude each other", FOUR_CHAR_CODE("tstC"), nullptr, "Beta", kLSApplicationNotFoundErr, ""},
      {"unknown creator", FOUR_CHAR_CODE("none"), nullptr, nullptr, kLSApplicationNotFoundErr, ""},
      {"System Events in the CoreServices folder", FOUR_CHAR_CODE("sevs"), nullptr, nullptr, noErr,
       buildCoreServicesFolder() + "/System Events.app"},
      {"nothing asked", kLSUnknownCreator, nullptr, nullptr, paramErr, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ScopedAutoreleasePool pool;
    FSRef ref;
    std::memset(&ref, 0, sizeof ref);
    CFURLRef url = nullptr;
    const OSStatus status = LSFindApplicationForInfo(
        k.creator, k.identifier ? NSString::stringWithUTF8String(k.identifier) : nullptr,
        k.name ? NSString::stringWithUTF8String(k.name) : nullptr, &ref, &url);
    EXPECT_EQ(status, k.status);
    if (k.status != noErr) {
      EXPECT_EQ(url, nullptr);
      continue;
    }
    EXPECT_EQ(pathOf(ref), fs::canonical(k.found).string());
    ASSERT_NE(url, nullptr);
    EXPECT_TRUE(CFURLHasDirectoryPath(url));
    EXPECT_EQ(std::string(url->filePath()), fs::canonical(k.found).string());
    CFRelease(url);
  }
}

// Run as a caller by LaunchesOneInstanceForCallersAtOnce: opens the bundle
// named by VOSTREL_LAUNCH_CALLER and writes the status and serial number.
TEST(LaunchCaller, OpenAndReport) {
  const char* bundle = std::getenv("VOSTREL_LAUNCH_CALLER");
  if (!bundle) GTEST_SKIP() << "only run by another test";
  FSRef ref;
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(bundle), &ref, nullptr), noErr);
  ProcessSerialNumber psn{};
  const OSStatus status = openApp(ref, &psn);
  std::ofstream(std::getenv("VOSTREL_LAUNCH_REPORT")) << status << " " << key(psn) << "\n";
}

TEST(Launch, LaunchesOneInstanceForCallersAtOnce) {
  constexpr int kCallers = 8;
  for (const bool separateProcesses : {false, true}) {
    SCOPED_TRACE(separateProcesses ? "eight processes" : "eight threads");
    Sandbox sandbox;
    // Every caller finds no instance when it starts; only the lock held
    // from the look until the new process has registered keeps the others
    // from starting one of their own.
    const std::string bundle = makeAppBundle(sandbox.applications(), "Peer", "tstP", "peer", scriptedPeerProgram());
    sandbox.setEnv("VOSTREL_PEER_SCRIPT", PeerScript(FOUR_CHAR_CODE("tstP")).write(sandbox.root() + "/peer", ""));
    std::vector<std::string> results(kCallers);
    if (separateProcesses) {
      std::vector<pid_t> pids;
      for (int i = 0; i < kCallers; ++i) {
        const std::string report = sandbox.root() + "/report-" + std::to_string(i);
        sandbox.setEnv("VOSTREL_LAUNCH_CALLER", bundle);
        sandbox.setEnv("VOSTREL_LAUNCH_REPORT", report);
        pids.push_back(runThisBinaryAgain("LaunchCaller.OpenAndReport", report + ".log"));
      }
      for (int i = 0; i < kCallers; ++i) {
        int status = 0;
        ASSERT_EQ(::waitpid(pids[static_cast<std::size_t>(i)], &status, 0), pids[static_cast<std::size_t>(i)]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::ifstream in(sandbox.root() + "/report-" + std::to_string(i));
        std::getline(in, results[static_cast<std::size_t>(i)]);
      }
    } else {
      FSRef ref;
      ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(bundle.c_str()), &ref, nullptr), noErr);
      std::vector<std::thread> threads;
      for (int i = 0; i < kCallers; ++i) {
        threads.emplace_back([&, i] {
          ProcessSerialNumber psn{};
          const OSStatus status = openApp(ref, &psn);
          results[static_cast<std::size_t>(i)] = std::to_string(status) + " " + key(psn);
        });
      }
      for (auto& t : threads) t.join();
    }
    const auto running = sandbox.processes(FOUR_CHAR_CODE("tstP"));
    ASSERT_EQ(running.size(), 1u) << "launched more than once";
    for (const auto& r : results) EXPECT_EQ(r, "0 " + key(running[0].psn));
  }
}

TEST(Launch, TheLaunchedProcessIsDetached) {
  Sandbox sandbox;
  const std::string bundle = makeAppBundle(sandbox.applications(), "Peer", "tstP", "peer", scriptedPeerProgram());
  sandbox.setEnv("VOSTREL_PEER_SCRIPT", PeerScript(FOUR_CHAR_CODE("tstP")).write(sandbox.root() + "/peer", ""));
  FSRef ref;
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(bundle.c_str()), &ref, nullptr), noErr);
  // A descriptor of ours that is not close-on-exec, as a JVM has many.
  const std::string marker = sandbox.root() + "/marker";
  const int inherited = ::open(marker.c_str(), O_RDONLY | O_CREAT, 0600);
  ASSERT_GE(inherited, 0);
  ProcessSerialNumber psn{};
  ASSERT_EQ(openApp(ref, &psn), noErr);
  ::close(inherited);
  const pid_t pid = static_cast<pid_t>(psn.highLongOfPSN);

  // Not our child: nothing of ours is left to reap, now or after it quits.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const pid_t parent = std::atoi(text.substr(text.rfind(')') + 4).c_str());
  EXPECT_NE(parent, ::getpid());
  EXPECT_NE(::getsid(pid), ::getsid(0));
  for (int fd = 0; fd <= 2; ++fd)
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    EXPECT_NE(fs::read_symlink(e.path()), marker) << "a descriptor of the launcher was inherited";
  // The registry knows it by its bundle.
  const auto running = sandbox.processes(FOUR_CHAR_CODE("tstP"));
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].bundlePath, fs::canonical(bundle).string());

  ASSERT_TRUE(sandbox.stop(FOUR_CHAR_CODE("tstP")));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// Spawning that fails as a missing program fails.
class NoSpawn : public proc::SystemCalls {
 public:
  pid_t spawnDetached(const char*, char* const[], char* const[]) override {
    errno = ENOENT;
    return -1;
  }
};

TEST(Launch, LaunchesThatCannotWorkSayWhy) {
  Sandbox sandbox;
  const std::string apps = sandbox.applications();
  const std::string scripts = sandbox.root() + "/scripts";
  writeScript(scripts + "/quits", "#!/bin/sh\nexit 3\n");
  writeScript(scripts + "/never", "#!/bin/sh\necho $$ > '" + sandbox.root() + "/never.pid'\nexec sleep 60\n");
  const std::string missing = makeAppBundle(apps, "Missing", "tst1", "nothing-here", "");
  const std::string quits = makeAppBundle(apps, "Quits", "tst2", "quits", scripts + "/quits");
  const std::string never = makeAppBundle(apps, "Never", "tst3", "never", scripts + "/never");
  const std::string peer = makeAppBundle(apps, "Peer", "tstP", "peer", scriptedPeerProgram());
  fs::create_directories(apps + "/Plain");
  sandbox.setEnv("VOSTREL_PEER_SCRIPT", PeerScript(FOUR_CHAR_CODE("tstP")).write(sandbox.root() + "/peer", ""));

  auto refOf = [](const std::string& path) {
    FSRef ref;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr) << path;
    return ref;
  };
  struct Case {
    const char* what;
    std::string bundle;
    OSStatus expected;
  };
  const std::vector<Case> cases = {
      {"no executable", missing, kLSNoExecutableErr},
      {"not an application", apps + "/Plain", kLSNotAnApplicationErr},
      {"quits before registering", quits, kLSUnknownErr},
      {"never registers", never, kLSLaunchInProgressErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FSRef ref = refOf(c.bundle);
    ProcessSerialNumber psn{};
    EXPECT_EQ(openApp(ref, &psn), c.expected);
  }
  std::ifstream pidFile(sandbox.root() + "/never.pid");
  pid_t neverPid = 0;
  if (pidFile >> neverPid) ::kill(neverPid, SIGKILL);

  const FSRef peerRef = refOf(peer);
  {
    proc::ScopedSystemCalls noSpawn(std::make_shared<NoSpawn>());
    ProcessSerialNumber psn{};
    EXPECT_EQ(openApp(peerRef, &psn), kLSNoExecutableErr);
  }
  // What the parameter block may not say.
  CFArrayRef argv = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
  AppleEvent initial{typeNull, nullptr};
  const std::vector<std::pair<const char*, LSApplicationParameters>> refused = {
      {"version 1", {1, kLSLaunchDefaults, &peerRef, nullptr, nullptr, nullptr, nullptr}},
      {"no application", {0, kLSLaunchDefaults, nullptr, nullptr, nullptr, nullptr, nullptr}},
      {"a new instance", {0, kLSLaunchDefaults | 0x00080000, &peerRef, nullptr, nullptr, nullptr, nullptr}},
      {"argv", {0, kLSLaunchDefaults, &peerRef, nullptr, nullptr, argv, nullptr}},
      {"an initial event", {0, kLSLaunchDefaults, &peerRef, nullptr, nullptr, nullptr, &initial}},
  };
  for (const auto& [what, params] : refused) {
    SCOPED_TRACE(what);
    ProcessSerialNumber psn{};
    EXPECT_EQ(LSOpenApplication(&params, &psn), paramErr);
  }
  CFRelease(argv);
  EXPECT_TRUE(sandbox.processes(FOUR_CHAR_CODE("tstP")).empty()) << "nothing was launched";
}

}  // namespace
}  // namespace vostrel::testing
