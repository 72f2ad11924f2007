// NSWorkspace: the package test and the application lookup, answered by
// Launch Services' bundle registry, then by the desktop entries. An application's path is its canonical
// one, every link on the way resolved, as Launch Services registers the
// bundle a link resolves to: the login items record canonical paths, and a
// host compares its own with theirs.
//
// Left out: opening files and URLs, icons (see WorkspaceIcons), file
// operations and notifications.
#include <platform/AppKit.h>

#include <launchservices/BundleRegistry.h>
#include <launchservices/DesktopEntries.h>

namespace {

// The desktop entry's file for a name no bundle has; nil when none.
NSString* desktopEntryForApplication(NSString* name) {
  auto catalog = vostrel::ls::DesktopEntries::shared().catalog();
  const auto* entry = vostrel::ls::findDesktopEntry(*catalog, name->utf8(), vostrel::userLanguages());
  return entry ? NSString::stringWithUTF8String(entry->path.c_str()) : nil;
}

}  // namespace

NSWorkspace* NSWorkspace::sharedWorkspace() {
  static NSWorkspace* const shared = [] {
    auto* w = new NSWorkspace();
    w->makeImmortal();
    return w;
  }();
  return shared;
}

BOOL NSWorkspace::isFilePackageAtPath(NSString* path) const {
  if (!path) return NO;
  return vostrel::ls::BundleRegistry::isPackageAtPath(path->utf8()) ? YES : NO;
}

NSString* NSWorkspace::fullPathForApplication(NSString* name) const {
  if (!name) return nil;
  auto bundle = vostrel::ls::BundleRegistry::shared().findApplication(name->utf8());
  if (!bundle) return desktopEntryForApplication(name);
  // A folder name that is not UTF-8 has no platform string: nil.
  return NSString::stringWithUTF8String(bundle->canonicalPath().c_str());
}
