// LSCopyApplicationURLsForURL and LSCanURLAcceptURL over the bundle
// registry's applications and their document claims, and the desktop
// entries (DesktopEntries.h) and the MIME types they claim (EntryClaims.h).
// An entry opens an item as viewer and editor alike. The list comes in the
// order of the names the file manager shows, so that a caller sorting it
// by them finds it sorted.
#include <platform/LaunchServices.h>

#include <launchservices/DesktopEntries.h>
#include <launchservices/DisplayName.h>
#include <launchservices/DocumentClaims.h>
#include <launchservices/EntryClaims.h>
#include <launchservices/MimeTypes.h>

#include <platform/Foundation.h>

#include <foundation/DisplayNames.h>
#include <foundation/StringOrder.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

constexpr LSRolesMask kEntryRoles = kLSRolesViewer | kLSRolesEditor;

// An application found, with the name the file manager shows for it and
// that name's order key, made only when the bytes of two names do not
// tell their order.
struct Found {
  NSURL* url;
  std::string_view name;
  mutable std::optional<std::u16string> key;
  const std::u16string& orderKey() const {
    if (!key) key = vostrel::compareKey(name);
    return *key;
  }
};

}  // namespace

CFArrayRef LSCopyApplicationURLsForURL(CFURLRef inURL, LSRolesMask inRoleMask) {
  if (!inURL) return nullptr;
  using namespace vostrel::ls;
  auto& registry = BundleRegistry::shared();
  // One query: the applications and their localized names look at what
  // changed on disk once.
  BundleRegistry::Query query(registry);
  std::vector<Found> found;
  // `name` gives the name displayNameAtPath: would find for the URL's path.
  auto add = [&](const std::string& path, BOOL directory, auto&& name) {
    // A folder name that is not UTF-8 has no URL.
    if (NSURL* url = NSURL::fileURLWithPath_isDirectory(NSString::stringWithUTF8String(path.c_str()), directory)) {
      // The names go into the caller's pool, where NSFileManager keeps them
      // for the caller's own sort.
      NSString* shown = vostrel::keepDisplayName(url->filePath(), name(url->path()));
      found.push_back({url, shown ? shown->utf8() : std::string_view(), std::nullopt});
    }
  };
  // The entries first, so that the MIME database, which the item is typed
  // with against them, opens while they and the bundles are read.
  std::optional<vostrel::mime::OpeningAhead> mimeOpening;
  std::shared_ptr<const DesktopEntries::Catalog> catalog;
  if (inRoleMask & kEntryRoles) catalog = DesktopEntries::shared().catalog([&] { mimeOpening.emplace(inURL->filePath()); });
  const std::vector<std::string>& languages = bundleLanguages();
  // The item is looked at only when there are bundles to ask about it.
  std::optional<ItemType> item;
  for (const auto& application : registry.applications()) {
    if (!item) item = itemTypeAtPath(inURL->filePath());
    if (!claims(application->info, *item, inRoleMask)) continue;
    // Bundles are directories: no need to ask the file system again.
    add(application->path, YES,
        [&](NSString* path) { return bundleDisplayName(registry, application.get(), path, languages); });
  }
  // With no entry to open it, the item's MIME type answers nothing.
  if (catalog && !catalog->entries.empty()) {
    const auto opening = entriesForType(*catalog, vostrel::mime::typeOfFile(inURL->filePath()));
    const std::vector<std::string> forms =
        opening->empty() ? std::vector<std::string>() : localeForms(vostrel::userLanguages());
    found.reserve(found.size() + opening->size());
    for (std::size_t i : *opening) {
      const DesktopEntry& entry = *catalog->entries[i];
      add(entry.path, NO, [&](NSString* path) {
        if (NSString* name = entryDisplayName(entry, forms)) return name;
        // Shown by its file's name, as any other file.
        return bundleDisplayName(registry, nullptr, path, {});
      });
    }
  }
  if (found.empty()) return nullptr;
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (auto byBytes = vostrel::orderByBytes(a.name, b.name)) return *byBytes < 0;
    return a.orderKey() < b.orderKey();
  });
  NSMutableArray* list = NSMutableArray::alloc()->initWithCapacity(found.size());
  for (const Found& application : found) list->addObject(application.url);
  return list;
}

OSStatus LSCanURLAcceptURL(CFURLRef inItemURL, CFURLRef inTargetURL, LSRolesMask inRoleMask,
                           LSAcceptanceFlags, Boolean* outAcceptsItem) {
  if (!inItemURL || !inTargetURL || !outAcceptsItem) return paramErr;
  using namespace vostrel::ls;
  *outAcceptsItem = false;
  const std::string_view targetPath = inTargetURL->filePath();
  if (auto [catalog, entry] = DesktopEntries::shared().entryAtPath(targetPath); entry) {
    *outAcceptsItem = (inRoleMask & kEntryRoles) && entryOpens(*catalog, *entry, vostrel::mime::typeOfFile(inItemURL->filePath()));
    return noErr;
  }
  auto target = BundleRegistry::shared().bundleAtPath(targetPath);
  if (!target || !isApplication(*target)) return kLSNotAnApplicationErr;
  *outAcceptsItem = claims(target->info, itemTypeAtPath(inItemURL->filePath()), inRoleMask);
  return noErr;
}
