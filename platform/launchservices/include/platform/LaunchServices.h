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
// the mask: the application bundles of the application folders (two copies
// of one application are both listed) and the desktop's applications
// (desktop entries, which claim MIME types as viewer and editor alike). In
// the order of their display names (NSFileManager's displayNameAtPath:,
// compared with compare:), equal names as found: bundles in the order of
// the application folders, then entries. A new list the caller owns
// (Copy), or NULL when no application claims the item or the URL is NULL.
// The item need not exist: a bundle's claim is matched by its extension, a
// desktop entry's by the MIME type shared-mime-info gives for its name (or
// its content, for a file whose name says nothing).
CFArrayRef LSCopyApplicationURLsForURL(CFURLRef inURL, LSRolesMask inRoleMask);

// Whether the application at inTargetURL claims the item at inItemURL in
// one of the roles. noErr with the answer in *outAcceptsItem;
// kLSNotAnApplicationErr (and false) when the target is no application
// bundle (a folder, a file, another kind of package, nothing at all);
// paramErr (-50) for a NULL argument. The flags ask for nothing this
// platform does differently.
OSStatus LSCanURLAcceptURL(CFURLRef inItemURL, CFURLRef inTargetURL, LSRolesMask inRoleMask,
                           LSAcceptanceFlags inFlags, Boolean* outAcceptsItem);

// ---------------------------------------------------------------------------
// Finding and launching applications (Launch.cpp).
//
// LSFindApplicationForInfo looks through the applications of the bundle
// registry, in the order of the application folders with the platform's
// CoreServices folder last, and answers the first whose Info.plist matches
// every criterion given: CFBundleSignature for the creator, CFBundleIdentifier
// (compared without regard to ASCII case) for the bundle identifier, and the
// bundle's file name, with or without ".app", for the name.
// kLSUnknownCreator and NULL mean "not given"; at least one criterion must
// be given (paramErr otherwise). kLSApplicationNotFoundErr when none
// matches. *outAppRef and *outAppURL (a new URL the caller owns; either may
// be NULL) are set only on success.
//
// LSOpenApplication runs one instance of an application bundle per user:
// under a lock for the bundle in the user's runtime folder it looks for a
// registered process of that bundle and answers it when there is one;
// otherwise it starts the bundle's executable (Contents/MacOS/
// <CFBundleExecutable>) detached (a session of its own, no zombie in the
// caller, standard streams on /dev/null; argv[0] is the executable's full
// path inside the bundle, the environment the caller's plus `environment`),
// and waits, still under the lock, until the new process has registered
// (Processes.h), for at most five seconds. The launched process's serial
// number goes to *outPSN (may be NULL).
//
// Statuses: paramErr for a NULL or unknown-version parameter block, a NULL
// application, a flag other than those declared here, or argv or
// initialEvent given (not supported: they are refused, never ignored);
// fnfErr for a reference that no longer resolves; kLSNotAnApplicationErr
// for something that is no application bundle; kLSNoExecutableErr when the
// executable is missing or may not be run; kLSLaunchInProgressErr when the
// new process neither registered nor quit within the five seconds;
// kLSUnknownErr when it quit before registering or could not be started
// for another reason (a log line says which); permErr for a runtime folder
// that is not private.
//
// Left out: asynchronous launches, documents to open, Classic, hiding,
// launching a second instance (kLSLaunchNewInstance), and bundle
// identifier lookup through a database (the registry's folders are all
// there is).
#include <platform/AppleEvents.h>
#include <platform/Files.h>
#include <platform/Processes.h>

inline constexpr OSType kLSUnknownCreator = 0;

enum : OSStatus {
  kLSLaunchInProgressErr = -10818,
};

using LSLaunchFlags = UInt32;
enum : LSLaunchFlags {
  kLSLaunchDefaults = 0x00000001,
  kLSLaunchDontAddToRecents = 0x00000100,  // there are no recent items here: nothing to do
  kLSLaunchDontSwitch = 0x00000200,        // applications are never brought to the front here
};

struct LSApplicationParameters {
  CFIndex version;  // 0
  LSLaunchFlags flags;
  const FSRef* application;
  void* asyncLaunchRefCon;
  CFDictionaryRef environment;  // string keys and values, or NULL
  CFArrayRef argv;              // must be NULL
  AppleEvent* initialEvent;     // must be NULL
};

OSStatus LSFindApplicationForInfo(OSType inCreator, CFStringRef inBundleID, CFStringRef inName, FSRef* outAppRef,
                                  CFURLRef* outAppURL);
OSStatus LSOpenApplication(const LSApplicationParameters* appParams, ProcessSerialNumber* outPSN);

// ---------------------------------------------------------------------------
// Shared file lists: the user's login items, the same list System Events
// keeps (the login item store), so an item added one way is seen the other.
//
// A list and its items are Core Foundation objects (CFRelease, or a
// vostrel::RetainPtr: they are NSObjects, their insides the platform's
// own). An item is what the list held when it was read: its path and
// hidden flag. Inserting a URL that the list already holds moves it to the
// end (it is not listed twice); removing an item removes the first entry of
// the live list with its path. Resolving fails (fnfErr) when the item's
// target no longer exists. Creating the list fails (NULL) when the store
// cannot be opened.
//
// Left out: every list type but the session login items, display names,
// icons and properties (given ones are ignored), aliases and bookmarks,
// change notifications.

class LSSharedFileList : public NSObject {
 public:
  const char* className() const override { return "LSSharedFileList"; }

 protected:
  LSSharedFileList() = default;
};
class LSSharedFileListItem : public NSObject {
 public:
  const char* className() const override { return "LSSharedFileListItem"; }

 protected:
  LSSharedFileListItem() = default;
};
using LSSharedFileListRef = LSSharedFileList*;
using LSSharedFileListItemRef = LSSharedFileListItem*;
using LSSharedFileListResolutionFlags = UInt32;
enum : LSSharedFileListResolutionFlags {
  kLSSharedFileListNoUserInteraction = 1u << 0,
  kLSSharedFileListDoNotMountVolumes = 1u << 1,
};

extern const CFStringRef kLSSharedFileListSessionLoginItems;
// Insertion positions: the first and the last place of the list.
extern const LSSharedFileListItemRef kLSSharedFileListItemBeforeFirst;
extern const LSSharedFileListItemRef kLSSharedFileListItemLast;

LSSharedFileListRef LSSharedFileListCreate(CFAllocatorRef allocator, CFStringRef listType, CFTypeRef listOptions);
// A new item reference (Create rule), NULL on failure.
LSSharedFileListItemRef LSSharedFileListInsertItemURL(LSSharedFileListRef list,
                                                      LSSharedFileListItemRef insertAfterThisItem,
                                                      CFStringRef displayName, const void* iconRef, CFURLRef url,
                                                      CFDictionaryRef propertiesToSet, CFArrayRef propertiesToClear);
// The items now, in list order (Copy rule); *seed changes whenever the
// list does.
CFArrayRef LSSharedFileListCopySnapshot(LSSharedFileListRef list, UInt32* seed);
OSStatus LSSharedFileListItemResolve(LSSharedFileListItemRef item, LSSharedFileListResolutionFlags flags,
                                     CFURLRef* outURL, FSRef* outRef);
OSStatus LSSharedFileListItemRemove(LSSharedFileListRef list, LSSharedFileListItemRef item);
