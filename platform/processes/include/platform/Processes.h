// Process Manager: the user's application processes, found in the registry
// that they join so that Apple events can reach them.
//
// Maps GetNextProcess, GetProcessInformation and GetCurrentProcess onto a
// registry of application processes kept in the user's runtime folder:
// $XDG_RUNTIME_DIR/vostrel. When XDG_RUNTIME_DIR is unset or empty it is a
// folder no other user can take: /run/user/<uid>/vostrel when
// /run/user/<uid> is the user's, else vostrel-<uid> in the temporary folder
// ($TMPDIR, else /tmp), else, when another user holds that name,
// ~/.vostrel-runtime (said once in a log line); each short enough for a
// socket address. The folder is private to the user (mode 0700, owned by
// the user, not a symbolic link); it is made when missing, and one that is
// not private is refused with a log line that says why, never used.
//
// An application process joins the registry (processes/Registration.h,
// internal to the platform): it writes an entry (pid, start time,
// signature, bundle, socket path) and then listens on a Unix socket of its
// own for the events sent to it (AESend.h). A serial number is the pid in
// the high word and the low 32 bits of the process's start time (in clock
// ticks since boot, from /proc/<pid>/stat) in the low word, so a pid the
// kernel hands out again is never taken for the process that had it before.
// GetNextProcess lists the live entries of the user's own processes, in
// ascending serial number order; entries of processes that are gone are
// skipped and removed.
//
// Left out: processes that never registered (GetNextProcess lists
// application processes only, as the platform does, and here that means the
// ones that joined the registry), the system process, front/background
// state, SetFrontProcess, KillProcess, LaunchApplication (Launch Services'
// LSOpenApplication launches), and every ProcessInfoRec field but
// processSignature, processType, processNumber, processName and
// processAppRef, which are zero.
#pragma once

#include <platform/AppleEvents.h>
#include <platform/Files.h>

struct ProcessSerialNumber {
  UInt32 highLongOfPSN;
  UInt32 lowLongOfPSN;
};
using ProcessSerialNumberPtr = ProcessSerialNumber*;

enum : UInt32 {
  kNoProcess = 0,
  kSystemProcess = 1,
  kCurrentProcess = 2,
};

using StringPtr = unsigned char*;  // a Pascal string: a length byte, then the bytes
using Str255 = unsigned char[256];

struct ProcessInfoRec {
  UInt32 processInfoLength;
  StringPtr processName;  // NULL, or a Str255 to fill
  ProcessSerialNumber processNumber;
  UInt32 processType;
  OSType processSignature;
  UInt32 processMode;
  void* processLocation;
  UInt32 processSize;
  UInt32 processFreeMem;
  ProcessSerialNumber processLauncher;
  UInt32 processLaunchDate;
  UInt32 processActiveTime;
  FSRefPtr processAppRef;  // NULL, or an FSRef to fill
};
using ProcessInfoRecPtr = ProcessInfoRec*;

// From {0, kNoProcess}: the first registered live process; from a serial
// number: the next one after it (it need not be live any more).
// procNotFound after the last one. paramErr for NULL; permErr when the
// runtime folder is not private (the log line says why).
OSErr GetNextProcess(ProcessSerialNumber* psn) noexcept;

// The record of a live registered process; {0, kCurrentProcess} means this
// process. processInfoLength may be 0 (a cleared record) or the record's
// size; processName and processAppRef are filled only when they are not
// NULL: the name as a Pascal string (UTF-8, cut at a character boundary to
// 255 bytes) and a reference to the application bundle (or the executable,
// when it is not inside a bundle). procNotFound when the process is gone or
// never registered.
OSErr GetProcessInformation(const ProcessSerialNumber* psn, ProcessInfoRec* info) noexcept;

// This process's serial number, registered or not.
OSErr GetCurrentProcess(ProcessSerialNumber* psn) noexcept;

// Whether the two serial numbers name the same process.
OSErr SameProcess(const ProcessSerialNumber* psn1, const ProcessSerialNumber* psn2, Boolean* result) noexcept;
