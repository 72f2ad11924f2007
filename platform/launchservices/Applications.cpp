// LSCopyApplicationURLsForURL and LSCanURLAcceptURL over the bundle
// registry's applications and their document claims.
#include <platform/LaunchServices.h>

#include <launchservices/DocumentClaims.h>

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
  return found.leak();
}

OSStatus LSCanURLAcceptURL(CFURLRef inItemURL, CFURLRef inTargetURL, LSRolesMask inRoleMask,
                           LSAcceptanceFlags, Boolean* outAcceptsItem) {
  if (!inItemURL || !inTargetURL || !outAcceptsItem) return paramErr;
  using namespace vostrel::ls;
  *outAcceptsItem = false;
  auto target = BundleRegistry::shared().bundleAtPath(inTargetURL->filePath());
  if (!target || !isApplication(*target)) return kLSNotAnApplicationErr;
  *outAcceptsItem = claims(target->info, itemTypeAtPath(inItemURL->filePath()), inRoleMask);
  return noErr;
}
