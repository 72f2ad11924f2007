// NSFileManager's displayNameAtPath:, from the bundle registry: a bundle's
// localized name where it says it has one, else the file name with ".app"
// hidden for applications.
//
// The languages tried are the user's, then "en" as the development region
// most bundles are written in, so a bundle without the user's language
// still shows its English name rather than its file name.
//
// Within one autorelease pool a path's display name is looked up once and
// then kept, as the platform's Launch Services database keeps what it read:
// sorting applications by name asks for the same names many times in one
// call. The next pool looks again, so a change on disk shows in the next
// call. The names kept are the pool's own objects: pushing or popping any
// pool forgets them, so none is kept past its pool.
#include <platform/Foundation.h>

#include "BundleRegistry.h"

namespace {

NSString* lookUp(NSString* path) {
  auto& registry = vostrel::ls::BundleRegistry::shared();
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

struct Memo {
  std::uint64_t generation = 0;
  vostrel::ls::detail::StringMap<NSString*> names;  // autoreleased into the pool of `generation`
};

constexpr std::size_t kMemoLimit = 16384;

}  // namespace

NSString* NSFileManager::displayNameAtPath(NSString* path) const {
  if (!path || path->utf8().empty()) return nil;
  std::uint64_t generation = vostrel::autoreleasePoolGeneration();
  if (generation == 0) return lookUp(path);  // no pool: nothing to keep it in

  thread_local Memo memo;
  if (memo.generation != generation || memo.names.size() >= kMemoLimit) {
    memo.names.clear();
    memo.generation = generation;
  }
  if (auto it = memo.names.find(path->utf8()); it != memo.names.end()) {
    return it->second;
  }
  NSString* name = lookUp(path);
  memo.names.emplace(std::string(path->utf8()), name);
  return name;
}
