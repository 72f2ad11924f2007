// The native methods of com.mivra.platform.JNIWrapper.
//
// Every method runs on the calling Java thread and brackets its work with
// the same frame steps, kept together at the top of this file: the AppKit
// readiness check, the call pool, and the borrowing of Java strings. The
// library uses ten JNIEnv functions and no others (FindClass, NewStringUTF,
// GetStringUTFChars, ReleaseStringUTFChars, GetArrayLength,
// NewObjectArray, GetObjectArrayElement, SetObjectArrayElement,
// NewByteArray, SetByteArrayRegion), raises no Java exception and keeps no
// state between calls but the flag isCocoa.
//
// Strings: the VM hands out and takes modified UTF-8 (U+0000 as two bytes,
// characters beyond the Basic Multilingual Plane as two three-byte
// surrogates). Borrowed text is turned into standard UTF-8 before the
// platform sees it, and text for Java goes back through the reverse
// conversion, so a file name with an emoji crosses intact both ways. Text
// that has no standard form (U+0000, an unpaired surrogate) becomes nil:
// a NUL would silently cut a path short.
#include <platform/AppKit.h>
#include <platform/Authorization.h>
#include <platform/Foundation.h>
#include <platform/LaunchServices.h>
#include <platform/Unicode.h>

#include "LoginItemsAE.h"
#include "OpenPanelController.h"

#include <jni.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Whether the host process already runs Cocoa, so that AppKit needs no
// loading. Written only by setCocoa.
std::atomic<bool> isCocoa{false};

// The host application, as the workspace knows it.
#define kHostApplicationName CFSTR("Mivra")

// --- Frame: the AppKit readiness check --------------------------------------

void appKitReadinessCheck() {
  if (isCocoa.load(std::memory_order_acquire)) return;
  if (!NSApplicationLoad()) NSLog(CFSTR("NSApplicationLoad() was not successful :(\n"));
}

// --- Frame: the call pool -----------------------------------------------------

// The pool that holds what the platform hands out autoreleased during a call.
// release() ends it where the method's order of steps says; the destructor
// covers every other return.
using CallPool = vostrel::ScopedAutoreleasePool;

// --- Frame: modified UTF-8 ------------------------------------------------------

// Standard UTF-8 for the VM's modified UTF-8, or false when the text holds
// U+0000 or an unpaired surrogate, or is not well formed. The code points
// are written with the platform's UTF-8 encoder (platform/Unicode.h); only
// the reading of the VM's three-byte surrogates is the frame's own.
bool standardFromModified(const char* in, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  out.clear();
  // Three-byte sequence at p: its code unit, or -1.
  auto unit3 = [](const unsigned char* q) -> long {
    if ((q[0] & 0xF0) != 0xE0 || (q[1] & 0xC0) != 0x80 || (q[2] & 0xC0) != 0x80) return -1;
    return ((q[0] & 0x0F) << 12) | ((q[1] & 0x3F) << 6) | (q[2] & 0x3F);
  };
  while (*p) {
    unsigned char c = *p;
    if (c == 0xC0 && p[1] == 0x80) return false;  // U+0000
    if (c == 0xED) {
      long hi = unit3(p);
      if (hi < 0) return false;
      if (vostrel::utf::isHighSurrogate(static_cast<char32_t>(hi))) {
        long lo = p[3] == 0xED ? unit3(p + 3) : -1;
        if (lo < 0 || !vostrel::utf::isLowSurrogate(static_cast<char32_t>(lo))) return false;
        vostrel::appendUTF8(out, vostrel::utf::combineSurrogates(static_cast<char32_t>(hi), static_cast<char32_t>(lo)));
        p += 6;
        continue;
      }
      if (vostrel::utf::isLowSurrogate(static_cast<char32_t>(hi))) return false;
    }
    out += static_cast<char>(c);
    ++p;
  }
  return true;
}

// Whether the bytes may need converting: a U+0000 pair or a surrogate lead
// byte. Plain text, the usual case, goes to the platform as it stands.
bool mayNeedConversion(const char* s) {
  for (const auto* p = reinterpret_cast<const unsigned char*>(s); *p; ++p)
    if (*p == 0xED || *p == 0xC0) return true;
  return false;
}

// --- Frame: Java string borrowing ------------------------------------------------

