// Authorization Services: the administrator right and running a tool with it,
// as the Security framework spells them.
//
// Backed by sudo. The one right the platform knows, "system.privilege.admin"
// (kAuthorizationRightExecute), is sudo's cached credential: it is obtained
// with `sudo -A -v`, where the askpass program is the authentication dialog,
// checked without interaction with `sudo -n -v`, and destroyed with `sudo -k`.
// sudo keeps one credential for the whole process (every sudo it spawns
// shares it), so a right held by any reference of the process is held by all
// of them. (A process with a controlling terminal shares it with the
// terminal's session instead, as sudo keys it on the terminal then.) A
// process that already runs as root holds the right without a dialog and
// runs tools itself.
//
// The authentication dialog is the program named by SUDO_ASKPASS, else the
// platform's own vostrel-askpass beside libvostrel-platform.so. It is told
// the asking application's name (the process name) and reports a cancelled
// or impossible dialog back, so that a cancel (errAuthorizationCanceled) is
// told apart from a refused password (errAuthorizationDenied). A program of
// SUDO_ASKPASS that does not report makes a cancel read as a refusal.
//
// AuthorizationExecuteWithPrivileges runs the tool as root (`sudo -n -- tool
// arguments...`), with standard input /dev/null,
// standard output the communications pipe and standard error the caller's.
// The pipe is a read-only stdio stream on a real descriptor (fileno works).
// The tool's process is reaped by the platform when it ends, and the pipe
// reaches end of file only after that, so a caller that reads to the end and
// fclose()s the stream leaves no zombie behind; closing the stream earlier is
// allowed too (the tool then writes into a broken pipe).
//
// Left out: rights other than "system.privilege.admin" (refused), the
// environment's items (prompt, icon, user name and password: ignored),
// external forms, AuthorizationCopyInfo, asynchronous requests, writing to
// the tool through the pipe, and pre-authorization for another process
// (kAuthorizationFlagPreAuthorize is accepted and changes nothing). No
// password passes through this process.
#pragma once

#include <platform/ObjCTypes.h>

#include <cstdio>

using AuthorizationFlags = UInt32;
enum : AuthorizationFlags {
  kAuthorizationFlagDefaults = 0,
  kAuthorizationFlagInteractionAllowed = 1 << 0,
  kAuthorizationFlagExtendRights = 1 << 1,
  kAuthorizationFlagPartialRights = 1 << 2,
  kAuthorizationFlagDestroyRights = 1 << 3,
  kAuthorizationFlagPreAuthorize = 1 << 4,
};

enum : OSStatus {
  errAuthorizationSuccess = 0,
  errAuthorizationInvalidSet = -60001,
  errAuthorizationInvalidRef = -60002,
  errAuthorizationInvalidTag = -60003,
  errAuthorizationInvalidPointer = -60004,
  errAuthorizationDenied = -60005,
  errAuthorizationCanceled = -60006,
  errAuthorizationInteractionNotAllowed = -60007,
  errAuthorizationInternal = -60008,
  errAuthorizationExternalizeNotAllowed = -60009,
  errAuthorizationInternalizeNotAllowed = -60010,
  errAuthorizationInvalidFlags = -60011,
  errAuthorizationToolExecuteFailure = -60031,
  errAuthorizationToolEnvironmentError = -60032,
  errAuthorizationBadAddress = -60033,
};

// The right to run tools as administrator.
#define kAuthorizationRightExecute "system.privilege.admin"

using AuthorizationString = const char*;

struct AuthorizationItem {
  AuthorizationString name;
  std::size_t valueLength;
  void* value;
  UInt32 flags;
};

struct AuthorizationItemSet {
  UInt32 count;
  AuthorizationItem* items;
};

using AuthorizationRights = AuthorizationItemSet;
using AuthorizationEnvironment = AuthorizationItemSet;

#define kAuthorizationEmptyEnvironment nullptr

// An authorization session, opaque. Valid from AuthorizationCreate until
// AuthorizationFree; a freed or made-up reference answers
// errAuthorizationInvalidRef, never a crash.
struct AuthorizationOpaqueRef;
using AuthorizationRef = const AuthorizationOpaqueRef*;

// Makes a new reference in *authorization. With rights, asks for them as
// AuthorizationCopyRights does with the same flags; when that fails, no
// reference is made and its status is answered. A NULL authorization asks
// for the rights and keeps no reference.
OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization);

// Asks for the rights on the reference. Without kAuthorizationFlagExtendRights
// it only tells whether they are held (errAuthorizationDenied when not). With
// it, a right not held is obtained: through the authentication dialog when
// kAuthorizationFlagInteractionAllowed is given (errAuthorizationCanceled
// when the user cancels, errAuthorizationDenied when the password is refused
// or the user may not administer, errAuthorizationInteractionNotAllowed when
// the dialog cannot be shown), otherwise without one
// (errAuthorizationInteractionNotAllowed when a password would be needed).
// kAuthorizationFlagPartialRights answers success with the rights obtained;
// kAuthorizationFlagDestroyRights answers the status without keeping what
// the call obtained. The call waits for the user. With authorizedRights,
// the rights granted are copied into a new set there (NULL on failure),
// which the caller frees with AuthorizationFreeItemSet.
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment,
                                 AuthorizationFlags flags, AuthorizationRights** authorizedRights);

// Runs pathToTool (an absolute path) as root with the arguments (a
// NULL-terminated list without the tool's name; NULL for none), when the
// process holds "system.privilege.admin": errAuthorizationDenied, with
// nothing run, when it does not. options must be kAuthorizationFlagDefaults.
// errAuthorizationToolExecuteFailure when the tool cannot be started. On
// success *communicationsPipe (when not NULL) is a stream carrying the
// tool's standard output, which the caller fclose()s; on failure it is NULL.
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags options, char* const* arguments,
                                            FILE** communicationsPipe);

// Frees the reference. With kAuthorizationFlagDestroyRights, the rights it
// holds are destroyed: sudo's credential is invalidated once no other
// reference of the process holds the right (errAuthorizationInternal when
// that fails; the reference is freed all the same). While other calls rely
// on the credential (a request being granted, a tool started and not yet
// ended), it is invalidated when the last of them is done instead, unless a
// reference obtains the right meanwhile and so keeps it.
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);

// Frees a set that AuthorizationCopyRights made; any other pointer answers
// errAuthorizationInvalidSet and is left alone.
OSStatus AuthorizationFreeItemSet(AuthorizationItemSet* set);
