// NSFileManager's existence test, and the user's preferred languages.
//
// displayNameAtPath: needs the bundle registry and so lives with Launch
// Services (launchservices/DisplayName.cpp).
#include <platform/Foundation.h>

#include <sys/stat.h>

#include <cstdlib>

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
