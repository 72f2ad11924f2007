/* The C interface, read by a C11 compiler: the login item module's header
   and the platform headers it includes, and the Core Foundation and File
   Manager calls a C caller makes on the module's arguments and answers,
   linked by their C names. Exits 0 when every check holds; each failure is
   printed. */
#include <LoginItemsAE.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;
static int checks = 0;

#define CHECK(condition)                                             \
  do {                                                               \
    ++checks;                                                        \
    if (!(condition)) {                                              \
      ++failures;                                                    \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
    }                                                                \
  } while (0)

/* The module's functions are there by their C names (taking their
   addresses needs no System Events). */
static void moduleIsLinkable(void) {
  OSStatus (*copy)(CFArrayRef*) = LIAECopyLoginItems;
  OSStatus (*addURL)(CFURLRef, Boolean) = LIAEAddURLAtEnd;
  OSStatus (*addRef)(const FSRef*, Boolean) = LIAEAddRefAtEnd;
  OSStatus (*removeAt)(CFIndex) = LIAERemove;
  CHECK(copy && addURL && addRef && removeAt);
}

static void fileReferencesAndURLs(const char* self) {
  FSRef ref;
  Boolean isDirectory = 1;
  CHECK(FSPathMakeRef((const UInt8*)self, &ref, &isDirectory) == noErr);
  CHECK(!isDirectory);
  UInt8 path[kFSRefPathCapacity];
  CHECK(FSRefMakePath(&ref, path, sizeof path) == noErr);
  CHECK(path[0] == '/');

  CFURLRef url = CFURLCreateFromFSRef(kCFAllocatorDefault, &ref);
  CHECK(url != NULL);
  char back[kFSRefPathCapacity];
  CHECK(CFURLGetFileSystemRepresentation(url, 1, (UInt8*)back, sizeof back));
  CHECK(strcmp(back, (const char*)path) == 0);
  FSRef again;
  CHECK(CFURLGetFSRef(url, &again));
  CHECK(FSCompareFSRefs(&ref, &again) == noErr);

  const char spaced[] = "/tmp/a folder/b.txt";
  CFURLRef made = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, (const UInt8*)spaced,
                                                          (CFIndex)strlen(spaced), 0);
  CHECK(made != NULL);
  CHECK(CFURLGetFileSystemRepresentation(made, 1, (UInt8*)back, sizeof back));
  CHECK(strcmp(back, spaced) == 0);
  char urlString[64];
  CHECK(CFStringGetCString(CFURLGetString(made), urlString, sizeof urlString, kCFStringEncodingUTF8));
  CHECK(strcmp(urlString, "file:///tmp/a%20folder/b.txt") == 0);
  /* 28 bytes and the zero: 29 fit, 28 do not (and leave an empty string). */
  CHECK(CFStringGetCString(CFURLGetString(made), urlString, 29, kCFStringEncodingUTF8));
  CHECK(!CFStringGetCString(CFURLGetString(made), urlString, 28, kCFStringEncodingUTF8));
  CHECK(urlString[0] == '\0');
  CHECK(!CFStringGetCString(CFURLGetString(made), urlString, sizeof urlString, 0x0600 /* Latin-1 */));
  CHECK(FSPathMakeRef((const UInt8*)"/nonexistent/vostrel", &ref, NULL) == fnfErr);
  CFRelease(made);
  CFRelease(url);
}

/* A record as the module gives it: a dictionary of "URL" and "Hidden",
   read with CFSTR keys, inside an array, all released with CFRelease. */
static void recordsInAnArray(void) {
  const char path[] = "/tmp";
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, (const UInt8*)path, 4, 1);
  CFStringRef urlKey = CFStringCreateWithCString(kCFAllocatorDefault, "URL", kCFStringEncodingUTF8);
  const void* keys[] = {urlKey, CFSTR("Hidden")};
  const void* values[] = {url, kCFBooleanTrue};
  CFDictionaryRef record = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
  CFRelease(urlKey);
  CFRelease(url);
  CHECK(record != NULL);
  const void* items[] = {record};
  CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, items, 1, &kCFTypeArrayCallBacks);
  CFRelease(record);
  CHECK(CFArrayGetCount(array) == 1);

  CFDictionaryRef first = (CFDictionaryRef)CFArrayGetValueAtIndex(array, 0);
  CHECK(CFDictionaryGetCount(first) == 2);
  CHECK(CFSTR("URL") == CFSTR("URL"));
  CFURLRef itemURL = (CFURLRef)CFDictionaryGetValue(first, CFSTR("URL"));
  CHECK(itemURL != NULL && CFURLHasDirectoryPath(itemURL));
  CFBooleanRef hidden = (CFBooleanRef)CFDictionaryGetValue(first, CFSTR("Hidden"));
  CHECK(hidden == kCFBooleanTrue && CFBooleanGetValue(hidden));
  CHECK(CFDictionaryGetValue(first, CFSTR("Name")) == NULL);
  CHECK(CFArrayGetValueAtIndex(array, 1) == NULL);
  CHECK(CFStringCreateWithCString(kCFAllocatorDefault, "\xff", kCFStringEncodingUTF8) == NULL);
  CFRelease(array);
}

int main(int argc, char** argv) {
  (void)argc;
  moduleIsLinkable();
  fileReferencesAndURLs(argv[0]);
  recordsInAnArray();
  if (failures) fprintf(stderr, "%d of %d checks failed\n", failures, checks);
  return failures ? EXIT_FAILURE : EXIT_SUCCESS;
}
