// The MIME database: names, aliases, parents and icon names from the MIME
// folders' own files, read here (MimeFolders.h) and kept while the shared
// folder watch (files/FolderWatch.h) says they are unchanged, so that a
// warm call costs one look at the watch's queue; the content of a file
// whose name gives no single type is judged by GIO's content guess, which
// alone reads the folders' magic.
//
// The guess is a call of the MIME module (MimeModule.h), opened the first
// time a file's name leaves its type open (or ahead of it, on an
// OpeningAhead's thread) and never closed. GIO keeps its folders
// process-wide: it is given the folders read here before each guess that
// follows a change of them. A module that cannot be opened is remembered,
// with one log line; a file whose name gives no single type is then the
// first its name gives, else an application/octet-stream.
//
// A name that several types' globs match leaves the type to the file's
// bytes, as GIO's guess does, even where one of them weighs more (x.py:
// Python at 60, Python 3 at 50); by name alone the heaviest is the answer.
// Where two or more weigh the same (foo.m: Objective-C and MATLAB sources)
// that answer is GIO's pick among them, so typeOfName opens the module for
// such a name too.
//
// Left out: the sniffing of more than 4096 bytes, as the file manager
// reads, and the lower case of letters beyond ASCII in names matched
// without regard to case.
#include <launchservices/MimeTypes.h>

#include "MimeModule.h"

#include <launchservices/MimeFolders.h>

#include <files/FolderWatch.h>
#include <files/XdgFolders.h>

#include <files/Paths.h>
#include <foundation/EnvironmentMark.h>
#include <foundation/HelperPrograms.h>

#include <platform/Foundation.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace vostrel::mime {
namespace {

constexpr std::size_t kSniffLength = 4096;

std::atomic<bool> moduleLooked{false};  // module() has its answer

const VostrelMimeCalls* module() {
  static const VostrelMimeCalls* const calls = [] {
    std::string failure;
    auto* entry = reinterpret_cast<VostrelMimeCallsEntry>(
        platformModuleSymbol(VOSTREL_LAUNCHSERVICES_MIME_MODULE, VOSTREL_LAUNCHSERVICES_MIME_CALLS, failure));
    const VostrelMimeCalls* found = entry ? entry() : nullptr;
    if (found == nullptr)
      NSLog(CFSTR("File types cannot be told, the MIME module cannot be loaded: %s"),
            entry ? "it gave no calls" : failure.c_str());
    moduleLooked.store(true, std::memory_order_release);
    return found;
  }();
  return calls;
}

std::mutex foldersMutex;
std::vector<std::string> settingsFolders;  // what the settings said when last looked at
bool foldersSet = false;
EnvironmentMark environment;  // the settings are read again only when it changes
std::vector<std::string> chosenFolders;  // read from now on: the settings', or the last useFolders'
std::shared_ptr<const detail::MimeFolders> kept;  // as read from chosenFolders
std::vector<std::string> moduleFolders;  // what GIO was last given
bool moduleFoldersSet = false;

files::FolderWatch& watch() { return files::FolderWatch::shared(); }

// The folders' data as they are now; read again when the settings name
// other folders than when last looked at (they are read again only when
// the environment has changed), or a file read has changed.
std::shared_ptr<const detail::MimeFolders> database() {
  std::lock_guard lock(foldersMutex);
  if (!environment.unchanged() || !foldersSet) {
    auto now = defaultFolders();
    if (!foldersSet || now != settingsFolders) {
      chosenFolders = now;
      settingsFolders = std::move(now);
      foldersSet = true;
      kept.reset();
    }
  }
  watch().drain();
  if (!kept || !kept->stillTrue()) kept = std::make_shared<const detail::MimeFolders>(chosenFolders, watch());
  return kept;
}

// The module's calls, GIO reading the folders read here; nullptr without
// the module.
const VostrelMimeCalls* gio() {
  const VostrelMimeCalls* calls = module();
  if (calls == nullptr) return nullptr;
  std::lock_guard lock(foldersMutex);
  if (moduleFoldersSet && moduleFolders == chosenFolders) return calls;
  std::vector<const char*> dirs;
  dirs.reserve(chosenFolders.size() + 1);
  for (const auto& f : chosenFolders) dirs.push_back(f.c_str());
  dirs.push_back(nullptr);
  calls->setFolders(dirs.data());
  moduleFolders = chosenFolders;
  moduleFoldersSet = true;
  return calls;
}

// The file name at the end of a path.
std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct Free {
  void operator()(char* s) const { std::free(s); }
};
using Owned = std::unique_ptr<char, Free>;

std::string guess(const VostrelMimeCalls& calls, const char* name, const unsigned char* data, std::size_t size,
                  bool* uncertain) {
  int unsure = 0;
  Owned type(calls.guess(name, data, size, &unsure));
  if (uncertain) *uncertain = unsure != 0;
  return type ? std::string(type.get()) : std::string("application/octet-stream");
}

// The first bytes of a regular file, read without blocking; false when it
// cannot be read or is no regular file by the time it is open.
bool readStart(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    out.resize(kSniffLength);
    std::size_t have = 0;
    while (have < out.size()) {
      const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    out.resize(have);
  }
  ::close(fd);
  return ok;
}

}  // namespace

