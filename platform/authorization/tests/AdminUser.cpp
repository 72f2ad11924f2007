// The throw-away users and the scenario runner of AdminUser.h.
#include "AdminUser.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Makes temporary system accounts as root, one of them with a sudo rule, and runs test code under
// their identity. A guardian shell holding the read end of a pipe is started before the accounts
// exist, and the end of that pipe triggers the cleanup. Scenarios run in a forked child that gives
// up root, records what it saw as key and value pairs, and sends them back over a second pipe as
// length-prefixed text. The remaining functions spawn programs, drain their pipes and inspect
// files and processes. Throughout, a reader sees end of file only once all copies of the write end
// are closed, so the order of the close calls matters.
extern char** environ;

namespace vostrel::test {

namespace {

// Runs a program to its end, with the text on its standard input and its
// output discarded; answers its exit status (-1 when it could not run).
int run(std::vector<std::string> argv, const std::string& input = {}) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 0 loses close-on-exec, while both original pipe ends keep it and
  // vanish in the child. The child therefore holds no write end that would keep its own standard
  // input open.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  int e = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  if (e != 0) {
    close(in[1]);
    return -1;
  }
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  // A program that reads its input to the end, as chpasswd does, finishes only after this close,
  // so it has to come before waitpid.
  close(in[1]);
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns 23 characters: "Vq-" and one letter for each of 20 random bytes. The alphabet contains
// no colon or newline, so the password fits the "name:password" line that chpasswd reads.
std::string randomPassword() {
  static const char letters[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char bytes[20];
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(bytes), sizeof bytes);
  std::string password = "Vq-";
  // sizeof counts the terminating NUL, so one is taken off: the 56 letters give indexes 0 to 55,
  // and a byte of 200 picks index 32.
  for (unsigned char b : bytes) password += letters[b % (sizeof letters - 1)];
  return password;
}

// Fills in password, home, uid and gid of a user whose name is already set. A failure leaves
// whatever was made so far in place; the guardian started by the caller removes it.
bool makeUser(User& user, const std::string& folder, std::string* why) {
  user.password = randomPassword();
  user.home = folder + "/" + user.name;
  // useradd waits for the account files' lock, but gives up after a while
  // when many tests make users at once.
  int rc = -1;
  // Up to five tries with a one-second pause before each but the first, so a lasting failure costs
  // about four seconds of sleep. Any non-zero status is retried, not just a busy lock.
  for (int attempt = 0; attempt < 5 && rc != 0; ++attempt) {
    if (attempt > 0) sleep(1);
    rc = run({"useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin",
              "--home-dir", user.home, user.name});
  }
  if (rc != 0) {
    *why = "useradd " + user.name + " failed (" + std::to_string(rc) + ")";
    return false;
  }
  // The password travels over standard input because command-line arguments can be read by other
  // users in the process list.
  if (run({"chpasswd"}, user.name + ":" + user.password + "\n") != 0) {
    *why = "chpasswd failed for " + user.name;
    return false;
  }
  struct passwd* pw = getpwnam(user.name.c_str());
  if (pw == nullptr) {
    *why = "the new user " + user.name + " is not in the user database";
    return false;
  }
  // getpwnam answers a pointer to storage that a later lookup may overwrite, so the ids are copied
  // at once.
  user.uid = pw->pw_uid;
  user.gid = pw->pw_gid;
  // The home is made here and not by useradd, since chown needs the uid that has only just been
  // looked up.
  if (mkdir(user.home.c_str(), 0700) != 0 || chown(user.home.c_str(), user.uid, user.gid) != 0) {
    *why = "cannot make " + user.home;
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<ThrowAwayUsers> ThrowAwayUsers::make(std::string* why) {
  if (geteuid() != 0) {
    *why = "the administrator tests make throw-away users and sudo rules, which needs root";
    return nullptr;
  }
  std::unique_ptr<ThrowAwayUsers> users(new ThrowAwayUsers);
  char folder[] = "/tmp/vostrel-admin-XXXXXX";
  // mkdtemp makes the folder with mode 0700; without the chmod the two users could not reach their
  // homes inside it.
  if (mkdtemp(folder) == nullptr || chmod(folder, 0755) != 0) {
    *why = "cannot make a fixture folder";
    return nullptr;
  }
  users->folder_ = folder;
  // The process id keeps test processes running side by side apart: process 4711 gets
  // vostrel-a4711, vostrel-p4711 and /etc/sudoers.d/vostrel-a4711.
  std::string id = std::to_string(getpid());
  users->admin_.name = "vostrel-a" + id;
  users->plain_.name = "vostrel-p" + id;
  users->sudoers_ = "/etc/sudoers.d/vostrel-a" + id;

  // The guardian first, so that a test that dies while the users are being
  // made leaves nothing either. It waits for the end of its standard input:
  // the write end lives only in this process.
  int guard[2];
  if (pipe2(guard, O_CLOEXEC) != 0) {
    *why = "cannot make the guardian's pipe";
    return nullptr;
  }
  // cat blocks until the pipe ends, and only then do the removals run. They are joined with
  // semicolons, so a user that was never made does not stop the steps after it. A new kind of
  // fixture must be added to this string to be cleaned up.
  std::string cleanup = "cat >/dev/null; for u in " + users->admin_.name + " " + users->plain_.name +
                        "; do userdel -f \"$u\"; rm -f \"/run/sudo/ts/$u\"; done; rm -f " +
                        users->sudoers_ + "; rm -rf " + users->folder_;
  std::vector<std::string> argv = {"/bin/sh", "-c", cleanup};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, guard[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);  // Out of reach of a test runner's kill.
  int e = posix_spawn(&users->guardian_, "/bin/sh", &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The guardian has its own copy as standard input; this process needs only the write end.
  close(guard[0]);
  if (e != 0) {
    close(guard[1]);
    // The destructor waits for any positive pid, so a value left by the failed spawn must not
    // remain.
    users->guardian_ = -1;
    *why = "cannot start the guardian";
    return nullptr;
  }
  // From here on, each early return destroys users, which closes this pipe and so runs the whole
  // cleanup.
  users->guardianPipe_ = guard[1];

  if (!makeUser(users->admin_, users->folder_, why) || !makeUser(users->plain_, users->folder_, why))
    return nullptr;
  {
    // The block ends the stream's life, so the rule is written out before chmod and visudo look at
    // the file.
    std::ofstream rule(users->sudoers_);
    rule << users->admin_.name << " ALL=(ALL) ALL\n";
  }
  if (chmod(users->sudoers_.c_str(), 0440) != 0 || run({"visudo", "-cqf", users->sudoers_}) != 0) {
    *why = "the sudoers rule " + users->sudoers_ + " was not accepted";
    return nullptr;
  }
  // No credential of an earlier run with the same names.
  for (const User* u : {&users->admin_, &users->plain_}) unlink(("/run/sudo/ts/" + u->name).c_str());
  return users;
}

// Closing the write end is what lets the guardian start removing, so it must precede the wait; the
// other way round, the wait would not end. The wait also reaps the guardian.
ThrowAwayUsers::~ThrowAwayUsers() {
  if (guardianPipe_ >= 0) close(guardianPipe_);
  if (guardian_ > 0) {
    int status;
    while (waitpid(guardian_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string Observations::operator[](const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? "(missing)" : it->second;
}

// Writes each key and value as length, colon, bytes, so that values may hold colons, newlines or
// NUL. The key "exit" with value "0" becomes "4:exit1:0".
std::string Observations::serialize() const {
  std::string out;
  for (const auto& [key, value] : values_) {
    out += std::to_string(key.size()) + ":" + key + std::to_string(value.size()) + ":" + value;
  }
  return out;
}

// Reverses serialize. In "4:exit1:0" the first field has its colon at 1 and length 4, so at moves
// to 6; the second has its colon at 7 and length 1, and at reaches 9, the end. Input cut off in
// the middle, as from a child that died while writing, keeps the complete pairs before the cut.
Observations Observations::parse(const std::string& bytes) {
  Observations o;
  std::size_t at = 0;
  auto field = [&](std::string* into) {
    std::size_t colon = bytes.find(':', at);
    if (colon == std::string::npos) return false;
    std::size_t length = std::stoul(bytes.substr(at, colon - at));
    // A length that runs past the end means a truncated field; at stays put and the loop in parse
    // stops.
    if (colon + 1 + length > bytes.size()) return false;
    *into = bytes.substr(colon + 1, length);
    at = colon + 1 + length;
    return true;
  };
  std::string key, value;
  while (at < bytes.size() && field(&key) && field(&value)) o.values_[key] = value;
  return o;
}

// Prints one indented line per observation for a test's failure message. Bytes outside printable
// ASCII appear in hexadecimal, a newline as \x0a, so binary output cannot upset the terminal or
// log.
std::string Observations::describe() const {
  std::ostringstream out;
  for (const auto& [key, value] : values_) {
    out << "\n  " << key << ": ";
    for (unsigned char c : value) {
      if (c >= 0x20 && c < 0x7f) out << c;
      else out << "\\x" << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    }
  }
  return out.str();
}

// Forks, becomes the user in the child, runs the scenario there and reads its observations back
// through a pipe. Output goes to an unlinked temporary file instead of a second pipe, so the
// parent has just one pipe to drain. The caller must be root, or the child exits with 120 before
// the scenario starts.
Observations asUser(const User& user, const std::vector<std::pair<std::string, std::string>>& env,
                    const std::function<void(Observations&)>& scenario, std::string* output) {
  Observations failed;
  char outputPath[] = "/tmp/vostrel-admin-output-XXXXXX";
  int outputFd = mkstemp(outputPath);
  int results[2];
  if (outputFd < 0 || pipe(results) != 0) {
    failed.set("exit", "cannot set up the child");
    return failed;
  }
  unlink(outputPath);
  // Text still buffered at the fork would exist in both processes and could come out twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outputFd, 1);
    dup2(outputFd, 2);
    // Only the results pipe stays: descriptors that other threads of the
    // test opened meanwhile (pipes waiting for their end of file) must not
    // live on in this child.
    dup2(results[1], 3);
    // This also drops the child's copy of a guardian's write end, which would otherwise delay the
    // cleanup for as long as the child lives.
    close_range(4, ~0U, 0);
    results[1] = 3;
    // No terminal, as in a desktop application: sudo keys its credential
    // on the parent process then.
    setsid();
    // The groups go first and the uid last, because setgroups and setgid need the root privilege
    // that setuid gives up.
    if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0 ||
        getuid() != user.uid || chdir(user.home.c_str()) != 0)
      _exit(120);
    for (const char* name : {"DISPLAY", "XAUTHORITY", "SUDO_ASKPASS"}) unsetenv(name);
    setenv("HOME", user.home.c_str(), 1);
    setenv("USER", user.name.c_str(), 1);
    setenv("LOGNAME", user.name.c_str(), 1);
    // The caller's variables come last, so they can override HOME and USER or put back a
    // SUDO_ASKPASS that was just removed.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    Observations seen;
    scenario(seen);
    std::string bytes = seen.serialize();
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    // A pipe may take fewer bytes than offered, so the rest is written in further rounds. Status
    // 121 marks observations that could not be delivered.
    while (left > 0) {
      ssize_t n = write(results[1], p, left);
      if (n <= 0) _exit(121);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // _exit skips the exit handlers and static destructors copied from the test process, which
    // must run only in the parent.
    _exit(0);
  }
  // With the parent's own write end still open, readAll below would wait forever.
  close(results[1]);
  if (pid < 0) {
    close(results[0]);
    close(outputFd);
    failed.set("exit", "fork failed");
    return failed;
  }
  // Reading comes before waitpid: a child with more observations than the pipe holds blocks until
  // someone reads.
  std::string bytes = readAll(results[0]);
  close(results[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Observations seen = Observations::parse(bytes);
  // Set after parsing, so it replaces any "exit" the scenario recorded itself. A crash by signal
  // 11 reads "signal 11".
  seen.set("exit", WIFEXITED(status) ? std::to_string(WEXITSTATUS(status))
                                     : "signal " + std::to_string(WTERMSIG(status)));
  if (output != nullptr) {
    // Parent and child share one file offset, which the child's writes have moved to the end.
    lseek(outputFd, 0, SEEK_SET);
    *output = readAll(outputFd);
  }
  close(outputFd);
  return seen;
}

// sudo is spawned directly, with no shell between, because without a terminal its credential is
// tied to the parent process.
int sudo(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "sudo");
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid;
  int e = posix_spawn(&pid, "/usr/bin/sudo", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return -1;
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> childProcesses() {
  std::vector<std::string> children;
  std::string self = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended since the listing yields "(unreadable)"; its last parenthesis is the
    // final character, so ppid stays empty and the entry is skipped.
    std::string stat = fileText(entry.path() / "stat");
    // pid (comm) state ppid ...: comm may hold spaces and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) children.push_back(name + " " + state);
  }
  return children;
}

// Read errors other than an interruption end the loop like end of file, so the result may be
// partial or empty. The descriptor stays open and remains the caller's.
std::string readAll(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  return bytes;
}

std::string fileText(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(unreadable)";
  std::string text = readAll(fd);
  close(fd);
  return text;
}

std::string binaryFixture() {
  std::string bytes;
  for (int round = 0; round < 2; ++round)
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

void writeFileFor(const User& user, const std::string& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  (void)!chown(path.c_str(), user.uid, user.gid);
  // The mode is set after chown, since a change of owner can clear set-user-ID bits.
  chmod(path.c_str(), mode);
}

// argv must begin with a path, as PATH is not searched. The read ends in the result belong to the
// caller until finish closes them.
Started startProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     int reportFd) {
  Started started;
  int out[2], err[2], report[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return started;
  if (pipe2(err, O_CLOEXEC) != 0) return started;
  if (reportFd >= 0 && pipe2(report, O_CLOEXEC) != 0) return started;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (reportFd >= 0) posix_spawn_file_actions_adddup2(&actions, report[1], reportFd);
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> args, envp;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&started.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Only the program may keep the write ends, or finish would never reach end of file.
  close(out[1]);
  close(err[1]);
  if (report[1] >= 0) close(report[1]);
  started.out = out[0];
  started.err = err[0];
  started.report = report[0];
  // The read ends stay set on a failed start; finish reads them as empty, closes them and leaves
  // exit at -1.
  if (rc != 0) started.pid = -1;
  return started;
}

// Consumes the Started value: its descriptors are closed and its process reaped, so it can be
// finished only once.
Finished finish(Started started) {
  Finished finished;
  finished.out = readAll(started.out);
  finished.err = readAll(started.err);
  if (started.report >= 0) finished.report = readAll(started.report);
  for (int fd : {started.out, started.err, started.report})
    if (fd >= 0) close(fd);
  if (started.pid < 0) return finished;
  int status;
  while (waitpid(started.pid, &status, 0) < 0)
    if (errno != EINTR) return finished;
  // A program ended by SIGTERM, signal 15, gives 143, as a shell would report it.
  finished.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return finished;
}

std::vector<std::string> environmentWithout(const std::vector<std::string>& names) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool dropped = false;
    // The comparison includes the equals sign, so naming HOME drops "HOME=/root" but keeps
    // "HOMEPAGE=x".
    for (const auto& name : names)
      dropped = dropped || entry.compare(0, name.size() + 1, name + "=") == 0;
    if (!dropped) env.push_back(entry);
  }
  return env;
}

// Folders that may not be entered are skipped, and another error ends the walk with the matches so
// far. A missing folder gives an empty list, so an empty result alone does not prove that anything
// was searched.
std::vector<std::string> filesContaining(const std::string& folder, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && fileText(it->path()).find(needle) != std::string::npos)
      found.push_back(it->path());
  }
  return found;
}

}  // namespace vostrel::test
