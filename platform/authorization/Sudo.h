// What Authorization Services asks of sudo, and the seams behind it.
//
// Without a terminal, sudo keeps its cached credential for the process that
// spawns it and that process's session, so the right is obtained, checked
// and destroyed by sudo runs spawned here, in this process's session, and a
// tool that runs under `sudo -n` is spawned here too. The askpass program
// reports a cancelled or impossible dialog on the descriptor named by
// VOSTREL_ASKPASS_FD (sudo closes every descriptor above standard error
// before it runs the askpass, so the report goes through sudo's standard
// input, a socket whose other end is read here after sudo has ended).
//
// A validation's answer stays true only while nothing destroys the
// credential, so validating and running take a CredentialUse
// (Credential.h), and `sudo -k` is run by Credential.cpp alone.
//
// Every side effect goes through SystemCalls, so that a test can make
// spawning or waiting fail as the real calls fail, point at another sudo, or
// take the root or the non-root path whatever the user running the test.
// No password passes through them: sudo and its askpass talk to each other.
// Private to the platform; tests include it.
#pragma once

#include "Credential.h"

#include <platform/Authorization.h>

#include <foundation/Seam.h>

#include <spawn.h>
#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>

namespace vostrel::authorization {

// The side effects of the sudo runs, as one replaceable set: the seam of
// foundation/Seam.h. The default methods are the real ones; a test derives
// and overrides what it plays.
class SystemCalls {
 public:
  virtual ~SystemCalls();
  // posix_spawn's shape.
  virtual int spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                    const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);
  // waitpid's shape.
  virtual pid_t wait(pid_t pid, int* status, int options);
  // Whether the process runs as root (real and effective user 0).
  virtual bool runningAsRoot();
  // The sudo program, an absolute path.
  virtual std::string sudo();
  // The platform's own askpass: vostrel-askpass in libexec/ beside the
  // loaded platform library; empty when the library's own path cannot be
  // had.
  virtual std::string askpass();
};

// Installs calls (nullptr: the real ones) and returns the ones in place.
// A sudo run in progress keeps the ones it started with.
std::shared_ptr<SystemCalls> setSystemCalls(std::shared_ptr<SystemCalls> calls);
std::shared_ptr<SystemCalls> systemCalls();
using ScopedSystemCalls = ScopedCalls<SystemCalls, &setSystemCalls>;

// What a sudo run for the credential came to.
enum class CredentialOutcome {
  Granted,      // the credential is valid (or the process is root)
  Refused,      // sudo said no: a wrong password, a user who may not administer,
                // or (without interaction) a password would be needed
  Cancelled,    // the askpass reported that the user cancelled
  Unavailable,  // the askpass reported that it could not show its dialog
  Failed,       // sudo could not be run or waited for, or no askpass exists
};

// `sudo -A -v` (interactive) or `sudo -n -v`; a Granted answer holds while
// the use lasts.
CredentialOutcome validateCredential(bool interactive, const CredentialUse& use);
// `sudo -k`; true when it ran and succeeded (or the process is root). Only
// Credential.cpp runs it, when nothing relies on the credential.
bool invalidateCredential();

// Starts the tool as root: under `sudo -n --` unless the process is root.
// stdin is /dev/null, stdout the pipe handed out in *pipe (or /dev/null when
// pipe is NULL), stderr the caller's. A reaper thread waits for the process,
// then ends the use (under which the caller checked the credential) and
// lets go of the pipe's write end, so that end of file on the pipe means
// the process is reaped and the use is over. Answers
// errAuthorizationSuccess, errAuthorizationToolExecuteFailure or
// errAuthorizationInternal; does not check the credential.
OSStatus startTool(const char* path, char* const* arguments, FILE** pipe, CredentialUse use);

// The asking application's name as the dialog shows it.
std::string applicationName();

}  // namespace vostrel::authorization
