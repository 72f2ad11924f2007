// Throw-away users for the administrator tests, and running a scenario as
// one of them.
//
// sudo's credential belongs to the process that spawns sudo, and root needs
// no password, so a scenario runs in a forked child that has become the user
// (in a session of its own, without a terminal), and hands back what it saw
// as named observations. The users are made by root (useradd, a random
// password set with chpasswd) and removed again; the administrator gets the
// sudoers rule "NAME ALL=(ALL) ALL", which asks for the password. A guardian
// process removes users, rule, sudo's timestamps and the fixture folder when
// this process ends, whichever way it ends, so a crashed test leaves no
// administrator with a known password behind.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vostrel::test {

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string password;
  std::string home;  // a folder of the user's own inside the fixture folder
};

class ThrowAwayUsers {
 public:
  // Makes an administrator and a user without any sudo rule; nullptr and a
  // reason in *why when that cannot be done.
  static std::unique_ptr<ThrowAwayUsers> make(std::string* why);
  ~ThrowAwayUsers();  // Removes everything and waits until it is gone.

  const User& admin() const { return admin_; }
  const User& plain() const { return plain_; }
  // root's, mode 0755: everybody reads it, nobody else writes it.
  const std::string& folder() const { return folder_; }

  ThrowAwayUsers(const ThrowAwayUsers&) = delete;
  ThrowAwayUsers& operator=(const ThrowAwayUsers&) = delete;

 private:
  ThrowAwayUsers() = default;
  User admin_, plain_;
  std::string folder_;
  std::string sudoers_;
  int guardianPipe_ = -1;
  pid_t guardian_ = -1;
};

// What a scenario saw, by name.
class Observations {
 public:
  void set(const std::string& key, const std::string& value) { values_[key] = value; }
  void set(const std::string& key, long value) { values_[key] = std::to_string(value); }
  // "(missing)" when the scenario never set it (it may have crashed first).
  std::string operator[](const std::string& key) const;
  std::string serialize() const;
  static Observations parse(const std::string& bytes);
  std::string describe() const;

 private:
  std::map<std::string, std::string> values_;
};

// Runs the scenario in a child process as the user, with these variables set
// (DISPLAY, XAUTHORITY and SUDO_ASKPASS are removed first); its standard
// output and error go to *output. The observation "exit" is the child's
// fate: "0" when the scenario ran to its end.
Observations asUser(const User& user, const std::vector<std::pair<std::string, std::string>>& env,
                    const std::function<void(Observations&)>& scenario, std::string* output);

// Helpers for scenarios (run inside the child).
// sudo with these arguments, spawned by this process with /dev/null for its
// descriptors: its exit status (-1: not run).
int sudo(std::vector<std::string> arguments);
// `sudo -n true`: whether this process holds sudo's credential (0: it does).
inline int sudoNonInteractively() { return sudo({"-n", "true"}); }
// The children of this process, "pid state" each (a zombie has state Z).
std::vector<std::string> childProcesses();
// Everything readable from the descriptor until end of file.
std::string readAll(int fd);
// The bytes of a file, or "(unreadable)".
std::string fileText(const std::string& path);
// Every byte value, twice: a tool's output that no text conversion may touch.
std::string binaryFixture();
// Writes a file and hands it to the user (mode 0600 unless given).
void writeFileFor(const User& user, const std::string& path, const std::string& text,
                  mode_t mode = 0600);
// A program started with pipes on its standard output and error and, when
// reportFd >= 0, a pipe whose write end it has as that descriptor.
struct Started {
  pid_t pid = -1;
  int out = -1, err = -1, report = -1;
};
struct Finished {
  int exit = -1;  // 128+N for signal N; -1 when it did not start
  std::string out, err, report;
};
// env is the whole environment, "NAME=value" each.
Started startProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     int reportFd);
Finished finish(Started started);
// This process's environment without the variables named.
std::vector<std::string> environmentWithout(const std::vector<std::string>& names);

// Every file below the folder whose bytes contain the needle.
std::vector<std::string> filesContaining(const std::string& folder, const std::string& needle);

}  // namespace vostrel::test
