// Desktop entries as applications: the applications folders listed (their
// subfolders too), each *.desktop file read with GKeyFile, desktop file
// IDs and their precedence, Hidden, TryExec and the Exec program looked
// for on PATH, and the mimeapps.list files; kept as one catalog under
// leases of a folder watch of its own, or checked with stat where no watch
// can be had. See DesktopEntries.h.
#include <launchservices/DesktopEntries.h>

#include <files/XdgFolders.h>

#include <files/Paths.h>

#include <glib.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vostrel::ls {

using files::FileStamp;
using files::FolderWatch;
using files::joinPath;

namespace {

constexpr const char* kGroup = "Desktop Entry";

const char* setting(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GChars = std::unique_ptr<gchar, GFree>;

// Only keys the group has are read: GLib words the error of a missing key
// through gettext even when no error is asked for, and the first such
// message loads its translations.
bool hasKey(GKeyFile* file, const char* key) { return g_key_file_has_key(file, kGroup, key, nullptr) != FALSE; }

std::string stringKey(GKeyFile* file, const char* key) {
  GChars value(hasKey(file, key) ? g_key_file_get_string(file, kGroup, key, nullptr) : nullptr);
  return value ? std::string(value.get()) : std::string();
}

bool booleanKey(GKeyFile* file, const char* key) {
  return hasKey(file, key) && g_key_file_get_boolean(file, kGroup, key, nullptr) != FALSE;
}

// Adds the locale forms one language is matched as, most specific first.
void addLocaleForms(std::string_view language, std::vector<std::string>& out) {
  std::string l(language);
  std::replace(l.begin(), l.end(), '-', '_');
  if (auto dot = l.find('.'); dot != std::string::npos) {
    const auto at = l.find('@', dot);
    l = l.substr(0, dot) + (at == std::string::npos ? std::string() : l.substr(at));
  }
  const auto at = l.find('@');
  const std::string modifier = at == std::string::npos ? std::string() : l.substr(at);
  const std::string base = l.substr(0, at);
  const auto underscore = base.find('_');
  const std::string lang = base.substr(0, underscore);
  if (lang.empty()) return;
  auto add = [&](std::string form) {
    if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
  };
  if (underscore != std::string::npos) {
    if (!modifier.empty()) add(base + modifier);
    add(base);
  }
  if (!modifier.empty()) add(lang + modifier);
  add(lang);
}

}  // namespace

std::vector<std::string> localeForms(const std::vector<std::string>& languages) {
  std::vector<std::string> forms;
  for (const auto& language : languages) addLocaleForms(language, forms);
  return forms;
}

const std::string& DesktopEntry::localizedName(const std::vector<std::string>& languages) const {
  if (localizedNames.empty()) return name;
  return nameForLocales(localeForms(languages));
}

const std::string& DesktopEntry::nameForLocales(const std::vector<std::string>& forms) const {
  for (const auto& form : forms)
    for (const auto& [locale, localized] : localizedNames)
      if (locale == form) return localized;
  return name;
}

std::string_view DesktopEntry::programName() const {
  std::string_view p = program;
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

ParsedEntry parseDesktopEntry(std::string_view bytes) {
  ParsedEntry out;
  GKeyFile* file = g_key_file_new();
  struct Free {
    GKeyFile* f;
    ~Free() { g_key_file_free(f); }
  } freeFile{file};
  if (!g_key_file_load_from_data(file, bytes.data(), bytes.size(), G_KEY_FILE_KEEP_TRANSLATIONS, nullptr) ||
      !g_key_file_has_group(file, kGroup)) {
    return out;
  }
  if (stringKey(file, "Type") != "Application") {
    out.state = ParsedEntry::State::NotApplication;
    return out;
  }
  if (booleanKey(file, "Hidden")) {
    out.state = ParsedEntry::State::Hidden;
    return out;
  }
  DesktopEntry& e = out.entry;
  e.name = stringKey(file, "Name");
  if (e.name.empty()) return out;  // Name is required
  gsize count = 0;
  if (gchar** keys = g_key_file_get_keys(file, kGroup, &count, nullptr)) {
    for (gsize i = 0; i < count; ++i) {
      const std::string_view key = keys[i];
      if (!key.starts_with("Name[") || !key.ends_with("]") || key.size() < 7) continue;
      std::string localized = stringKey(file, keys[i]);
      if (!localized.empty())
        e.localizedNames.emplace_back(std::string(key.substr(5, key.size() - 6)), std::move(localized));
    }
    g_strfreev(keys);
  }
  if (const std::string exec = stringKey(file, "Exec"); !exec.empty()) {
    gint argc = 0;
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) return out;
    if (argc > 0) e.program = argv[0];
    g_strfreev(argv);
  }
  out.tryExec = stringKey(file, "TryExec");
  e.icon = stringKey(file, "Icon");
  e.noDisplay = booleanKey(file, "NoDisplay");
  gchar** types =
      hasKey(file, "MimeType") ? g_key_file_get_string_list(file, kGroup, "MimeType", &count, nullptr) : nullptr;
  if (types) {
    for (gsize i = 0; i < count; ++i)
      if (*types[i]) e.mimeTypes.emplace_back(types[i]);
    g_strfreev(types);
  }
  out.state = ParsedEntry::State::Application;
  return out;
}

std::vector<std::string> applicationsFolders() {
  std::vector<std::string> out;
  for (const auto& base : files::xdgDataFolders()) out.push_back(joinPath(base, "applications"));
  return out;
}

const DesktopEntry* DesktopEntries::Catalog::entryAtPath(std::string_view path) const {
  const auto it = byPath.find(path);
  return it == byPath.end() ? nullptr : entries[it->second].get();
}

// --- Reading -------------------------------------------------------------------

DesktopEntries::DesktopEntries() : ownWatch_(std::make_unique<FolderWatch>()), watches_(*ownWatch_) {}
DesktopEntries::DesktopEntries(FolderWatch& watch) : watches_(watch) {}
DesktopEntries::~DesktopEntries() = default;

DesktopEntries& DesktopEntries::shared() {
  // Never destroyed: threads of the host may still ask while the process exits.
  static DesktopEntries* const entries = new DesktopEntries(FolderWatch::shared());
  return *entries;
}

DesktopEntries::ReadCounts DesktopEntries::readCounts() const {
  return {filesRead_.load(std::memory_order_relaxed), catalogsBuilt_.load(std::memory_order_relaxed)};
}

// The parsed file at `path`: what was kept while the file is unchanged,
// else read again. `dependency` receives what the answer depends on.
std::shared_ptr<const ParsedEntry> DesktopEntries::entryFile(const std::string& path, Dependency& dependency) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = files_.find(path); it != files_.end() && it->second.file.stillTrue()) {
      dependency = it->second.file;
      return it->second.parsed;
    }
  }
  KeptFile kept;
  kept.file.path = path;
  kept.file.lease = watches_.lease(path, FolderWatch::Use::Contents);
  const struct timespec start = files::coarseNow();
  std::string bytes;
  struct stat st;
  filesRead_.fetch_add(1, std::memory_order_relaxed);
  if (files::readFile(path.c_str(), bytes, st, detail::kDesktopEntryLimit)) {
    kept.file.present = true;
    kept.file.stamp = FileStamp::of(st, start);
    kept.parsed = std::make_shared<const ParsedEntry>(parseDesktopEntry(bytes));
  } else {
    struct stat now;
    kept.file.present = ::stat(path.c_str(), &now) == 0;
    if (kept.file.present) kept.file.stamp = FileStamp::of(now, start);
  }
  dependency = kept.file;
  auto parsed = kept.parsed;
  std::lock_guard lock(mutex_);
  files_[path] = std::move(kept);
  return parsed;
}

