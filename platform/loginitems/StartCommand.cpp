// What starts a login item (StartCommand.h): the bundle, desktop entry or
// document rules, and the program an entry's Exec line starts.
//
// Left out: what the header leaves out.
#include <loginitems/StartCommand.h>

#include <loginitems/DesktopEntry.h>

#include <files/FileStamp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace vostrel::loginitems {

namespace {

// Null until a look-up is installed; atomic, so that installing one may overlap startCommandFor on
// another thread.
std::atomic<BundleExecutableLookup> g_bundleLookup{nullptr};

constexpr std::size_t kEntryLimit = 1u << 20;

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// The regular-file test is needed beside X_OK, which on a folder only means that it may be
// searched.
bool isRunnableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Trailing slashes go first, so "/Applications/Mivra.app/" gives "Mivra.app"; "/" gives an empty
// name.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A desktop entry application's file: a regular file of a bounded size,
// read without blocking.
std::optional<DesktopEntry> readEntry(const std::string& path) {
  std::string text;
  struct stat st;
  // An unreadable file and a damaged entry both end as nullopt, which startCommandFor answers by
  // falling back to xdg-open.
  if (!files::readFile(path.c_str(), text, st, kEntryLimit)) return std::nullopt;
  return parseDesktopEntry(text);
}

std::string programExec(const std::string& program) {
  if (program.find('%') == std::string::npos) return quoteExecArgument(program);
  // The path travels as the operand $0 and never becomes part of the script, so the shell does not
  // interpret quotes or '$' in it. exec then replaces the shell with the program.
  return "/bin/sh -c " + quoteExecArgument("exec \"$0\"") + " " + quoteExecArgument(program);
}

}  // namespace

void setBundleExecutableLookup(BundleExecutableLookup lookup) { g_bundleLookup = lookup; }

std::string displayNameOf(const std::string& path) {
  std::string name = baseName(path);
  // The length test keeps a file named just ".app" from ending up with an empty name.
  if (name.size() > 4 && endsWith(name, ".app")) name.resize(name.size() - 4);
  return name;
}

std::optional<StartCommand> startCommandFor(const std::string& path) {
  // Relative, it would name another file for every launcher, and one
  // beginning with '-' would be read as an option of xdg-open.
  if (path.empty() || path.front() != '/') return std::nullopt;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  StartCommand start{std::string(), displayNameOf(path)};
  if (isFolder(path + "/Contents")) {
    std::optional<std::string> executable;
    // Loaded once, so the null test and the call see the same pointer. When an installed look-up
    // answers nullopt, the name-based guess below is not tried.
    if (BundleExecutableLookup lookup = g_bundleLookup.load()) {
      executable = lookup(path);
    } else {
      // "/Applications/Mivra.app" gives "/Applications/Mivra.app/Contents/MacOS/Mivra".
      executable = path + "/Contents/MacOS/" + displayNameOf(path);
    }
    if (executable && isRunnableFile(*executable)) {
      start.exec = programExec(*executable);
      return start;
    }
  } else if (endsWith(path, ".desktop")) {
    if (auto entry = readEntry(path)) {
      const std::string* exec = entry->find("Exec");
      if (exec && !exec->empty()) {
        start.exec = *exec;
        // Without a usable Name, the name taken from the file stays, ".desktop" included.
        if (const std::string* name = entry->find("Name"); name && !name->empty()) start.name = *name;
        return start;
      }
    }
  }
  // Also reached by a bundle with no runnable executable and by a desktop entry that is unreadable
  // or has no Exec.
  start.exec = "xdg-open " + quoteExecArgument(path);
  return start;
}

std::string programOfExec(const std::string& exec) {
  const auto words = splitExec(exec);
  if (!words || words->empty() || (*words)[0].empty()) return std::string();
  const std::string& program = (*words)[0];
  if (program.find('/') != std::string::npos) return program.front() == '/' ? program : std::string();
  const char* path = std::getenv("PATH");
  // The view borrows the environment's own string, so PATH must not be changed while the search
  // runs. An empty PATH counts as unset.
  std::string_view folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    // An empty folder, as in "/bin::/usr/bin", by convention means the current folder; it is
    // skipped.
    if (!folder.empty()) {
      std::string candidate = std::string(folder) + "/" + program;
      if (isRunnableFile(candidate)) return candidate;
    }
    // The last folder has no colon after it. Leaving here matters: npos + 1 wraps to 0, so nothing
    // would be removed and the loop would never end.
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::string();
}

}  // namespace vostrel::loginitems
