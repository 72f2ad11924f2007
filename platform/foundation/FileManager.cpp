// NSFileManager's existence test and display names, and the user's
// preferred languages.
//
// displayNameAtPath: asks the source that Launch Services installs
// (foundation/DisplayNames.h); without one, an item's name is its file name.
//
// Within one autorelease pool a path's display name is looked up once and
// then kept, as the platform's Launch Services database keeps what it read:
// sorting applications by name asks for the same names many times in one
// call. The next pool looks again, so a change on disk shows in the next
// call. The names kept are the pool's own objects: pushing or popping any
// pool forgets them, so none is kept past its pool.
#include <platform/Foundation.h>

#include <foundation/DisplayNames.h>
#include <foundation/StringMap.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

std::atomic<vostrel::DisplayNameSource> g_displayNameSource{nullptr};

NSString* lookUp(NSString* path) {
  if (auto source = g_displayNameSource.load(std::memory_order_acquire)) return source(path);
  return path->lastPathComponent();
}

// The pool's first names have places of their own, whose strings keep
// their room from pool to pool: most pools ask for a few names only (one,
// or those of the handful of applications a sort compares), and map
// entries would cost more than the look-ups they save.
struct Memo {
  static constexpr std::size_t kPlaces = 8;
  std::uint64_t generation = 0;
  std::size_t used = 0;  // places taken
  std::string paths[kPlaces];
  NSString* names[kPlaces] = {};
  vostrel::StringMap<NSString*> more;  // autoreleased into the pool of `generation`, as `names`
};

constexpr std::size_t kMemoLimit = 16384;

// The calling thread's memo, emptied when its pool is no longer the one
// the names were kept in; null while the thread has no pool.
Memo* currentMemo() {
  const std::uint64_t generation = vostrel::autoreleasePoolGeneration();
  if (generation == 0) return nullptr;
  thread_local Memo memo;
  if (memo.generation != generation) {
    if (!memo.more.empty()) memo.more.clear();
    memo.used = 0;
    memo.generation = generation;
  }
  return &memo;
}

// The place of `path` in the memo, or Memo::kPlaces.
std::size_t placeOf(const Memo& memo, std::string_view path) {
  for (std::size_t i = 0; i < memo.used; ++i)
    if (memo.paths[i] == path) return i;
  return Memo::kPlaces;
}

}  // namespace

void vostrel::setDisplayNameSource(DisplayNameSource source) {
  g_displayNameSource.store(source, std::memory_order_release);
}

NSString* vostrel::keptDisplayName(std::string_view path) {
  Memo* memo = currentMemo();
  if (!memo || memo->used == 0) return nil;
  if (const std::size_t at = placeOf(*memo, path); at < Memo::kPlaces) return memo->names[at];
  const auto it = memo->more.find(path);
  return it == memo->more.end() ? nil : it->second;
}

NSString* vostrel::keepDisplayName(std::string_view path, NSString* name) {
  Memo* memo = currentMemo();
  if (!memo) return name;
  if (const std::size_t at = placeOf(*memo, path); at < Memo::kPlaces) return memo->names[at];
  if (memo->used < Memo::kPlaces) {
    memo->paths[memo->used].assign(path);
    return memo->names[memo->used++] = name;
  }
  if (memo->more.size() >= kMemoLimit) memo->more.clear();
  return memo->more.emplace(std::string(path), name).first->second;
}

NSFileManager* NSFileManager::defaultManager() {
  static NSFileManager* const shared = [] {
    auto* m = new NSFileManager();
    m->makeImmortal();
    return m;
  }();
  return shared;
}

BOOL NSFileManager::fileExistsAtPath(NSString* path) const { return fileExistsAtPath_isDirectory(path, nullptr); }

BOOL NSFileManager::fileExistsAtPath_isDirectory(NSString* path, BOOL* isDirectory) const {
  if (isDirectory) *isDirectory = NO;
  if (!path || path->utf8().empty()) return NO;
  struct stat st;
  if (stat(path->utf8().data(), &st) != 0) return NO;
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode) ? YES : NO;
  return YES;
}

NSString* NSFileManager::displayNameAtPath(NSString* path) const {
  if (!path || path->utf8().empty()) return nil;
  if (NSString* kept = vostrel::keptDisplayName(path->utf8())) return kept;
  return vostrel::keepDisplayName(path->utf8(), lookUp(path));
}

std::vector<std::string> vostrel::userLanguages() {
  auto clean = [](std::string_view entry) -> std::string {
    std::size_t cut = entry.find_first_of(".@");
    if (cut != std::string_view::npos) entry = entry.substr(0, cut);
    if (entry.empty() || entry == "C" || entry == "POSIX") return "en";
    return std::string(entry);
  };
  std::vector<std::string> languages;
  auto add = [&](std::string lang) {
    for (const auto& l : languages)
      if (l == lang) return;
    languages.push_back(std::move(lang));
  };
  const char* list = std::getenv("LANGUAGE");
  if (list && *list) {
    std::string_view rest(list);
    while (!rest.empty()) {
      std::size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (!entry.empty()) add(clean(entry));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  } else {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = std::getenv(name);
      if (value && *value) {
        add(clean(value));
        break;
      }
    }
  }
  if (languages.empty()) languages.push_back("en");
  return languages;
}
