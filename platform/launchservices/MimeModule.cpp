// The MIME module (MimeModule.h): each call one of GIO's content type
// calls, its strings copied into the C library's heap.
#include "MimeModule.h"

#include <gio/gio.h>

#include <stdlib.h>
#include <string.h>

namespace {

char* owned(gchar* s) {
  if (s == nullptr) return nullptr;
  char* copy = strdup(s);
  g_free(s);
  return copy;
}

void setFolders(const char* const* dirs) { g_content_type_set_mime_dirs(dirs); }

char* guess(const char* name, const unsigned char* data, size_t size, int* uncertain) {
  gboolean unsure = FALSE;
  char* type = owned(g_content_type_guess(name, data, size, &unsure));
  if (uncertain != nullptr) *uncertain = unsure;
  return type;
}

constexpr VostrelMimeCalls kCalls{setFolders, guess};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VostrelMimeCalls* vostrel_launchservices_mime_calls() {
  return &kCalls;
}
