// The MIME database on GIO's content type calls (g_content_type_guess,
// g_content_type_is_a, the icon names of a type), which read
// shared-mime-info's files from the folders GIO is told and look again when
// those files change. GIO keeps its folders process-wide: they are set
// here whenever the settings name other folders than the last ones, so a
// caller that changes XDG_DATA_DIRS is answered from the new database.
//
// Left out: a reader of our own (GIO's is as right and fast enough: its
// answers are kept by the callers that ask often), and the sniffing of
// more than 4096 bytes, as the file manager reads.
#include <launchservices/MimeTypes.h>

#include <files/XdgFolders.h>

#include <files/Paths.h>

#include <gio/gio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace vostrel::mime {
namespace {

constexpr std::size_t kSniffLength = 4096;

std::mutex foldersMutex;
std::vector<std::string> settingsFolders;  // what the settings said when last looked at
bool foldersSet = false;

void setFolders(const std::vector<std::string>& folders) {
  std::vector<const char*> dirs;
  dirs.reserve(folders.size() + 1);
  for (const auto& f : folders) dirs.push_back(f.c_str());
  dirs.push_back(nullptr);
  g_content_type_set_mime_dirs(dirs.data());
}

// Makes GIO read the folders the settings name, unless they are those it
// was last given by them.
void followSettings() {
  auto now = defaultFolders();
  std::lock_guard lock(foldersMutex);
  if (foldersSet && now == settingsFolders) return;
  setFolders(now);
  settingsFolders = std::move(now);
  foldersSet = true;
}

struct GFreeString {
  void operator()(gchar* s) const { g_free(s); }
};
using GString_ = std::unique_ptr<gchar, GFreeString>;

std::string guess(const char* name, const unsigned char* data, std::size_t size, bool* uncertain) {
  gboolean unsure = FALSE;
  GString_ type(g_content_type_guess(name, data, size, &unsure));
  if (uncertain) *uncertain = unsure;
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
  setFolders(folders);
}

std::string typeOfName(std::string_view name) {
  followSettings();
  const std::string n(name);
  if (n.empty() || n.find('\0') != std::string::npos) return {};
  bool uncertain = false;
  std::string type = guess(n.c_str(), nullptr, 0, &uncertain);
  if (uncertain && type == "application/octet-stream") return {};
  return type;
}

std::string typeOfFile(std::string_view path) {
  followSettings();
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) return "application/octet-stream";
  const auto slash = p.rfind('/');
  const char* name = slash == std::string::npos ? p.c_str() : p.c_str() + slash + 1;
  struct stat st;
  const bool exists = ::stat(p.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return "inode/directory";
  bool uncertain = false;
  std::string type = guess(name, nullptr, 0, &uncertain);
  if (!uncertain) return type;
  std::string start;
  if (!exists || !S_ISREG(st.st_mode) || !readStart(p, start)) return type;
  // No bytes say text: GIO's content guess would say x-zerosize, its file
  // information says text/plain.
  if (start.empty()) return "text/plain";
  return guess(name, reinterpret_cast<const unsigned char*>(start.data()), start.size(), nullptr);
}

bool isA(std::string_view type, std::string_view ancestor) {
  followSettings();
  const std::string t(type), a(ancestor);
  if (t.empty() || a.empty()) return false;
  return g_content_type_is_a(t.c_str(), a.c_str()) != FALSE;
}

std::vector<std::string> iconNames(std::string_view type) {
  followSettings();
  const std::string t(type);
  std::vector<std::string> names;
  if (t.empty() || t.find('\0') != std::string::npos) return names;
  if (GIcon* icon = g_content_type_get_icon(t.c_str())) {
    if (G_IS_THEMED_ICON(icon)) {
      const gchar* const* all = g_themed_icon_get_names(G_THEMED_ICON(icon));
      if (all && all[0]) names.emplace_back(all[0]);
    }
    g_object_unref(icon);
  }
  if (GString_ generic{g_content_type_get_generic_icon_name(t.c_str())}; generic && names.size() < 2 &&
      (names.empty() || names.front() != generic.get())) {
    names.emplace_back(generic.get());
  }
  return names;
}

}  // namespace vostrel::mime
