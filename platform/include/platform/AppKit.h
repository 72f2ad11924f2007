// AppKit: the application kit's services that the library calls, backed by
// GTK 3 on X11 (windows need DISPLAY).
#pragma once

#include <platform/ObjCTypes.h>

// Connects the process to the window system so that panels and windows can be
// shown from a program that is not an application of its own. YES once the
// toolkit is up (every later call is YES at once); NO without a display that
// opens, and then the next call tries again. Callable from any thread.
BOOL NSApplicationLoad();

#include <platform/Foundation.h>

// ---------------------------------------------------------------------------
// NSWorkspace: questions about files and applications, answered from the
// application bundles found in the application folders (Launch Services).

class NSWorkspace : public NSObject {
 public:
  // The shared workspace, immortal.
  static NSWorkspace* sharedWorkspace();
  // YES for a directory that the workspace shows as one item: one whose
  // extension is a package extension (app, bundle, framework, plugin and
  // the others the bundle registry lists) or that holds Contents/Info.plist.
  // NO for files, missing paths, nil and the empty path.
  BOOL isFilePackageAtPath(NSString* path) const;
  // The full path of the application whose bundle is named `name`, with or
  // without ".app" (case-sensitive), the first in the order of the
  // application folders; nil when none.
  NSString* fullPathForApplication(NSString* name) const;
  const char* className() const override { return "NSWorkspace"; }

 private:
  NSWorkspace() = default;
};

