// The fixtures of Fixtures.h: sandboxed users, bundles, peer scripts,
// recorded events, crafted replies, and the messenger's steps as the login
// item module takes them.
//
// Left out: what the header leaves out.
#include "Fixtures.h"

#include <loginitems/LoginItemStore.h>

#include <platform/LaunchServices.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

// Builds isolated surroundings for testing login item code: a temporary folder tree that
// environment variables point into, app bundles, a scripted program that can stand in for System
// Events, and Apple events to send it. A PeerScript collects answers and is written out as text
// plus flattened reply files; the peer finds it through VOSTREL_PEER_SCRIPT, whether PeerProcess
// starts it or it is launched from a bundle. Sandbox changes this process's own environment, so it
// must exist before the programs that are to run inside it are started. Descriptors returned from
// here belong to the caller.
extern char** environ;

namespace vostrel::testing {

namespace {

// Creates missing parent folders first, so callers may name a file in a folder that does not exist
// yet. An existing file is replaced, and the length comes from the view, so NUL bytes are written
// too.
void writeFile(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Leaves the descriptor as it is; the caller still has to dispose of it.
std::vector<std::uint8_t> flattened(const AEDesc& desc) {
  std::vector<std::uint8_t> out;
  if (vostrel::ae::flatten(desc, out) != noErr) throw std::runtime_error("cannot flatten a descriptor");
  return out;
}

// Turns a status into an exception that names the step: check(-1701, "ppth") throws "ppth failed:
// -1701".
void check(OSStatus err, const char* what) {
  if (err != noErr) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(err));
}

}  // namespace

// This path and the next are macros fixed when the tests are compiled, so they do not follow the
// environment a Sandbox sets.
std::string buildCoreServicesFolder() { return VOSTREL_BUILD_CORESERVICES; }
std::string scriptedPeerProgram() { return VOSTREL_SCRIPTED_PEER; }

// ---------------------------------------------------------------------------
// PeerScript

PeerScript::PeerScript(OSType signature) : signature_(signature) {}

PeerScript& PeerScript::listenAfter(std::chrono::milliseconds delay) {
  listenAfter_ = delay;
  return *this;
}

// Takes over the record: it is flattened at once and disposed of here, so the caller must not use
// or dispose of it afterwards. The script keeps plain bytes and can be written more than once.
PeerScript& PeerScript::answer(AERecord parameters) {
  auto bytes = flattened(parameters);
  AEDisposeDesc(&parameters);
  answers_.push_back({Answer::Parameters, std::move(bytes)});
  return *this;
}

// Answers go into the script in the order of these calls, whatever their kind.
PeerScript& PeerScript::answerEmpty() {
  answers_.push_back({Answer::Empty, {}});
  return *this;
}

PeerScript& PeerScript::silent() {
  answers_.push_back({Answer::Silent, {}});
  return *this;
}

PeerScript& PeerScript::exitWithoutReply() {
  answers_.push_back({Answer::Exit, {}});
  return *this;
}

std::string PeerScript::write(const std::string& folder, const std::string& recordFolder) const {
  fs::create_directories(folder);
  // Eight hexadecimal digits and the final NUL; 'sevs' becomes 73657673.
  char signature[9];
  std::snprintf(signature, sizeof signature, "%08X", static_cast<unsigned>(signature_));
  std::ostringstream script;
  script << "signature " << signature << "\n";
  script << "listen-after-ms " << listenAfter_.count() << "\n";
  script << "record " << recordFolder << "\n";
  // Counts only the answers that have a file. Parameters, silent, parameters gives reply-1.aew and
  // reply-2.aew with an "answer silent" line between them.
  int n = 0;
  for (const auto& a : answers_) {
    switch (a.kind) {
      case Answer::Parameters: {
        const std::string file = folder + "/reply-" + std::to_string(++n) + ".aew";
        writeFile(file, std::string_view(reinterpret_cast<const char*>(a.flattened.data()), a.flattened.size()));
        script << "answer reply " << file << "\n";
        break;
      }
      case Answer::Empty:
        script << "answer empty\n";
        break;
      case Answer::Silent:
        script << "answer silent\n";
        break;
      case Answer::Exit:
        script << "answer exit\n";
        break;
    }
  }
  // Written after the reply files, so a script that exists names files that are already there.
  const std::string path = folder + "/script";
  writeFile(path, script.str());
  return path;
}

// ---------------------------------------------------------------------------
// Sandbox

Sandbox::Sandbox() {
  // Inside the sandbox in force, if any (Fixtures.h says why); else in
  // /tmp, named with this build's tag, which tells its sandboxes from
  // another build's to the last test of a run (tests/check-leftovers.sh).
  const char* outer = std::getenv("VOSTREL_TEST_SANDBOX");
  std::error_code ignored;
  // An outer sandbox that is unset, empty or no longer a folder falls back to /tmp; the error_code
  // overload makes a failed lookup count as "not a folder" instead of throwing.
  std::string pattern = outer && *outer && fs::is_directory(outer, ignored)
                            ? std::string(outer) + "/sandbox-XXXXXX"
                            : std::string("/tmp/vostrel-t-" VOSTREL_TEST_FOLDER_TAG "-XXXXXX");
  // mkdtemp replaces the six X in place, so from here on the pattern is the folder's real name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  root_ = pattern;
  home_ = root_ + "/home";
  runtime_ = root_ + "/run";
  config_ = root_ + "/config";
  applications_ = root_ + "/Applications";
  coreServices_ = root_ + "/CoreServices";
  // The runtime folder is not in this list because it needs mode 0700, access for its owner only,
  // as XDG_RUNTIME_DIR requires; the mkdir below makes it.
  for (const auto* dir : {&home_, &config_, &applications_, &coreServices_}) fs::create_directories(*dir);
  ::mkdir(runtime_.c_str(), 0700);
  setEnv("HOME", home_);
  setEnv("XDG_RUNTIME_DIR", runtime_);
  setEnv("XDG_CONFIG_HOME", config_);
  setEnv("VOSTREL_APPLICATION_DIRS", applications_);
  setEnv("VOSTREL_CORESERVICES_DIR", coreServices_);
  // Unset, so that a script named in the surrounding environment does not reach a peer started
  // from this sandbox.
  setEnv("VOSTREL_PEER_SCRIPT", std::nullopt);
  setEnv("VOSTREL_TEST_SANDBOX", root_);
  // A System Events left behind by a test that crashed quits by itself.
  setEnv("VOSTREL_SYSTEM_EVENTS_IDLE_EXIT", "120");
}

// Processes are stopped first, while their files still exist and before the tree is removed under
// them. Then the environment is put back, and errors in removing the folder are ignored, since a
// destructor must not throw.
Sandbox::~Sandbox() {
  stopAll();
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

// Changes a variable and remembers its value from before the first change only.
// VOSTREL_CORESERVICES_DIR is set by the constructor and perhaps again by useScriptedPeer, yet the
// destructor restores what stood before the sandbox. No value means unset, which is kept apart
// from an empty string both when saving and when setting.
void Sandbox::setEnv(const std::string& name, const std::optional<std::string>& value) {
  const bool savedAlready =
      std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; });
  if (!savedAlready) {
    const char* old = std::getenv(name.c_str());
    // Copied into a string, because the pointer from getenv may not outlive the setenv below.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

void Sandbox::useRealSystemEvents() { setEnv("VOSTREL_CORESERVICES_DIR", buildCoreServicesFolder()); }

// Points back at the folder the constructor made and left empty; it holds no bundle unless the
// test puts one there.
void Sandbox::useNoSystemEvents() { setEnv("VOSTREL_CORESERVICES_DIR", coreServices_); }

void Sandbox::useScriptedPeer(const PeerScript& script) {
  const std::string folder = root_ + "/PeerCoreServices";
  std::error_code ignored;
  // Needed for a second call: makeAppBundle creates a symbolic link, which throws if one of that
  // name is already there.
  fs::remove_all(folder + "/System Events.app", ignored);
  makeAppBundle(folder, "System Events", "sevs", "System Events", scriptedPeerProgram());
  // Only programs started after this see the new script; a peer already running keeps the
  // environment it was started with.
  setEnv("VOSTREL_PEER_SCRIPT", script.write(root_ + "/peer", peerRecordFolder()));
  setEnv("VOSTREL_CORESERVICES_DIR", folder);
}

std::vector<proc::ProcessEntry> Sandbox::processes(OSType signature) const {
  std::vector<proc::ProcessEntry> out;
  for (auto& e : proc::liveProcesses()) {
    // The test process itself is left out even if it is registered with this signature, since
    // stop() signals everything returned here.
    if (e.signature == signature && e.pid != ::getpid()) out.push_back(std::move(e));
  }
  return out;
}

// The limit applies to each process in turn, so three processes with five seconds each can take
// fifteen. With no process to stop the result is true.
bool Sandbox::stop(OSType signature, int signal, std::chrono::milliseconds limit) {
  bool all = true;
  for (const auto& e : processes(signature)) {
    ::kill(e.pid, signal);
    // The wait stands before "&& all", so it still happens for the remaining processes after one
    // has failed to stop.
    all = waitUntilGone(e.pid, limit) && all;
  }
  return all;
}

// Finds processes by the environment they were started with, so those that never registered are
// stopped too. The list is taken once, and all get SIGTERM before the first wait, so they shut
// down side by side; one still running after its five seconds gets SIGKILL.
void Sandbox::stopAll() {
  const std::vector<pid_t> started = processesStartedIn(root_);
  for (pid_t pid : started) ::kill(pid, SIGTERM);
  for (pid_t pid : started) {
    if (!waitUntilGone(pid, std::chrono::seconds(5))) {
      ::kill(pid, SIGKILL);
      waitUntilGone(pid, std::chrono::seconds(5));
    }
  }
}

// ---------------------------------------------------------------------------
// Processes and bundles

PeerProcess::PeerProcess(Sandbox& sandbox, const PeerScript& script, const std::string& name)
    : recordFolder_(sandbox.root() + "/" + name + "-record") {
  const std::string scriptPath = script.write(sandbox.root() + "/" + name, recordFolder_);
  const std::string program = scriptedPeerProgram();
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    // Twenty is the length of "VOSTREL_PEER_SCRIPT=". The child gets its own entry instead, in a
    // copy, so this process's setting stays as it is and several peers can run with different
    // scripts.
    if (std::strncmp(*e, "VOSTREL_PEER_SCRIPT=", 20) != 0) environment.emplace_back(*e);
  }
  environment.push_back("VOSTREL_PEER_SCRIPT=" + scriptPath);
  std::vector<char*> envp;
  // The pointers are taken only once the vector is complete; a later push_back could move the
  // strings and leave them dangling.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("cannot start the scripted peer");
  // Returning from the constructor therefore means that the peer has registered and entry_ is
  // filled.
  if (proc::waitForRegistration(pid_, std::chrono::seconds(10), &entry_) != noErr) {
    // The destructor does not run for an object whose constructor throws, so the child is ended
    // and reaped here.
    kill(SIGKILL);
    throw std::runtime_error("the scripted peer did not register");
  }
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0) kill(SIGKILL);
}

