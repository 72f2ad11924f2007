// The MIME database on GIO's content type calls (g_content_type_guess,
// g_content_type_is_a, the icon names of a type), which read
// shared-mime-info's files from the folders GIO is told and look again when
// those files change. GIO keeps its folders process-wide: they are set
// here whenever the settings name other folders than the last ones, so a
// caller that changes XDG_DATA_DIRS is answered from the new database.
//
// The calls are those of the MIME module (MimeModule.h), opened on the first
// one (or ahead of it, on an OpeningAhead's thread) and never closed. A
// module that cannot be opened is remembered, with one log line; the
// database then knows no type: a name has none, a file is an
// application/octet-stream (a folder still inode/directory), a type is only
// itself, and no type has icon names.
//
// Left out: a reader of our own (GIO's is as right and fast enough: its
// answers are kept by the callers that ask often), and the sniffing of
// more than 4096 bytes, as the file manager reads.
#include <launchservices/MimeTypes.h>

#include "MimeModule.h"

#include <files/XdgFolders.h>

#include <files/Paths.h>
#include <foundation/HelperPrograms.h>

#include <platform/Foundation.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

void setFolders(const VostrelMimeCalls& calls, const std::vector<std::string>& folders) {
  std::vector<const char*> dirs;
  dirs.reserve(folders.size() + 1);
  for (const auto& f : folders) dirs.push_back(f.c_str());
  dirs.push_back(nullptr);
  calls.setFolders(dirs.data());
}

// The module's calls, GIO reading the folders the settings name (unless
// they are those it was last given by them); nullptr without the module.
const VostrelMimeCalls* database() {
  const VostrelMimeCalls* calls = module();
  if (calls == nullptr) return nullptr;
  auto now = defaultFolders();
  std::lock_guard lock(foldersMutex);
  if (foldersSet && now == settingsFolders) return calls;
  setFolders(*calls, now);
  settingsFolders = std::move(now);
  foldersSet = true;
  return calls;
}

struct Free {
  void operator()(char* s) const { std::free(s); }
};
using Owned = std::unique_ptr<char, Free>;

std::string text(Owned s) { return s ? std::string(s.get()) : std::string(); }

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

OpeningAhead::OpeningAhead() {
  if (moduleLooked.load(std::memory_order_acquire)) return;
  try {
    thread_ = std::thread([] { module(); });
  } catch (const std::exception&) {
    // No thread now (none left, or no memory for one): the first query
    // opens the module itself.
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
  const VostrelMimeCalls* calls = module();
  if (calls == nullptr) return;
  auto now = defaultFolders();
  std::lock_guard lock(foldersMutex);
  // The settings are followed again once they change.
  settingsFolders = std::move(now);
  foldersSet = true;
  setFolders(*calls, folders);
}

std::string typeOfName(std::string_view name) {
  const VostrelMimeCalls* calls = database();
  const std::string n(name);
  if (calls == nullptr || n.empty() || n.find('\0') != std::string::npos) return {};
  bool uncertain = false;
  std::string type = guess(*calls, n.c_str(), nullptr, 0, &uncertain);
  if (uncertain && type == "application/octet-stream") return {};
  return type;
}

std::string typeOfFile(std::string_view path) {
  const VostrelMimeCalls* calls = database();
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) return "application/octet-stream";
  const auto slash = p.rfind('/');
  const char* name = slash == std::string::npos ? p.c_str() : p.c_str() + slash + 1;
  struct stat st;
  const bool exists = ::stat(p.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return "inode/directory";
  if (calls == nullptr) return "application/octet-stream";
  bool uncertain = false;
  std::string type = guess(*calls, name, nullptr, 0, &uncertain);
  if (!uncertain) return type;
  std::string start;
  if (!exists || !S_ISREG(st.st_mode) || !readStart(p, start)) return type;
  // No bytes say text: GIO's content guess would say x-zerosize, its file
  // information says text/plain.
  if (start.empty()) return "text/plain";
  return guess(*calls, name, reinterpret_cast<const unsigned char*>(start.data()), start.size(), nullptr);
}

bool isA(std::string_view type, std::string_view ancestor) {
  const VostrelMimeCalls* calls = database();
  const std::string t(type), a(ancestor);
  if (t.empty() || a.empty()) return false;
  if (calls == nullptr) return t == a;
  return calls->isA(t.c_str(), a.c_str()) != 0;
}

std::vector<std::string> iconNames(std::string_view type) {
  const VostrelMimeCalls* calls = database();
  const std::string t(type);
  std::vector<std::string> names;
  if (calls == nullptr || t.empty() || t.find('\0') != std::string::npos) return names;
  char* specific = nullptr;
  char* generic = nullptr;
  calls->iconNames(t.c_str(), &specific, &generic);
  std::string first = text(Owned(specific)), second = text(Owned(generic));
  if (!first.empty()) names.push_back(std::move(first));
  if (!second.empty() && (names.empty() || names.front() != second)) names.push_back(std::move(second));
  return names;
}

}  // namespace vostrel::mime
