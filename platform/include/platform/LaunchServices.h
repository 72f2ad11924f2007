// Launch Services: which applications open a file, answered from the
// application bundles in the application folders and the document types
// their Info.plist files claim.
//
// Left out here: launching, application lookup by creator or bundle
// identifier, and shared file lists (each comes with the service that
// needs it), handler preferences and LSHandlerRank.
#pragma once

#include <platform/CoreFoundation.h>

using LSRolesMask = UInt32;
enum : LSRolesMask {
  kLSRolesNone = 0x00000001,
  kLSRolesViewer = 0x00000002,
  kLSRolesEditor = 0x00000004,
  kLSRolesShell = 0x00000008,
  kLSRolesAll = 0xFFFFFFFF,
};

using LSAcceptanceFlags = UInt32;
enum : LSAcceptanceFlags {
  kLSAcceptDefault = 0x00000001,
  kLSAcceptAllowLoginUI = 0x00000002,
};

enum : OSStatus {
  kLSAppInTrashErr = -10660,
  kLSUnknownErr = -10810,
  kLSNotAnApplicationErr = -10811,
  kLSNotInitializedErr = -10812,
  kLSDataUnavailableErr = -10813,
  kLSApplicationNotFoundErr = -10814,
  kLSUnknownTypeErr = -10815,
  kLSNoExecutableErr = -10827,
};

// The URLs of the applications that claim the item in one of the roles of
// the mask, in the order of the application folders (two copies of one
// application are both listed). A new list the caller owns (Copy), or NULL
// when no application claims the item or the URL is NULL. The item need not
// exist: a file is typed by its extension.
CFArrayRef LSCopyApplicationURLsForURL(CFURLRef inURL, LSRolesMask inRoleMask);

// Whether the application at inTargetURL claims the item at inItemURL in
// one of the roles. noErr with the answer in *outAcceptsItem;
// kLSNotAnApplicationErr (and false) when the target is no application
// bundle (a folder, a file, another kind of package, nothing at all);
// paramErr (-50) for a NULL argument. The flags ask for nothing this
// platform does differently.
OSStatus LSCanURLAcceptURL(CFURLRef inItemURL, CFURLRef inTargetURL, LSRolesMask inRoleMask,
                           LSAcceptanceFlags inFlags, Boolean* outAcceptsItem);
