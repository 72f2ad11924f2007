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

int isA(const char* type, const char* ancestor) { return g_content_type_is_a(type, ancestor) != FALSE; }

void iconNames(const char* type, char** specific, char** generic) {
  *specific = nullptr;
  if (GIcon* icon = g_content_type_get_icon(type)) {
    if (G_IS_THEMED_ICON(icon)) {
      const gchar* const* all = g_themed_icon_get_names(G_THEMED_ICON(icon));
      if (all != nullptr && all[0] != nullptr) *specific = strdup(all[0]);
    }
    g_object_unref(icon);
  }
  *generic = owned(g_content_type_get_generic_icon_name(type));
}

constexpr VostrelMimeCalls kCalls{setFolders, guess, isA, iconNames};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VostrelMimeCalls* vostrel_launchservices_mime_calls() {
  return &kCalls;
}