namespace {

struct Found {
  std::string id, path;
};

// The *.desktop files below `folder` with their desktop file IDs, and the
// folders listed (for the leases on their names).
template <typename OnFolder>
void listFolder(const std::string& folder, const std::string& prefix, std::size_t depth, std::vector<Found>& files,
                OnFolder& onFolder) {
  // Before the names are read: a change made while listing ends the lease.
  onFolder(folder);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::pair<std::string, bool>> names;  // name, is a folder
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st;
      isFolder = ::stat(joinPath(folder, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isFolder || (name.size() > 8 && name.ends_with(".desktop"))) names.emplace_back(name, isFolder);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& [name, isFolder] : names) {
    if (files.size() >= detail::kFilesPerFolder) return;
    if (isFolder) {
      if (depth + 1 < detail::kFolderDepth) listFolder(joinPath(folder, name), prefix + name + "-", depth + 1, files, onFolder);
    } else {
      files.push_back({prefix + name, joinPath(folder, name)});
    }
  }
}

bool programFound(const std::string& program) {
  if (program.empty()) return true;
  GChars found(g_find_program_in_path(program.c_str()));
  return found != nullptr;
}

std::string currentSettings() {
  std::string s;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "PATH"}) {
    const char* v = std::getenv(name);
    s += v ? v : "";
    s += '\0';
  }
  return s;
}

}  // namespace