// Sends the signal and then waits without a limit for the child to end, so a signal that the child
// survives blocks the caller. Does nothing once the child has been reaped.
void PeerProcess::kill(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Keeps later calls and the destructor from signalling a process that has since been given the
  // same number.
  pid_ = -1;
}

// Lets a set number of queries about pid_ through and then reports the process as gone. fetch_sub
// returns the value before the subtraction: with left_ at 2, two calls see 2 and 1 and pass, and
// the third sees 0, fails and is counted in after_. Queries about other processes do not use up
// the count.
bool VanishingProcess::processStartTime(pid_t pid, std::uint64_t* startTime) {
  if (pid == pid_ && left_.fetch_sub(1) <= 0) {
    ++after_;
    return false;
  }
  return SystemCalls::processStartTime(pid, startTime);
}

// Starts the test program anew with only the tests that match the filter, in the current
// environment, so a Sandbox in force applies to it. The child is not waited for here; the caller
// has to reap it.
pid_t runThisBinaryAgain(const std::string& filter, const std::string& logFile) {
  const std::string self = fs::read_symlink("/proc/self/exe");
  std::string filterArgument = "--gtest_filter=" + filter;
  char* argv[] = {const_cast<char*>(self.c_str()), filterArgument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open above: standard error becomes a duplicate of the log just opened, so both
  // streams share one file position and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) throw std::runtime_error("cannot run " + self + " again");
  return pid;
}

std::vector<pid_t> processesStartedIn(const std::string& folder) {
  // The slash keeps out folders that merely begin alike: /tmp/a/ matches /tmp/a/home but not
  // /tmp/ab/home.
  const std::string inside = folder + "/";
  std::vector<pid_t> out;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    // Only names made of digits are processes; this also keeps stol from throwing on the others.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    // NUL-separated NAME=value entries, as the process was started; a
    // process that is gone, or not ours to read, reads as empty.
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    for (std::string variable; std::getline(in, variable, '\0');) {
      const auto equals = variable.find('=');
      if (equals == std::string::npos) continue;
      const std::string_view key = std::string_view(variable).substr(0, equals);
      if ((key == "XDG_RUNTIME_DIR" || key == "HOME") && variable.compare(equals + 1, inside.size(), inside) == 0) {
        out.push_back(pid);
        // One match is enough; going on could list the process twice, for HOME and for
        // XDG_RUNTIME_DIR.
        break;
      }
    }
  }
  return out;
}

