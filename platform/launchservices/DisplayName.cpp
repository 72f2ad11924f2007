// The display names NSFileManager's displayNameAtPath: gives, from the
// bundle registry: a bundle's localized name where it says it has one, else
// the file name with ".app" hidden for applications; a desktop entry's
// Name in the user's languages (DesktopEntries.h). Installed as
// Foundation's display name source when the platform library is loaded.
//
// The languages tried are the user's, then "en" as the development region
// most bundles are written in, so a bundle without the user's language
// still shows its English name rather than its file name.
#include <platform/Foundation.h>

#include <foundation/DisplayNames.h>
#include <launchservices/BundleRegistry.h>
#include <launchservices/DesktopEntries.h>

namespace {

NSString* displayName(NSString* path) {
  if (auto [catalog, entry] = vostrel::ls::DesktopEntries::shared().entryAtPath(path->utf8()); entry) {
    const std::string& name = entry->localizedName(vostrel::userLanguages());
    if (vostrel::isValidUTF8(name)) return NSString::withValidUTF8(name);
  }
  auto& registry = vostrel::ls::BundleRegistry::shared();
  // One query: the bundle, its localized name and the package test look at
  // what changed on disk once, not once each.
  vostrel::ls::BundleRegistry::Query query(registry);
  std::string_view p = path->utf8();
  if (auto bundle = registry.bundleAtPath(p); bundle && bundle->info.hasLocalizedDisplayName) {
    std::vector<std::string> languages = vostrel::userLanguages();
    languages.emplace_back("en");
    for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
      auto name = registry.localizedInfoString(*bundle, key, languages);
      if (name && !name->empty() && vostrel::isValidUTF8(*name)) return NSString::withValidUTF8(*name);
    }
  }
  NSString* name = path->lastPathComponent();
  if (name->pathExtension()->isEqualToString(CFSTR("app")) && vostrel::ls::BundleRegistry::isPackageAtPath(p))
    return name->stringByDeletingPathExtension();
  return name;
}

// Foundation's source is a plain atomic pointer, constant-initialised, so
// installing it here does not depend on the order of static initialisation.
[[maybe_unused]] const bool g_installed = (vostrel::setDisplayNameSource(&displayName), true);

}  // namespace
