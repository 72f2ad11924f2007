/* The peer of the getAppsForFile benchmark: GIO's applications for a
 * content type, with each one's display name, over the .desktop files in
 * $XDG_DATA_HOME/applications. Prints the first query's time and the median
 * of the following ones, in milliseconds, and the number of applications.
 *
 * Usage: gio-apps-for-type <content type> <warm rounds>
 */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int query(const char* type) {
  GList* apps = g_app_info_get_all_for_type(type);
  int n = 0;
  for (GList* l = apps; l; l = l->next, ++n) {
    volatile const char* name = g_app_info_get_display_name(G_APP_INFO(l->data));
    (void)name;
  }
  g_list_free_full(apps, g_object_unref);
  return n;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int rounds = atoi(argv[2]);
  double t0 = now_ms();
  int count = query(argv[1]);
  double cold = now_ms() - t0;
  double* warm = calloc((size_t)rounds, sizeof *warm);
  for (int i = 0; i < rounds; ++i) {
    double s = now_ms();
    query(argv[1]);
    warm[i] = now_ms() - s;
  }
  qsort(warm, (size_t)rounds, sizeof *warm, compare);
  printf("%.3f %.3f %d\n", cold, warm[rounds / 2], count);
  free(warm);
  return 0;
}
