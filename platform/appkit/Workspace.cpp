// NSWorkspace: the package test and the application lookup, answered by
// Launch Services' bundle registry.
//
// Left out: opening files and URLs, icons (see WorkspaceIcons), file
// operations and notifications.
#include <platform/AppKit.h>

#include <launchservices/BundleRegistry.h>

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
  // A folder name that is not UTF-8 has no platform string: nil.
  return bundle ? NSString::stringWithUTF8String(bundle->path.c_str()) : nil;
}
