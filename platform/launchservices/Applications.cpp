// LSCopyApplicationURLsForURL and LSCanURLAcceptURL over the bundle
// registry's applications and their document claims, and the desktop
// entries (DesktopEntries.h) and the MIME types they claim (EntryClaims.h).
// An entry opens an item as viewer and editor alike. The list comes in the
// order of the names the file manager shows, so that a caller sorting it
// by them finds it sorted.
#include <platform/LaunchServices.h>

#include <launchservices/DesktopEntries.h>
#include <launchservices/DocumentClaims.h>
#include <launchservices/EntryClaims.h>
#include <launchservices/MimeTypes.h>

#include <platform/Foundation.h>

#include <foundation/StringOrder.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

constexpr LSRolesMask kEntryRoles = kLSRolesViewer | kLSRolesEditor;

}  // namespace

CFArrayRef LSCopyApplicationURLsForURL(CFURLRef inURL, LSRolesMask inRoleMask) {
  if (!inURL) return nullptr;
  using namespace vostrel::ls;
  ItemType item = itemTypeAtPath(inURL->filePath());
  // Each URL with the order key of the name the file manager shows for it.
  std::vector<std::pair<std::u16string, NSURL*>> found;
  NSFileManager* files = NSFileManager::defaultManager();
  auto add = [&](const std::string& path, BOOL directory) {
    // A folder name that is not UTF-8 has no URL.
    if (NSURL* url = NSURL::fileURLWithPath_isDirectory(NSString::stringWithUTF8String(path.c_str()), directory)) {
      NSString* name = files->displayNameAtPath(url->path());
      found.emplace_back(vostrel::compareKey(name ? name->utf8() : std::string_view()), url);
    }
  };
  // The names go into the caller's pool, where NSFileManager keeps them
  // for the caller's own sort.
  for (const auto& application : BundleRegistry::shared().applications()) {
    // Bundles are directories: no need to ask the file system again.
    if (claims(application->info, item, inRoleMask)) add(application->path, YES);
  }
  if (inRoleMask & kEntryRoles) {
    auto catalog = DesktopEntries::shared().catalog();
    for (std::size_t i : *entriesForType(*catalog, vostrel::mime::typeOfFile(inURL->filePath())))
      add(catalog->entries[i]->path, NO);
  }
  if (found.empty()) return nullptr;
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  NSMutableArray* list = NSMutableArray::alloc()->init();
  for (const auto& [_, url] : found) list->addObject(url);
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
