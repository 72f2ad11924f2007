// LSCopyApplicationURLsForURL and LSCanURLAcceptURL over the bundle
// registry's applications and their document claims, and the desktop
// entries (DesktopEntries.h) and the MIME types they claim (EntryClaims.h).
// An entry opens an item as viewer and editor alike.
#include <platform/LaunchServices.h>

#include <launchservices/DesktopEntries.h>
#include <launchservices/DocumentClaims.h>
#include <launchservices/EntryClaims.h>
#include <launchservices/MimeTypes.h>

namespace {

constexpr LSRolesMask kEntryRoles = kLSRolesViewer | kLSRolesEditor;

}  // namespace

CFArrayRef LSCopyApplicationURLsForURL(CFURLRef inURL, LSRolesMask inRoleMask) {
  if (!inURL) return nullptr;
  using namespace vostrel::ls;
  ItemType item = itemTypeAtPath(inURL->filePath());
  vostrel::RetainPtr<NSMutableArray> found;
  for (const auto& application : BundleRegistry::shared().applications()) {
    if (!claims(application->info, item, inRoleMask)) continue;
    // Bundles are directories: no need to ask the file system again.
    NSURL* url = NSURL::fileURLWithPath_isDirectory(NSString::stringWithUTF8String(application->path.c_str()), YES);
    if (!url) continue;  // a folder name that is not UTF-8 has no URL
    if (!found) found = vostrel::adopt(NSMutableArray::alloc()->init());
    found->addObject(url);
  }
  if (inRoleMask & kEntryRoles) {
    auto catalog = DesktopEntries::shared().catalog();
    for (std::size_t i : *entriesForType(*catalog, vostrel::mime::typeOfFile(inURL->filePath()))) {
      NSURL* url =
          NSURL::fileURLWithPath_isDirectory(NSString::stringWithUTF8String(catalog->entries[i]->path.c_str()), NO);
      if (!url) continue;
      if (!found) found = vostrel::adopt(NSMutableArray::alloc()->init());
      found->addObject(url);
    }
  }
  return found.leak();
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