// One Java string's characters, borrowed with GetStringUTFChars (a null
// reference counts as a failed borrowing, without the call) and given back
// with ReleaseStringUTFChars exactly once: by giveBack(), at the point the
// method's order of steps names, or else when the borrowing goes out of
// scope, so that every return path gives it back.
class BorrowedString {
 public:
  BorrowedString(JNIEnv* env, jstring string) : env_(env), string_(string) {
    if (string_) chars_ = env_->GetStringUTFChars(string_, nullptr);
  }
  ~BorrowedString() { giveBack(); }
  BorrowedString(const BorrowedString&) = delete;
  BorrowedString& operator=(const BorrowedString&) = delete;

  bool failed() const { return chars_ == nullptr; }

  void giveBack() {
    if (chars_) env_->ReleaseStringUTFChars(string_, chars_);
    chars_ = nullptr;
  }

  // The characters in standard UTF-8: the VM's own bytes when they need no
  // conversion, else the converted text in `storage`. nullptr when they were
  // not borrowed or have no standard form.
  const char* standardUTF8(std::string& storage) const {
    if (!chars_) return nullptr;
    if (!mayNeedConversion(chars_)) return chars_;
    return standardFromModified(chars_, storage) ? storage.c_str() : nullptr;
  }

  // stringWithUTF8String: of the characters (autoreleased); nil when they
  // have no standard form or were not borrowed.
  NSString* string() const {
    std::string storage;
    const char* text = standardUTF8(storage);
    return text ? NSString::stringWithUTF8String(text) : nil;
  }

  // initWithUTF8String: of the characters: a new string the caller owns.
  NSString* newString() const {
    std::string storage;
    const char* text = standardUTF8(storage);
    return text ? NSString::alloc()->initWithUTF8String(text) : nil;
  }

 private:
  JNIEnv* env_;
  jstring string_;
  const char* chars_ = nullptr;
};

// The failed borrowing of the methods that report it: logs "out of memory!"
// and ends the call pool; the method then returns its failure value.
bool outOfMemory(const BorrowedString& chars, CallPool& pool) {
  if (!chars.failed()) return false;
  NSLog(CFSTR("out of memory!"));
  pool.release();
  return true;
}

// --- Frame: results for Java ----------------------------------------------------

// A Java string from a platform string's UTF-8 (NewStringUTF), its
// characters beyond the Basic Multilingual Plane turned into the surrogate
// pairs of modified UTF-8. nil gives null, and no string is made.
jstring javaString(JNIEnv* env, NSString* string) {
  if (!string) return nullptr;
  const char* utf8 = string->UTF8String();
  const auto* p = reinterpret_cast<const unsigned char*>(utf8);
  bool plain = true;
  for (const auto* q = p; *q; ++q)
    if (*q >= 0xF0) {
      plain = false;
      break;
    }
  if (plain) return env->NewStringUTF(utf8);
  const std::size_t size = std::strlen(utf8);
  std::string modified;
  modified.reserve(size + 8);
  for (std::size_t at = 0; at < size;) {
    // A string's text is well formed: a lead byte of four bytes is written
    // as the three-byte forms of its surrogate pair, everything else as it
    // stands.
    char32_t cp = 0;
    if (p[at] < 0xF0 || !vostrel::utf::decodeUTF8(p, size, at, cp)) {
      modified += static_cast<char>(p[at++]);
      continue;
    }
    vostrel::utf::encodeUTF16(cp, [&modified](char16_t unit) {
      char bytes[3];
      modified.append(bytes, vostrel::utf::encodeUTF8(unit, bytes));
    });
  }
  return env->NewStringUTF(modified.c_str());
}

}  // namespace

// --- The native methods ------------------------------------------------------------

