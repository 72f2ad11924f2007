// The MIME module, libvostrel-launchservices-mime.so: GIO's content guess
// in a library of its own beside libvostrel-platform.so, which
// MimeTypes.cpp opens on the first file whose name leaves its type open,
// so that loading the platform maps neither GIO nor what it links
// (GObject, libmount, libselinux and more). Its one entry point has C linkage and is looked up by name; it
// hands out a table of the calls. Strings it returns are the caller's, to
// free with free(). Private to Launch Services.
#pragma once

#include <stddef.h>

#define VOSTREL_LAUNCHSERVICES_MIME_CALLS "vostrel_launchservices_mime_calls"

extern "C" {
struct VostrelMimeCalls {
  // Makes GIO read the MIME folders `dirs` (a null-terminated list, highest
  // priority first) from then on.
  void (*setFolders)(const char* const* dirs);
  // g_content_type_guess of a file name and its first bytes (`data` may be
  // null): the type, or null when none can be had; `*uncertain` set as GIO
  // sets it.
  char* (*guess)(const char* name, const unsigned char* data, size_t size, int* uncertain);
};
using VostrelMimeCallsEntry = const VostrelMimeCalls* (*)();
}
