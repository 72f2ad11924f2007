// The display names NSFileManager's displayNameAtPath: gives, from the
// bundle registry: a bundle's localized name where it says it has one, else
// the file name with ".app" hidden for applications; a desktop entry's
// Name in the user's languages (DesktopEntries.h). Installed as
// Foundation's display name source when the platform library is loaded.
//
// The languages tried are the user's, then "en" as the development region
// most bundles are written in, so a bundle without the user's language
// still shows its English name rather than its file name.
#include <launchservices/DisplayName.h>

#include <foundation/DisplayNames.h>
#include <foundation/EnvironmentMark.h>

#include <cstdlib>
#include <iterator>

namespace vostrel::ls {

// Asked on every call that shows a bundle: its settings are read again
// only when the environment has changed since the thread last asked, and
// the list is made again only when one of the settings userLanguages()
// reads has changed.
const std::vector<std::string>& bundleLanguages() {
  static constexpr const char* kSettings[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  struct Kept {
    bool made = false;
    std::string settings[std::size(kSettings)];
    std::vector<std::string> languages;
    EnvironmentMark environment;
  };
  thread_local Kept kept;
  if (kept.environment.unchanged() && kept.made) return kept.languages;
  bool same = kept.made;
  for (std::size_t i = 0; i < std::size(kSettings); ++i) {
    const char* value = std::getenv(kSettings[i]);
    if (!value) value = "";
    if (kept.settings[i] != value) {
      kept.settings[i] = value;
      same = false;
    }
  }
  if (!same) {
    kept.languages = userLanguages();
    kept.languages.emplace_back("en");
    kept.made = true;
  }
  return kept.languages;
}

NSString* entryDisplayName(const DesktopEntry& entry, const std::vector<std::string>& forms) {
  const std::string& name = entry.nameForLocales(forms);
  return isValidUTF8(name) ? NSString::withValidUTF8(name) : nil;
}

NSString* bundleDisplayName(BundleRegistry& registry, const Bundle* bundle, NSString* path,
                            const std::vector<std::string>& languages) {
  if (bundle && bundle->info.hasLocalizedDisplayName) {
    if (NSString* name = registry.localizedName(*bundle, languages)) return name;
  }
  NSString* name = path->lastPathComponent();
  if (name->pathExtension()->isEqualToString(CFSTR("app")) && BundleRegistry::isPackageAtPath(path->utf8()))
    return name->stringByDeletingPathExtension();
  return name;
}

}  // namespace vostrel::ls

namespace {

using namespace vostrel::ls;

NSString* displayName(NSString* path) {
  if (auto [catalog, entry] = DesktopEntries::shared().entryAtPath(path->utf8()); entry) {
    if (NSString* name = entryDisplayName(*entry, localeForms(vostrel::userLanguages()))) return name;
  }
  auto& registry = BundleRegistry::shared();
  // One query: the bundle, its localized name and the package test look at
  // what changed on disk once, not once each.
  BundleRegistry::Query query(registry);
  auto bundle = registry.bundleAtPath(path->utf8());
  static const std::vector<std::string> kNone;
  return bundleDisplayName(registry, bundle.get(), path,
                           bundle && bundle->info.hasLocalizedDisplayName ? bundleLanguages() : kNone);
}

// Foundation's source is a plain atomic pointer, constant-initialised, so
// installing it here does not depend on the order of static initialisation.
[[maybe_unused]] const bool g_installed = (vostrel::setDisplayNameSource(&displayName), true);

}  // namespace