OpeningAhead::OpeningAhead(std::string_view path) {
  if (moduleLooked.load(std::memory_order_acquire)) return;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A name that gives one type leaves GIO out of it; a folder's name may
  // not, and its one stat is left to typeOfFile.
  if (database()->typesOfName(baseName(path)).size() == 1) return;
  try {
    thread_ = std::thread([] { module(); });
  } catch (const std::exception&) {
    // No thread now (none left, or no memory for one): the first query
    // that needs the module opens it itself.
  }
}

OpeningAhead::~OpeningAhead() {
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> defaultFolders() {
  std::vector<std::string> out;
  for (const auto& base : files::xdgDataFolders()) out.push_back(files::joinPath(base, "mime"));
  return out;
}

void useFolders(const std::vector<std::string>& folders) {
  auto now = defaultFolders();
  std::lock_guard lock(foldersMutex);
  // The settings are followed again once they change.
  settingsFolders = std::move(now);
  foldersSet = true;
  chosenFolders = folders;
  kept.reset();
  moduleFoldersSet = false;
}

std::string typeOfName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return {};
  // As GIO's guess: a path that ends in '/' names a folder, and only the
  // last component counts.
  if (name.back() == '/') return "inode/directory";
  name = baseName(name);
  const auto data = database();
  const auto types = data->typesOfName(name);
  if (types.empty()) return {};
  if (types.size() == 1 || types[0].weight > types[1].weight) return std::string(types.front().type);
  const VostrelMimeCalls* calls = gio();
  if (calls == nullptr) return std::string(types.front().type);
  bool uncertain = false;
  std::string type = guess(*calls, std::string(name).c_str(), nullptr, 0, &uncertain);
  if (uncertain && type == "application/octet-stream") return {};
  return type;
}

std::string typeOfFile(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) return "application/octet-stream";
  const std::string name(baseName(p));
  struct stat st;
  const bool exists = ::stat(p.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return "inode/directory";
  const auto data = database();
  const auto types = data->typesOfName(name);
  if (types.size() == 1) return std::string(types.front().type);
  const VostrelMimeCalls* calls = gio();
  if (calls == nullptr) return types.empty() ? "application/octet-stream" : std::string(types.front().type);
  std::string start;
  if (!exists || !S_ISREG(st.st_mode) || !readStart(p, start)) return guess(*calls, name.c_str(), nullptr, 0, nullptr);
  // No bytes say text: GIO's content guess would say x-zerosize, its file
  // information says text/plain.
  if (start.empty()) return "text/plain";
  return guess(*calls, name.c_str(), reinterpret_cast<const unsigned char*>(start.data()), start.size(), nullptr);
}

bool isA(std::string_view type, std::string_view ancestor) {
  if (type.empty() || ancestor.empty()) return false;
  return database()->isA(type, ancestor);
}

std::vector<std::string> parentsOf(std::string_view type, std::size_t limit) {
  std::vector<std::string> out;
  if (type.empty() || type.find('\0') != std::string_view::npos) return out;
  const auto data = database();
  for (std::string_view p : data->parentsOf(type, limit)) out.emplace_back(p);
  return out;
}

std::vector<std::string> iconNames(std::string_view type) {
  std::vector<std::string> names;
  if (type.empty() || type.find('\0') != std::string_view::npos) return names;
  const auto data = database();
  std::string specific(data->icon(type));
  if (specific.empty()) {
    specific.assign(type);
    std::replace(specific.begin(), specific.end(), '/', '-');
  }
  std::string generic(data->genericIcon(type));
  if (generic.empty()) generic = std::string(type.substr(0, type.find('/'))) + "-x-generic";
  names.push_back(std::move(specific));
  if (names.front() != generic) names.push_back(std::move(generic));
  return names;
}

}  // namespace vostrel::mime
