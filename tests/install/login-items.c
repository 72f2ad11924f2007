/* A C caller of the login item module, built against the installed tree
   (pkg-config vostrel, or the CMake package): lists the user's login items,
   adds two (one by file reference, hidden; one by URL), reads the records
   back with the C calls, removes both and lists again.

     login-items <first file> <second file>

   Exits 0 when every step answers as it should, else prints the step. */
/* realpath and PATH_MAX are POSIX, outside strict C11. */
#define _XOPEN_SOURCE 700

#include <LoginItemsAE.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char* step, long status) {
  fprintf(stderr, "login-items: %s (%ld)\n", step, status);
  return EXIT_FAILURE;
}

/* The record at the position: its path into `path` and its hidden flag;
   false when it is not a record of a file URL and a boolean. */
static int readRecord(CFArrayRef items, CFIndex at, char* path, size_t size, int* hidden) {
  CFDictionaryRef record = (CFDictionaryRef)CFArrayGetValueAtIndex(items, at);
  if (!record) return 0;
  CFURLRef url = (CFURLRef)CFDictionaryGetValue(record, CFSTR("URL"));
  CFBooleanRef flag = (CFBooleanRef)CFDictionaryGetValue(record, CFSTR("Hidden"));
  if (!url || !flag || !CFURLGetFileSystemRepresentation(url, 1, (UInt8*)path, (CFIndex)size)) return 0;
  *hidden = CFBooleanGetValue(flag);
  return 1;
}

static CFIndex countItems(OSStatus* status) {
  CFArrayRef items = NULL;
  *status = LIAECopyLoginItems(&items);
  if (*status != noErr) return -1;
  CFIndex count = CFArrayGetCount(items);
  CFRelease(items);
  return count;
}

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: login-items <first file> <second file>", 2);
  char first[PATH_MAX], second[PATH_MAX];
  if (!realpath(argv[1], first) || !realpath(argv[2], second)) return fail("no such files", 2);

  OSStatus status;
  const CFIndex before = countItems(&status);
  if (before < 0) return fail("LIAECopyLoginItems", status);
  printf("login items before: %ld\n", (long)before);

  FSRef ref;
  if ((status = FSPathMakeRef((const UInt8*)first, &ref, NULL)) != noErr) return fail("FSPathMakeRef", status);
  if ((status = LIAEAddRefAtEnd(&ref, 1)) != noErr) return fail("LIAEAddRefAtEnd", status);
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, (const UInt8*)second,
                                                         (CFIndex)strlen(second), 0);
  if (!url) return fail("CFURLCreateFromFileSystemRepresentation", 0);
  status = LIAEAddURLAtEnd(url, 0);
  CFRelease(url);
  if (status != noErr) return fail("LIAEAddURLAtEnd", status);

  CFArrayRef items = NULL;
  if ((status = LIAECopyLoginItems(&items)) != noErr) return fail("LIAECopyLoginItems after adding", status);
  if (CFArrayGetCount(items) != before + 2) return fail("count after adding two", CFArrayGetCount(items));
  char path[PATH_MAX];
  int hidden = -1;
  if (!readRecord(items, before, path, sizeof path, &hidden) || strcmp(path, first) != 0 || hidden != 1)
    return fail("the first record is not the hidden file added by reference", hidden);
  printf("added: %s (hidden)\n", path);
  if (!readRecord(items, before + 1, path, sizeof path, &hidden) || strcmp(path, second) != 0 || hidden != 0)
    return fail("the second record is not the file added by URL", hidden);
  printf("added: %s\n", path);
  CFRelease(items);

  const char missing[] = "/nonexistent/vostrel-login-item";
  CFURLRef nowhere = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, (const UInt8*)missing,
                                                             (CFIndex)strlen(missing), 0);
  status = LIAEAddURLAtEnd(nowhere, 0);
  CFRelease(nowhere);
  if (status != fnfErr) return fail("adding a missing file does not answer fnfErr", status);

  if ((status = LIAERemove(before + 1)) != noErr) return fail("LIAERemove of the second", status);
  if ((status = LIAERemove(before)) != noErr) return fail("LIAERemove of the first", status);
  const CFIndex after = countItems(&status);
  if (after != before) return fail("count after removing both", after);
  printf("login items after: %ld\n", (long)after);
  return EXIT_SUCCESS;
}
