// Fixtures for tests that talk to application processes: a user of one's
// own per test (home, runtime and configuration folders, application
// folders), application bundles made on the spot, the scripted peer and
// what it received, and replies shaped like System Events' own.
//
// The library's login item tests use these too (target
// vostrel-login-item-fixtures): a test makes a Sandbox, picks what answers
// as System Events (the build's real one, the scripted peer with a script,
// or nothing), and calls the module.
//
// Left out: anything the tests do not need; these are not part of the
// platform.
#pragma once

#include <platform/AESend.h>
#include <platform/Processes.h>
#include <processes/Registration.h>
#include <processes/SystemCalls.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vostrel::testing {

// The build's CoreServices folder (holding the real System Events.app) and
// the scripted peer program.
std::string buildCoreServicesFolder();
std::string scriptedPeerProgram();

// What the scripted peer does. It registers under `signature` (System
// Events' by default), starts listening after `listenAfter`, records every
// event it gets (flattened, event-1.aew, event-2.aew, ... in the record
// folder) and answers the n-th event with the n-th answer of the script,
// the last answer standing for every later event.
class PeerScript {
 public:
  explicit PeerScript(OSType signature = FOUR_CHAR_CODE("sevs"));

  PeerScript& listenAfter(std::chrono::milliseconds delay);
  // Answers with these parameters in the reply (keyDirectObject,
  // keyErrorNumber, anything): `parameters` is a record, taken over (it is
  // disposed of here), so that answer(replyParameters(...)) leaves nothing.
  PeerScript& answer(AERecord parameters);
  // Answers with the reply the transport makes, no parameter in it.
  PeerScript& answerEmpty();
  // Never answers (the connection stays open until the peer is stopped).
  PeerScript& silent();
  // Quits (exit status 0) while handling the event, without a reply.
  PeerScript& exitWithoutReply();

  // Writes the script and its replies into `folder` (made when missing) and
  // returns the script's path; the peer records into `recordFolder`. The
  // peer reads the script named by VOSTREL_PEER_SCRIPT.
  std::string write(const std::string& folder, const std::string& recordFolder) const;

 private:
  struct Answer {
    enum Kind { Parameters, Empty, Silent, Exit } kind;
    std::vector<std::uint8_t> flattened;
  };
  OSType signature_;
  std::chrono::milliseconds listenAfter_{0};
  std::vector<Answer> answers_;
};

