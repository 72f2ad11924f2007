// What starts a login item at login, as the Exec line and Name of its
// autostart entry, and the way back: the program an entry's Exec starts.
//
// An item starts as:
//   - an application bundle (a folder with Contents/): its executable,
//     Contents/MacOS/<CFBundleExecutable>. Reading Info.plist needs a plist
//     reader the core does not have: Launch Services installs the look-up
//     (setBundleExecutableLookup); without it (the core build) the
//     executable is Contents/MacOS/<the bundle's name without ".app">;
//   - a desktop entry application (a path ending in ".desktop" that reads as
//     an entry with an Exec key): that entry's own Exec, as it stands;
//   - anything else, or a bundle without an executable that may be run: the
//     file opened with the desktop's opener, xdg-open.
//
// The Exec form, chosen because it starts under every session's launcher
// (GIO, KDE's, systemd's autostart generator, all reading freedesktop.org's
// desktop entry quoting): each argument in double quotes with '"', '`',
// '$' and '\' escaped and '%' doubled. A program whose path holds a '%'
// cannot be the first argument: GIO looks the first argument up before it
// undoes "%%" and refuses the entry. Such a program is started through the
// shell instead, which only runs its first operand:
//   Exec=/bin/sh -c "exec \"\$0\"" "/path/with %% in it"
// A path holding a control character has no Exec form that every launcher
// reads alike, and a relative one names no one file: neither has a start
// command.
//
// Left out: the bundle's LSUIElement, arguments, and a desktop entry's
// TryExec, Path and Terminal keys (its Exec is copied, not its other keys).
#pragma once

#include <optional>
#include <string>

namespace vostrel::loginitems {

struct StartCommand {
  std::string exec;  // the Exec value, before escapeValue
  std::string name;  // the Name value
};

// What starts `path`; nullopt when it cannot be written (see above).
std::optional<StartCommand> startCommandFor(const std::string& path);

// The executable of the bundle at the path, or nullopt.
using BundleExecutableLookup = std::optional<std::string> (*)(const std::string& bundlePath);
void setBundleExecutableLookup(BundleExecutableLookup lookup);

// The program that an Exec line starts: its first argument, looked up on
// PATH unless it holds a '/'; empty when there is none, it is not found, or
// it is a relative path.
std::string programOfExec(const std::string& exec);

// The name a login item shows: its file name, without ".app".
std::string displayNameOf(const std::string& path);

}  // namespace vostrel::loginitems