extern "C" {

JNIEXPORT void JNICALL Java_com_mivra_platform_JNIWrapper_setCocoa(JNIEnv*, jobject, jboolean value) {
  isCocoa.store(value == JNI_TRUE, std::memory_order_release);
}

// --- Application lookup ---------------------------------------------------------

// Whether the path names a file package. A failed borrowing answers 255,
// which the Java caller reads as true: callers know this answer.
JNIEXPORT jboolean JNICALL Java_com_mivra_platform_JNIWrapper_isBundle(JNIEnv* env, jobject, jstring path) {
  appKitReadinessCheck();
  CallPool pool;
  BorrowedString chars(env, path);
  if (chars.failed()) {
    pool.release();
    return static_cast<jboolean>(255);
  }
  BOOL answer = NSWorkspace::sharedWorkspace()->isFilePackageAtPath(chars.string());
  chars.giveBack();
  pool.release();
  return answer ? JNI_TRUE : JNI_FALSE;
}

// The full path of the application with the given name, or null.
JNIEXPORT jstring JNICALL Java_com_mivra_platform_JNIWrapper_getPathForApplication(JNIEnv* env, jobject,
                                                                                    jstring name) {
  appKitReadinessCheck();
  NSLog(CFSTR("entered getPathForApplication"));
  CallPool pool;
  BorrowedString chars(env, name);
  if (outOfMemory(chars, pool)) return nullptr;
  NSString* path = NSWorkspace::sharedWorkspace()->fullPathForApplication(chars.string());
  chars.giveBack();
  jstring result = javaString(env, path);
  pool.release();
  NSLog(CFSTR("leaving getPathForApplication"));
  return result;
}

// The name under which the user sees the item at the path, or null.
JNIEXPORT jstring JNICALL Java_com_mivra_platform_JNIWrapper_getLocalizedAppName(JNIEnv* env, jobject,
                                                                                  jstring path) {
  appKitReadinessCheck();
  NSLog(CFSTR("entered getLocalizedAppName"));
  CallPool pool;
  BorrowedString chars(env, path);
  if (outOfMemory(chars, pool)) return nullptr;
  NSString* name = NSFileManager::defaultManager()->displayNameAtPath(chars.string());
  jstring result = javaString(env, name);
  chars.giveBack();
  pool.release();
  NSLog(CFSTR("leaving getLocalizedAppName"));
  return result;
}

// --- Applications for a file ------------------------------------------------------

// The order of applications: by the names under which the user sees them,
// compared case-sensitively and not localized. The context is not used.
JNIEXPORT NSInteger appSort(id first, id second, void*) {
  NSFileManager* manager = NSFileManager::defaultManager();
  auto* a = vostrel::as<NSURL>(first);
  auto* b = vostrel::as<NSURL>(second);
  NSString* firstName = manager->displayNameAtPath(a ? a->path() : nil);
  NSString* secondName = manager->displayNameAtPath(b ? b->path() : nil);
  // A nil receiver answers NSOrderedSame.
  return firstName ? firstName->compare(secondName) : NSOrderedSame;
}

// The paths of the applications that can open the file as viewer or
// editor, sorted by display name. When the VM cannot make the class, the
// array or one of its strings (an exception is then pending), the call
// stops making JNI calls, releases what it holds and answers null, without
// the exit line: the partly filled array is never returned.
JNIEXPORT jobjectArray JNICALL Java_com_mivra_platform_JNIWrapper_getAppsForFile(JNIEnv* env, jobject,
                                                                                jstring path) {
  appKitReadinessCheck();
  NSLog(CFSTR("entered getAppsForFile"));
  CallPool pool;
  BorrowedString chars(env, path);
  if (outOfMemory(chars, pool)) return nullptr;
  NSURL* url = NSURL::fileURLWithPath(chars.string());
  if (!url) {
    NSLog(CFSTR("url is NULL!!"));
    chars.giveBack();
    pool.release();
    return nullptr;
  }
  // Declared after the pool, so released before it on every return.
  auto applications = vostrel::adopt(LSCopyApplicationURLsForURL(url, kLSRolesViewer | kLSRolesEditor));
  // Sent to a NULL list, the sort answers nil, and nil's count is 0.
  NSArray* sorted = applications ? applications->sortedArrayUsingFunction_context(appSort, nullptr) : nil;
  chars.giveBack();

  jclass stringClass = env->FindClass("java/lang/String");
  if (!stringClass) return nullptr;
  NSUInteger count = sorted ? sorted->count() : 0;
  jobjectArray result = env->NewObjectArray(static_cast<jsize>(count), stringClass, nullptr);
  if (!result) return nullptr;
  for (NSUInteger i = 0; i < count; ++i) {
    auto* application = vostrel::as<NSURL>(sorted->objectAtIndex(i));
    jstring element = javaString(env, application ? application->path() : nil);
    if (!element) return nullptr;
    env->SetObjectArrayElement(result, static_cast<jsize>(i), element);
  }
  applications.clear();
  pool.release();
  NSLog(CFSTR("leaving getAppsForFile"));
  return result;
}

// --- File-type icons --------------------------------------------------------------

// The icon of a file type ("/usr/" exactly: the folder at that path) at a
// square size, as JPEG bytes. Nothing is logged; the failure table:
// a null type, a failed borrowing or no icon give null; an encoder that
// gives no data gives an empty array; a failed NewByteArray gives null.
JNIEXPORT jbyteArray JNICALL Java_com_mivra_platform_JNIWrapper_getIcon(JNIEnv* env, jobject, jstring type,
                                                                        jint size) {
  appKitReadinessCheck();
  if (!type) return nullptr;
  CallPool pool;
  BorrowedString chars(env, type);
  if (chars.failed()) {
    pool.release();
    return nullptr;
  }
  NSString* name = chars.string();
  NSWorkspace* workspace = NSWorkspace::sharedWorkspace();
  NSImage* icon = name && name->isEqualToString(CFSTR("/usr/")) ? workspace->iconForFile(name)
                                                                : workspace->iconForFileType(name);
  chars.giveBack();
  if (!icon) {
    pool.release();
    return nullptr;
  }
  icon->setSize(NSMakeSize(size, size));
  auto* representation = vostrel::as<NSBitmapImageRep>(icon->bestRepresentationForDevice(nil));
  NSDictionary* properties = NSDictionary::dictionaryWithObject_forKey(NSNumber::numberWithBool(NO), NSImageInterlaced);
  NSData* data = representation ? representation->representationUsingType_properties(NSJPEGFileType, properties) : nil;
  NSUInteger length = data ? data->length() : 0;
  jbyteArray result = env->NewByteArray(static_cast<jsize>(length));
  // An empty array has nothing to copy.
  if (result && length > 0)
    env->SetByteArrayRegion(result, 0, static_cast<jsize>(length), static_cast<const jbyte*>(data->bytes()));
  pool.release();
  return result;
}

// --- Preferred localization and attention -------------------------------------------

// The localization of the list that the user's preferences rank first. A
// null array, a null element, an element that cannot be borrowed (an
// exception is then pending: no further JNI call is made) or has no
// standard form, and an empty array leave no usable input: null.
JNIEXPORT jstring JNICALL Java_com_mivra_platform_JNIWrapper_getLocale(JNIEnv* env, jobject,
                                                                       jobjectArray localizations) {
  appKitReadinessCheck();
  CallPool pool;
  if (!localizations) return nullptr;
  jsize count = env->GetArrayLength(localizations);
  // Declared after the pool, so released before it.
  auto list = vostrel::adopt(NSMutableArray::alloc()->initWithCapacity(static_cast<NSUInteger>(count)));
  for (jsize i = 0; i < count; ++i) {
    auto element = static_cast<jstring>(env->GetObjectArrayElement(localizations, i));
    BorrowedString chars(env, element);
    if (chars.failed()) return nullptr;
    auto localization = vostrel::adopt(chars.newString());
    if (!localization) return nullptr;
    list->addObject(localization.get());
    chars.giveBack();
  }
  NSArray* preferred = NSBundle::preferredLocalizationsFromArray(list.get());
  NSString* first = preferred && preferred->count() > 0 ? vostrel::as<NSString>(preferred->objectAtIndex(0)) : nil;
  jstring result = javaString(env, first);
  list.clear();
  pool.release();
  return result;
}

// Asks for the user's attention with an informational request.
JNIEXPORT void JNICALL Java_com_mivra_platform_JNIWrapper_bounceDock(JNIEnv*, jobject) {
  appKitReadinessCheck();
  NSApplication::sharedApplication()->requestUserAttention(NSInformationalRequest);
}

// --- The chooser dialog ----------------------------------------------------------------

// A modal open panel in which the user picks the application to open the
// file with; the chosen application's path, or null. The three strings are
// borrowed in argument order before any is tested, except that a borrowing
// that failed in the VM (an exception is then pending) ends the borrowing:
// no JNI call may follow it. A null reference is no JNI call and does not.
JNIEXPORT jstring JNICALL Java_com_mivra_platform_JNIWrapper_chooseAppForFile(JNIEnv* env, jobject, jstring path,
                                                                             jstring firstTitle, jstring secondTitle) {
  appKitReadinessCheck();
  NSLog(CFSTR("entered chooseAppForFile"));
  CallPool pool;
  BorrowedString file(env, path);
  bool pending = path && file.failed();
  BorrowedString first(env, pending ? nullptr : firstTitle);
  pending = pending || (firstTitle && first.failed());
  BorrowedString second(env, pending ? nullptr : secondTitle);
  if (file.failed() || first.failed() || second.failed()) {
    NSLog(CFSTR("out of memory!"));
    file.giveBack();
    first.giveBack();
    second.giveBack();
    pool.release();
    return nullptr;
  }
  NSString* filePath = file.string();
  NSString* title0 = first.string();
  NSString* title1 = second.string();

  NSOpenPanel* panel = NSOpenPanel::openPanel();
  auto controller = vostrel::adopt(OpenPanelController::alloc());
  controller->initWithFile(filePath);
  controller->setPanel(panel);
  auto popup = vostrel::adopt(NSPopUpButton::alloc()->initWithFrame_pullsDown(NSMakeRect(0, 0, 280, 40), NO));
  popup->setTarget(controller.get());
  popup->setAction(vostrel::selector(&OpenPanelController::updatePanel));
  popup->sendActionOn(NSLeftMouseUpMask);
  popup->removeAllItems();
  popup->addItemsWithTitles(NSArray::arrayWithObjects(title0, title1, nil));
  popup->selectItemWithTitle(title0);
  panel->setAccessoryView(popup.get());
  panel->setCanChooseDirectories(NO);
  panel->setDelegate(controller.get());
  NSInteger answer =
      panel->runModalForDirectory_file_types(CFSTR("/Applications"), nil, NSArray::arrayWithObject(CFSTR("app")));
  file.giveBack();
  first.giveBack();
  second.giveBack();

  jstring result = answer == NSOKButton ? javaString(env, panel->filename()) : nullptr;
  // The controller goes first, then the pop-up, then the pool with the panel.
  controller.clear();
  popup.clear();
  pool.release();
  NSLog(CFSTR("leaving chooseAppForFile"));
  return result;
}

// --- Privileged execution ------------------------------------------------------------

// Runs the script with "/bin/sh -c" as administrator, after the user
// authenticates, and copies its output to standard output in chunks of at
// most 128 bytes, on descriptors. Nothing reaches Java; failures are logged
// with their status. A read or write interrupted by a signal is retried,
// so the output is never cut short by one. When the authorization
// reference cannot be created there is none to hand on: the rights request,
// the execution and the freeing are skipped.
JNIEXPORT void JNICALL Java_com_mivra_platform_JNIWrapper_executeScriptWithAdminRights(JNIEnv* env, jobject,
                                                                                      jstring script) {
  appKitReadinessCheck();
  BorrowedString chars(env, script);
  std::string storage;
  const char* command = chars.standardUTF8(storage);

  AuthorizationRef authorization = nullptr;
  OSStatus status = AuthorizationCreate(nullptr, kAuthorizationEmptyEnvironment, kAuthorizationFlagDefaults,
                                        &authorization);
  if (status != errAuthorizationSuccess) {
    NSLog(CFSTR("Error Creating Initial Authorization: %d"), static_cast<int>(status));
    return;
  }

  AuthorizationItem right = {kAuthorizationRightExecute, 0, nullptr, 0};
  AuthorizationRights rights = {1, &right};
  AuthorizationFlags flags =
      kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
  status = AuthorizationCopyRights(authorization, &rights, kAuthorizationEmptyEnvironment, flags, nullptr);
  if (status != errAuthorizationSuccess) NSLog(CFSTR("Copy Rights Unsuccessful: %d"), static_cast<int>(status));

  // Without a command the list ends right after "-c".
  char dashC[] = "-c";
  char* arguments[] = {dashC, const_cast<char*>(command), nullptr};
  FILE* pipe = nullptr;
  status = AuthorizationExecuteWithPrivileges(authorization, "/bin/sh", kAuthorizationFlagDefaults, arguments, &pipe);
  if (status == errAuthorizationSuccess && pipe) {
    char buffer[128];
    const int in = fileno(pipe);
    const int out = fileno(stdout);
    for (;;) {
      ssize_t got = read(in, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 1) break;
      // A short or failed write is not retried; only an interrupted one.
      while (write(out, buffer, static_cast<std::size_t>(got)) < 0 && errno == EINTR) {
      }
    }
    fclose(pipe);
  } else {
    NSLog(CFSTR("Error: %d"), static_cast<int>(status));
  }
  AuthorizationFree(authorization, kAuthorizationFlagDestroyRights);
  chars.giveBack();
}

// --- The host application's login item ----------------------------------------------

// Appends the host application to the user's login items. When the
// workspace knows no "Mivra" there is nothing to add, and nothing is.
JNIEXPORT void JNICALL Java_com_mivra_platform_JNIWrapper_addMivraLoginItem(JNIEnv*, jobject) {
  CallPool pool;
  NSString* hostPath = NSWorkspace::sharedWorkspace()->fullPathForApplication(kHostApplicationName);
  NSURL* hostURL = NSURL::fileURLWithPath(hostPath);
  // Declared after the pool: the item goes first, then the list, then the pool.
  auto list = vostrel::adopt(hostURL ? LSSharedFileListCreate(nullptr, kLSSharedFileListSessionLoginItems, nullptr)
                                     : nullptr);
  auto item = vostrel::adopt(list ? LSSharedFileListInsertItemURL(list.get(), kLSSharedFileListItemLast, nullptr,
                                                                  nullptr, hostURL, nullptr, nullptr)
                                  : nullptr);
  if (item) NSLog(CFSTR("addedd 'Mivra' to login items"));
}

// Removes every login item that resolves to the host application's path.
JNIEXPORT void JNICALL Java_com_mivra_platform_JNIWrapper_removeMivraLoginItem(JNIEnv*, jobject) {
  NSLog(CFSTR("entered removeLoginItem"));
  appKitReadinessCheck();
  CallPool pool;
  NSString* hostPath = NSWorkspace::sharedWorkspace()->fullPathForApplication(kHostApplicationName);
  {
    // Without a host application no item can be its: nothing is removed.
    auto list = vostrel::adopt(hostPath ? LSSharedFileListCreate(nullptr, kLSSharedFileListSessionLoginItems, nullptr)
                                        : nullptr);
    UInt32 seed;
    // The snapshot goes before the list, both before the pool.
    auto snapshot = vostrel::adopt(list ? LSSharedFileListCopySnapshot(list.get(), &seed) : nullptr);
    for (NSUInteger i = 0; snapshot && i < snapshot->count(); ++i) {
      // The snapshot's objects are list items.
      auto item = static_cast<LSSharedFileListItemRef>(snapshot->objectAtIndex(i));
      vostrel::RetainPtr<CFURLRef> resolved;
      if (LSSharedFileListItemResolve(item, 0, resolved.adoptInto(), nullptr) != noErr) continue;
      NSString* path = resolved->path();
      if (path && path->compare(hostPath) == NSOrderedSame) {
        LSSharedFileListItemRemove(list.get(), item);
        NSLog(CFSTR("removing Mivra from Login Items"));
      }
    }
  }
  pool.release();
  NSLog(CFSTR("leaving removeLoginItem"));
}

// Whether a login item's URL string is the host application URL's string.
JNIEXPORT jboolean JNICALL Java_com_mivra_platform_JNIWrapper_checkMivraLoginItem(JNIEnv*, jobject) {
  appKitReadinessCheck();
  NSLog(CFSTR("entered checkLoginItem"));
  CallPool pool;
  NSString* hostPath = NSWorkspace::sharedWorkspace()->fullPathForApplication(kHostApplicationName);
  NSURL* hostURL = NSURL::fileURLWithPath(hostPath);
  bool found = false;
  {
    // Without a host application there is nothing to find. The items go before the pool.
    vostrel::RetainPtr<CFArrayRef> items;
    if (hostURL && LIAECopyLoginItems(items.adoptInto()) == noErr) {
      NSString* wanted = hostURL->absoluteString();
      for (CFIndex i = 0; i < CFArrayGetCount(items.get()) && !found; ++i) {
        auto record = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(items.get(), i));
        auto url = static_cast<CFURLRef>(CFDictionaryGetValue(record, CFSTR("URL")));
        found = url && url->absoluteString()->isEqualToString(wanted);
      }
    }
  }
  pool.release();
  NSLog(CFSTR("leaving checkLoginItem"));
  return found ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
