// The process registry's files, private to the processes component (and its
// tests): where entries and sockets live, how an entry is written and read,
// and whether the process behind one is still the one that wrote it.
//
// In the runtime folder, per registered process with serial number {H, L}:
//   H-L.entry   the entry, written to H-L.entry.tmp and renamed into place
//   H-L.sock    the socket, bound as H-L.bind and renamed into place once it
//               listens, so a socket that exists always accepts
// An entry is a few "key value" lines after the line "vostrel-process 1":
// pid, start, signature (8 hex digits), name, bundle and socket, values
// escaped with %XX for '%', control characters and DEL.
//
// Left out: anything callers of the public headers see.
#pragma once

#include <platform/Processes.h>
#include <processes/Registration.h>
#include <processes/SystemCalls.h>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vostrel::proc::detail {

// sun_path holds 108 bytes, the terminating zero included.
inline constexpr std::size_t kMaxSocketPath = 107;
// The longest name of a socket in the runtime folder: "H-L.sock" and
// "H-L.bind" with two 10-digit numbers.
inline constexpr std::size_t kLongestSocketName = 26;

// The start time of a process in clock ticks since boot, through the
// system calls' processStartTime; nullopt when there is no such process.
std::optional<std::uint64_t> startTimeOf(pid_t pid);
// What the kernel's processStartTime does: reads /proc/<pid>/stat.
bool readStartTime(pid_t pid, std::uint64_t* startTime);

// This process's serial number (pid, low word of its start time).
ProcessSerialNumber currentSerialNumber();

ProcessSerialNumber serialNumberOf(pid_t pid, std::uint64_t startTime);

// "H-L", the stem of the entry's and the socket's file names.
std::string stemOf(const ProcessSerialNumber& psn);

// Writes the entry atomically (temporary file, rename). false with errno.
bool writeEntry(const std::string& folder, const ProcessEntry& entry);

// Reads the entry of `psn` from `folder`; nullopt when there is none or it
// does not parse. Does not look at the process.
std::optional<ProcessEntry> readEntry(const std::string& folder, const ProcessSerialNumber& psn);

// Whether the process the entry describes is still running: its pid has the
// start time recorded.
bool isLive(const ProcessEntry& entry);

// The entry of a live process, or null; a stale entry found on the way is
// removed with its socket. The entry read is kept while its file is
// unchanged; whether the process runs is asked every time.
std::shared_ptr<const ProcessEntry> liveEntry(const std::string& folder, const ProcessSerialNumber& psn);

// Removes the entry and socket files of `psn` (whatever exists of them).
void removeFiles(const std::string& folder, const ProcessSerialNumber& psn);

// The serial numbers of every entry file in the folder, ascending (the
// names are kept while the folder's are unchanged); dead ones are removed
// on the way when `prune` is set.
std::vector<ProcessSerialNumber> listSerialNumbers(const std::string& folder, bool prune);

// %XX escaping of '%', control characters and DEL, and its reverse
// (nullopt for a malformed escape).
std::string escape(std::string_view raw);
std::optional<std::string> unescape(std::string_view escaped);

}  // namespace vostrel::proc::detail
