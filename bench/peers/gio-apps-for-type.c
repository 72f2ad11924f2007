/* The peer of the getAppsForFile benchmark: GIO's applications for a
 * file, with each one's display name, over the .desktop files in
 * $XDG_DATA_HOME/applications, each query with the two lines the library
 * logs for a call ("entered getAppsForFile", "leaving getAppsForFile") in
 * NSLog's form, one write a line, appended to the log file.
 *
 * Each query types the file as the library's MIME database does, with the
 * same calls on the same data: a stat of the path (a folder is
 * inode/directory), g_content_type_guess of its name alone, and only when
 * GIO is uncertain of that, a second guess with the file's first 4096
 * bytes (no bytes at all: text/plain). The type found is then handed to
 * g_app_info_get_all_for_type. The MIME database is the one the
 * environment's XDG data folders hold, as for the library.
 *
 * It reads numbers from standard input, one a line; for each it makes that
 * many queries and answers "<nanoseconds> <applications found>" on a line
 * of its own: one clock (CLOCK_MONOTONIC) around the batch. The first
 * batch of the process is its cold query. It ends at the end of its input.
 *
 * Usage: gio-apps-for-type <file> <log file>
 */
#include <gio/gio.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static int log_fd = -1;

static void log_line(const char* text) {
  struct timeval now;
  struct tm local;
  char line[256];
  gettimeofday(&now, NULL);
  localtime_r(&now.tv_sec, &local);
  int n = snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03d gio-apps-for-type[%d:%lx] %s\n",
                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                   (int)(now.tv_usec / 1000), (int)getpid(), (long)syscall(SYS_gettid), text);
  if (n > 0 && write(log_fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1) < 0) exit(1);
}

/* The type of the file at `path`, to free with g_free. */
static gchar* type_of_file(const char* path) {
  size_t length = strlen(path);
  while (length > 1 && path[length - 1] == '/') --length;
  gchar* trimmed = g_strndup(path, length);
  const char* slash = strrchr(trimmed, '/');
  const char* name = slash ? slash + 1 : trimmed;
  struct stat st;
  int exists = stat(trimmed, &st) == 0;
  gchar* type = NULL;
  gboolean uncertain = FALSE;
  if (exists && S_ISDIR(st.st_mode)) {
    type = g_strdup("inode/directory");
  } else {
    type = g_content_type_guess(name, NULL, 0, &uncertain);
    int fd = uncertain && exists && S_ISREG(st.st_mode)
                 ? open(trimmed, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    struct stat opened;
    if (fd >= 0 && (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
      close(fd);
      fd = -1;
    }
    if (fd >= 0) {
      guchar start[4096];
      size_t have = 0;
      while (have < sizeof start) {
        ssize_t n = read(fd, start + have, sizeof start - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += (size_t)n;
      }
      close(fd);
      g_free(type);
      type = have == 0 ? g_strdup("text/plain") : g_content_type_guess(name, start, have, NULL);
    }
  }
  g_free(trimmed);
  return type;
}

static int query(const char* path) {
  log_line("entered getAppsForFile");
  gchar* type = type_of_file(path);
  GList* apps = g_app_info_get_all_for_type(type);
  g_free(type);
  int n = 0;
  for (GList* l = apps; l; l = l->next, ++n) {
    volatile const char* name = g_app_info_get_display_name(G_APP_INFO(l->data));
    (void)name;
  }
  g_list_free_full(apps, g_object_unref);
  log_line("leaving getAppsForFile");
  return n;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  log_fd = open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log_fd < 0) return 1;
  long calls;
  while (scanf("%ld", &calls) == 1) {
    struct timespec start, end;
    int count = 0;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < calls; ++i) count = query(argv[1]);
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("%lld %d\n", (long long)(end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec), count);
    fflush(stdout);
  }
  return 0;
}