void DesktopEntries::dependOnPathFolders(std::vector<Dependency>& dependencies) {
  const char* path = setting("PATH");
  if (!path) return;
  std::string_view list = path;
  while (true) {
    const auto colon = list.find(':');
    const std::string_view dir = list.substr(0, colon);
    if (!dir.empty() && dir.front() == '/')
      dependencies.push_back(Dependency::on(watches_, std::string(dir), FolderWatch::Use::Names));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
}

std::shared_ptr<DesktopEntries::Built> DesktopEntries::build(std::string settings,
                                                            const std::function<void()>& reading) {
  catalogsBuilt_.fetch_add(1, std::memory_order_relaxed);
  auto built = std::make_shared<Built>();
  built->settings = std::move(settings);
  auto catalog = std::make_shared<Catalog>();
  catalog->folders = applicationsFolders();

  // Whether each program an entry names is installed, looked for once a
  // build. The PATH folders' names are depended on before the first program
  // is looked for there: a program installed or removed there changes which
  // entries are installed. An absolute program is looked at where it is.
  // Both by name only: the program's mode is looked at when the catalog is
  // built, but a chmod alone is not watched for (attributes of /usr/bin
  // would cost the kernel a walk of its thousands of entries).
  StringMap<bool> programs;
  bool pathWatched = false;
  auto installed = [&](const std::string& program) {
    if (program.empty()) return true;
    if (const auto it = programs.find(program); it != programs.end()) return it->second;
    if (program.front() == '/') {
      built->dependencies.push_back(Dependency::on(watches_, program, FolderWatch::Use::Names));
    } else if (!pathWatched) {
      pathWatched = true;
      dependOnPathFolders(built->dependencies);
    }
    return programs.emplace(program, programFound(program)).first->second;
  };

  bool readingTold = false;
  for (std::size_t f = 0; f < catalog->folders.size(); ++f) {
    std::vector<Found> found;
    auto onFolder = [&](const std::string& folder) {
      built->dependencies.push_back(Dependency::on(watches_, folder, FolderWatch::Use::Listing));
    };
    listFolder(catalog->folders[f], "", 0, found, onFolder);
    if (reading && !found.empty() && !readingTold) {
      readingTold = true;
      reading();
    }
    for (auto& [id, path] : found) {
      if (!catalog->idFolders.emplace(id, f).second) continue;  // hidden by an earlier file of the ID
      Dependency dependency;
      auto parsed = entryFile(path, dependency);
      built->dependencies.push_back(std::move(dependency));
      if (!parsed || parsed->state != ParsedEntry::State::Application) continue;
      if (!installed(parsed->tryExec) || !installed(parsed->entry.program)) continue;
      auto entry = std::make_shared<DesktopEntry>(parsed->entry);
      entry->id = id;
      entry->path = path;
      entry->folder = f;
      catalog->byPath.emplace(entry->path, catalog->entries.size());
      catalog->byId.emplace(entry->id, catalog->entries.size());
      catalog->entries.push_back(std::move(entry));
    }
  }

  for (auto& [path, folder] : mimeAppsFiles(catalog->folders)) {
    Dependency dependency = Dependency::on(watches_, path, FolderWatch::Use::Contents);
    MimeAssociations::List list;
    list.path = path;
    list.folder = folder;
    std::string bytes;
    struct stat st;
    if (files::readFile(path.c_str(), bytes, st, detail::kMimeAppsLimit)) parseMimeAppsList(bytes, list);
    built->dependencies.push_back(std::move(dependency));
    catalog->associations.lists.push_back(std::move(list));
  }
  built->catalog = std::move(catalog);
  return built;
}

std::shared_ptr<const DesktopEntries::Catalog> DesktopEntries::catalog(const std::function<void()>& reading) {
  watches_.drain();
  std::shared_ptr<Built> built;
  std::string settings;  // copied only when no built catalog has them
  {
    std::lock_guard lock(mutex_);
    if (!environment_.unchanged()) settings_ = currentSettings();
    if (built_ && built_->settings == settings_) {
      built = built_;
    } else {
      settings = settings_;
    }
  }
  if (built && std::all_of(built->dependencies.begin(), built->dependencies.end(),
                           [](const Dependency& d) { return d.stillTrue(); })) {
    return built->catalog;
  }
  auto next = build(built ? built->settings : std::move(settings), reading);
  std::lock_guard lock(mutex_);
  built_ = next;
  // Files changed or gone since they were read are given up (those read
  // again are kept anew).
  std::erase_if(files_, [](const auto& kept) { return !kept.second.file.stillTrue(); });
  return next->catalog;
}

std::pair<std::shared_ptr<const DesktopEntries::Catalog>, const DesktopEntry*> DesktopEntries::entryAtPath(
    std::string_view path) {
  if (!path.ends_with(".desktop")) return {nullptr, nullptr};
  watches_.drain();
  {
    std::lock_guard lock(mutex_);
    if (built_) {
      const auto& catalog = built_->catalog;
      if (const DesktopEntry* entry = catalog->entryAtPath(path)) {
        if (auto it = files_.find(path); it != files_.end() && it->second.file.stillTrue()) return {catalog, entry};
      }
    }
  }
  auto catalog = this->catalog();
  const DesktopEntry* entry = catalog->entryAtPath(path);
  return {entry ? catalog : nullptr, entry};
}

const DesktopEntry* findDesktopEntry(const DesktopEntries::Catalog& catalog, std::string_view name,
                                     const std::vector<std::string>& languages) {
  if (name.empty()) return nullptr;
  if (const auto it = catalog.byId.find(std::string(name) + ".desktop"); it != catalog.byId.end()) {
    // byId holds each ID once; an ID is in one folder only.
    return catalog.entries[it->second].get();
  }
  for (const auto& e : catalog.entries)
    if (e->name == name) return e.get();
  const std::vector<std::string> forms = localeForms(languages);
  for (const auto& e : catalog.entries)
    if (e->nameForLocales(forms) == name) return e.get();
  for (const auto& e : catalog.entries)
    if (!e->program.empty() && (e->programName() == name || e->program == name)) return e.get();
  return nullptr;
}

}  // namespace vostrel::ls