// A zombie counts as not running, or a child that has ended but is not yet reaped would look alive
// for as long as a caller waits.
bool isRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The program name stands in parentheses and may itself hold spaces and parentheses, so the last
  // one is sought. In "12 (a) b) S 1" the state S is two characters after it.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// Looks at the process before the clock, so a limit of zero still gives a correct answer for one
// that is already gone.
bool waitUntilGone(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (isRunning(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The texts go into the property list unescaped, so they must not contain characters such as & or
// <. An empty executableTarget gives a bundle without its executable.
std::string makeAppBundle(const std::string& folder, const std::string& name, const std::string& signature,
                          const std::string& executableName, const std::string& executableTarget) {
  const std::string bundle = folder + "/" + name + ".app";
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "<key>CFBundleExecutable</key><string>" + executableName + "</string>\n"
      "<key>CFBundleIdentifier</key><string>org.vostrel.test." + signature + "</string>\n"
      "<key>CFBundlePackageType</key><string>APPL</string>\n"
      "<key>CFBundleSignature</key><string>" + signature + "</string>\n"
      "</dict></plist>\n";
  writeFile(bundle + "/Contents/Info.plist", plist);
  fs::create_directories(bundle + "/Contents/MacOS");
  if (!executableTarget.empty()) fs::create_symlink(executableTarget, bundle + "/Contents/MacOS/" + executableName);
  return bundle;
}

// Reads event-1.aew, event-2.aew and so on up to the first number missing, so a gap hides what
// comes after it. The caller disposes of each descriptor.
std::vector<AEDesc> recordedEvents(const std::string& recordFolder) {
  std::vector<AEDesc> out;
  for (int n = 1;; ++n) {
    std::ifstream in(recordFolder + "/event-" + std::to_string(n) + ".aew", std::ios::binary);
    if (!in) break;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    AEDesc event;
    check(vostrel::ae::unflatten(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &event),
          "reading a recorded event");
    out.push_back(event);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Descriptors

Field Field::text(AEKeyword keyword, const std::string& utf8) {
  return {keyword, typeUTF8Text, std::vector<std::uint8_t>(utf8.begin(), utf8.end())};
}

// Takes a byte and not a bool, so values other than 0 and 1 go into the field unchanged.
Field Field::boolean(AEKeyword keyword, std::uint8_t byte) { return {keyword, typeBoolean, {byte}}; }

Field Field::integer(AEKeyword keyword, SInt32 value) {
  std::vector<std::uint8_t> data(sizeof value);
  // Copied in the machine's own byte order, which is how AEPutKeyPtr expects typeSInt32 data.
  std::memcpy(data.data(), &value, sizeof value);
  return {keyword, typeSInt32, data};
}

// Builds a reply of the shape getd gives for the properties of every login item. NULL items leave
// out keyDirectObject, while an empty vector puts in an empty list; an error number can stand
// beside either.
AERecord replyParameters(const std::vector<std::vector<Field>>* items, std::optional<SInt32> errorNumber) {
  AERecord record;
  check(AECreateList(nullptr, 0, true, &record), "AECreateList");
  if (errorNumber) check(AEPutKeyPtr(&record, keyErrorNumber, typeSInt32, &*errorNumber, sizeof *errorNumber), "errn");
  if (items) {
    AEDescList list;
    check(AECreateList(nullptr, 0, false, &list), "AECreateList");
    for (const auto& fields : *items) {
      AERecord element;
      check(AECreateList(nullptr, 0, true, &element), "AECreateList");
      for (const auto& f : fields) {
        // Text is coerced to utxt, the type that System Events answers with. Other fields keep
        // their type and bytes as given, so a value of the wrong type or size can be put in a
        // reply.
        if (f.type == typeUTF8Text) {
          AEDesc text;
          check(AECoercePtr(typeUTF8Text, f.data.data(), static_cast<Size>(f.data.size()), typeUnicodeText, &text),
                "utxt");
          check(AEPutKeyDesc(&element, f.keyword, &text), "field");
          AEDisposeDesc(&text);
        } else {
          check(AEPutKeyPtr(&element, f.keyword, f.type, f.data.data(), static_cast<Size>(f.data.size())), "field");
        }
      }
      // Index 0 appends, which keeps the order of the items. The list holds a copy, so the element
      // is disposed of straight after.
      check(AEPutDesc(&list, 0, &element), "AEPutDesc");
      AEDisposeDesc(&element);
    }
    check(AEPutKeyDesc(&record, keyDirectObject, &list), "----");
    AEDisposeDesc(&list);
  }
  return record;
}

// Writes the list file directly in the store's format, without going through Store.
void writeStore(const Sandbox& sandbox, const std::vector<std::pair<std::string, bool>>& items) {
  std::vector<loginitems::Item> list;
  for (const auto& [path, hidden] : items) list.push_back({path, hidden});
  writeFile(sandbox.storeFile(), loginitems::format(list));
}

AppleEvent makeEvent(const ProcessSerialNumber& psn, AEEventClass eventClass, AEEventID eventID) {
  AEDesc address;
  check(AECreateDesc(typeProcessSerialNumber, &psn, sizeof psn, &address), "address");
  AppleEvent event;
  const OSErr err = AECreateAppleEvent(eventClass, eventID, &address, kAutoGenerateReturnID, kAnyTransactionID, &event);
  // The event has its own copy of the address. Disposing before the check means that a failure
  // does not leak it.
  AEDisposeDesc(&address);
  check(err, "AECreateAppleEvent");
  return event;
}

// Nests two specifiers: "every" takes all 'logi' elements of the null container, the application,
// and the outer one asks for pALL of that. CreateObjSpecifier is told not to dispose of its
// inputs, so they are disposed of here.
AEDesc propertiesOfEveryLoginItem() {
  const DescType all = kAEAll, properties = pProperties;
  AEDesc ordinal, every, key, result, null{typeNull, nullptr};
  check(AECreateDesc(typeAbsoluteOrdinal, &all, sizeof all, &ordinal), "ordinal");
  check(CreateObjSpecifier(FOUR_CHAR_CODE("logi"), &null, formAbsolutePosition, &ordinal, false, &every), "every");
  check(AECreateDesc(typeType, &properties, sizeof properties, &key), "key");
  check(CreateObjSpecifier(cProperty, &every, formPropertyID, &key, false, &result), "properties");
  AEDisposeDesc(&ordinal);
  AEDisposeDesc(&every);
  AEDisposeDesc(&key);
  return result;
}

// Positions count from 1, and negative ones from the end, so -1 is the last item. The value is not
// checked, so 0 can be sent to provoke errAENoSuchObject.
AEDesc loginItemAt(SInt32 position) {
  AEDesc key, result, null{typeNull, nullptr};
  check(AECreateDesc(typeSInt32, &position, sizeof position, &key), "position");
  check(CreateObjSpecifier(FOUR_CHAR_CODE("logi"), &null, formAbsolutePosition, &key, false, &result), "item");
  AEDisposeDesc(&key);
  return result;
}

AEDesc insertionAtEnd() {
  const DescType end = kAEEnd;
  AERecord record;
  AEDesc result;
  check(AECreateList(nullptr, 0, true, &record), "record");
  // A null object stands for the application, so the place is the end of its whole list.
  check(AEPutKeyPtr(&record, keyAEObject, typeNull, nullptr, 0), "kobj");
  check(AEPutKeyPtr(&record, keyAEPosition, typeEnumerated, &end, sizeof end), "kpos");
  // The record only becomes an insertion location, the type that crel's insh calls for, through
  // this coercion.
  check(AECoerceDesc(&record, typeInsertionLoc, &result), "insl");
  AEDisposeDesc(&record);
  return result;
}

AERecord loginItemProperties(const std::string& path, Boolean hidden) {
  AERecord record;
  AEDesc text;
  check(AECreateList(nullptr, 0, true, &record), "record");
  check(AECoercePtr(typeUTF8Text, path.data(), static_cast<Size>(path.size()), typeUnicodeText, &text), "utxt");
  check(AEPutKeyDesc(&record, FOUR_CHAR_CODE("ppth"), &text), "ppth");
  AEDisposeDesc(&text);
  check(AEPutKeyPtr(&record, FOUR_CHAR_CODE("hidn"), typeBoolean, &hidden, 1), "hidn");
  return record;
}

// Finds a running System Events or launches one, sends it the event and waits for the reply. The
// result is the first failure on the way, else the error number in the reply. The caller keeps its
// parameters, and *reply is set only on noErr, when it is the caller's to dispose of.
OSStatus sendToSystemEvents(AEEventClass eventClass, AEEventID eventID,
                            const std::vector<std::pair<AEKeyword, const AEDesc*>>& parameters,
                            AppleEvent* reply, long timeOutInTicks) {
  constexpr OSType kSystemEvents = FOUR_CHAR_CODE("sevs");
  // kNoProcess makes GetNextProcess begin with the first process; each call then moves psn on to
  // the next.
  ProcessSerialNumber psn{0, kNoProcess};
  bool found = false;
  while (true) {
    OSErr err = GetNextProcess(&psn);
    if (err == procNotFound) break;
    if (err) return err;
    ProcessInfoRec info;
    std::memset(&info, 0, sizeof info);
    err = GetProcessInformation(&psn, &info);
    if (err == procNotFound) break;
    if (err) return err;
    if (info.processSignature == kSystemEvents) {
      found = true;
      break;
    }
  }
  // Opening the application fills psn, so the event below is addressed the same way in both cases.
  if (!found) {
    FSRef ref;
    if (OSStatus e = LSFindApplicationForInfo(kSystemEvents, nullptr, nullptr, &ref, nullptr)) return e;
    LSApplicationParameters params{0, kLSLaunchDefaults, &ref, nullptr, nullptr, nullptr, nullptr};
    if (OSStatus e = LSOpenApplication(&params, &psn)) return e;
  }
  AppleEvent event = makeEvent(psn, eventClass, eventID);
  for (const auto& [keyword, desc] : parameters) {
    if (OSErr e = AEPutParamDesc(&event, keyword, desc)) {
      AEDisposeDesc(&event);
      return e;
    }
  }
  AppleEvent answer;
  OSStatus status = AESendMessage(&event, &answer, kAEWaitReply, timeOutInTicks);
  AEDisposeDesc(&event);
  if (status) return status;
  SInt32 number = 0;
  // A reply without an error number counts as success. The low 16 bits are read as signed, so
  // -1728 (FFFFF940) and 63808 (0000F940) both give -1728.
  if (AEGetParamPtr(&answer, keyErrorNumber, typeSInt32, nullptr, &number, sizeof number, nullptr) == noErr)
    status = static_cast<SInt16>(number & 0xFFFF);
  // A reply that carries an error, or that the caller did not ask for, is disposed of here.
  if (status == noErr && reply) *reply = answer;
  else AEDisposeDesc(&answer);
  return status;
}

}  // namespace vostrel::testing