// A user of one's own for one test. Points HOME, XDG_RUNTIME_DIR (mode
// 0700), XDG_CONFIG_HOME, VOSTREL_APPLICATION_DIRS (an empty folder) and
// VOSTREL_CORESERVICES_DIR (an empty folder: no System Events) into a new
// temporary folder, /tmp/vostrel-t-<this build's tag>-XXXXXX, and names
// that folder in VOSTREL_TEST_SANDBOX. A sandbox made while another one is
// in force (in this process, or in the test that started this process, as
// a death test's child re-running the test's set-up is) is made inside that
// one: the outer one's end then removes it and stops what was started in
// it, even when this process dies without its teardown. On destruction it
// stops every process started in it (stopAll), puts the environment back
// and removes the folder. Not for use by two threads.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  // The platform's runtime folder (XDG_RUNTIME_DIR/vostrel) and the store's.
  std::string runtimeFolder() const { return runtime_ + "/vostrel"; }
  std::string storeFolder() const { return config_ + "/vostrel"; }
  std::string storeFile() const { return storeFolder() + "/login-items"; }
  const std::string& applications() const { return applications_; }

  // Which System Events a launch finds: the build's real one, a bundle
  // whose executable is the scripted peer running `script`, or none.
  void useRealSystemEvents();
  void useScriptedPeer(const PeerScript& script);
  void useNoSystemEvents();
  // Where the scripted peer records the events it gets.
  std::string peerRecordFolder() const { return root_ + "/peer-record"; }

  // Sets (or with nullopt unsets) a variable until the sandbox ends.
  void setEnv(const std::string& name, const std::optional<std::string>& value);

  // The live registered processes of this sandbox with this signature.
  std::vector<proc::ProcessEntry> processes(OSType signature = FOUR_CHAR_CODE("sevs")) const;
  // Sends `signal` to each of them and waits until they are gone; true when
  // all went within the limit.
  bool stop(OSType signature = FOUR_CHAR_CODE("sevs"), int signal = 15,
            std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Stops every process but this one whose environment puts its runtime
  // folder or its home in this sandbox (registered or not, in a sandbox
  // made inside this one or not): SIGTERM, SIGKILL after five seconds.
  void stopAll();

 private:
  std::string root_, home_, runtime_, config_, applications_, coreServices_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The scripted peer started as a child of this process (not through Launch
// Services) with `script`, registered when the constructor returns (it
// throws otherwise). Killed with SIGKILL and reaped at the end of the scope
// unless it was reaped before.
class PeerProcess {
 public:
  PeerProcess(Sandbox& sandbox, const PeerScript& script, const std::string& name);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Its registry entry as written (before it listens, with listenAfter).
  const proc::ProcessEntry& entry() const { return entry_; }
  std::string recordFolder() const { return recordFolder_; }
  // Sends the signal and reaps the process.
  void kill(int signal);

 private:
  pid_t pid_ = -1;
  proc::ProcessEntry entry_;
  std::string recordFolder_;
};

// System calls under which the process `pid` answers the first `looks`
// questions about it (its start time) as it is, and every later one as
// gone: with 1, GetNextProcess still finds it and the GetProcessInformation
// after it reports procNotFound, as when it quits between the two calls.
// Install for a scope with proc::ScopedSystemCalls.
class VanishingProcess : public proc::SystemCalls {
 public:
  VanishingProcess(pid_t pid, int looks) : pid_(pid), left_(looks) {}
  bool processStartTime(pid_t pid, std::uint64_t* startTime) override;
  int looksAfterVanishing() const { return after_; }

 private:
  pid_t pid_;
  std::atomic<int> left_;
  std::atomic<int> after_{0};
};

// Makes folder/<name>.app with a Contents/Info.plist (CFBundleExecutable
// `executableName`, CFBundleSignature `signature`, package type APPL) and,
// when `executableTarget` is not empty, Contents/MacOS/<executableName> as
// a symbolic link to it. Returns the bundle's path.
std::string makeAppBundle(const std::string& folder, const std::string& name, const std::string& signature,
                          const std::string& executableName, const std::string& executableTarget);

// Starts this test binary again, as a child running only the tests that
// `filter` names, in this process's environment, with its output going to
// `logFile`. The caller reaps it.
pid_t runThisBinaryAgain(const std::string& filter, const std::string& logFile);

// The processes but this one whose environment (as they were started)
// puts XDG_RUNTIME_DIR or HOME inside `folder`.
std::vector<pid_t> processesStartedIn(const std::string& folder);

// Whether a process with this pid is running (a zombie is not).
bool isRunning(pid_t pid);
bool waitUntilGone(pid_t pid, std::chrono::milliseconds limit);

// The events the scripted peer recorded so far, in order; the caller
// disposes of them.
std::vector<AEDesc> recordedEvents(const std::string& recordFolder);

// A record of reply parameters shaped like System Events' answer to
// "properties of every login item": keyDirectObject a list of records with
// the fields given per item. Fields: {keyword, descriptor} pairs copied in.
struct Field {
  AEKeyword keyword;
  DescType type;
  std::vector<std::uint8_t> data;
  static Field text(AEKeyword keyword, const std::string& utf8);  // utxt
  static Field boolean(AEKeyword keyword, std::uint8_t byte);     // bool, the byte as given
  static Field integer(AEKeyword keyword, SInt32 value);          // long
};
// A new record; `items` null: no direct object at all. The caller disposes.
AERecord replyParameters(const std::vector<std::vector<Field>>* items, std::optional<SInt32> errorNumber);

// Items of the store, written straight into its file (the store's own
// format), for setting up a list.
void writeStore(const Sandbox& sandbox, const std::vector<std::pair<std::string, bool>>& items);

// The event a caller sends to System Events, addressed to `psn`: the
// given class and ID with the parameters given.
AppleEvent makeEvent(const ProcessSerialNumber& psn, AEEventClass eventClass, AEEventID eventID);

// "properties of every login item", "login item N", and an insertion
// location at the end, as the login item module builds them.
AEDesc propertiesOfEveryLoginItem();
AEDesc loginItemAt(SInt32 position);
AEDesc insertionAtEnd();
AERecord loginItemProperties(const std::string& path, Boolean hidden);

// The messenger's steps, done the way the login item module does them:
// find System Events among the registered processes (launching it through
// Launch Services when it is absent), send the event with kAEWaitReply and
// the given time-out, and give the reply's error number as the result (the
// low 16 bits, sign-extended). *reply (may be NULL) gets the reply on
// success; the caller disposes of it.
OSStatus sendToSystemEvents(AEEventClass eventClass, AEEventID eventID,
                            const std::vector<std::pair<AEKeyword, const AEDesc*>>& parameters,
                            AppleEvent* reply, long timeOutInTicks = 300);

}  // namespace vostrel::testing
