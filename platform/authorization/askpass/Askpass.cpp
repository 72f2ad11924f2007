// vostrel-askpass: the authentication dialog of the platform's Authorization
// Services, run by sudo (`sudo -A`) as its askpass program.
//
// A small GTK 3 dialog that names the asking application
// (VOSTREL_ASKPASS_APPLICATION) and shows sudo's prompt (argv[1]) above a
// hidden password entry. OK or Return prints the password and a newline on
// standard output, which is sudo's pipe, and exits 0; that is the only place
// the password goes. Cancel, Escape or closing the window exit 1, and the
// dialog reports "cancelled" on the descriptor named by VOSTREL_ASKPASS_FD
// (when set), so that the caller can tell a cancel from a wrong password;
// printing nothing also makes sudo stop asking. Without a display there is
// nobody to ask: it reports "unavailable" and exits 2, printing nothing.
// The program writes nothing else anywhere: GLib's and GTK's messages are
// dropped, the report descriptor is kept away from anything GTK starts, and
// the process does not dump core.
// Left out: showing that an earlier password was wrong (sudo asks again with
// the same prompt), and any icon of the asking application.
#include <gtk/gtk.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Takes the report descriptor named by VOSTREL_ASKPASS_FD over as a private
// descriptor closed on exec, and puts /dev/null where it was when it was a
// standard one: a child of GTK inherits neither.
int takeReportDescriptor() {
  const char* named = std::getenv("VOSTREL_ASKPASS_FD");
  if (named == nullptr || *named == '\0') return -1;
  char* end = nullptr;
  errno = 0;
  long fd = std::strtol(named, &end, 10);
  if (errno != 0 || *end != '\0' || fd < 0 || fd > 1 << 20) return -1;
  if (fd == STDOUT_FILENO) return -1;  // sudo's pipe: never a report.
  int own = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 3);
  if (own < 0) return -1;
  if (fd <= STDERR_FILENO) {
    int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, static_cast<int>(fd));
      close(null);
    }
  } else {
    close(static_cast<int>(fd));
  }
  unsetenv("VOSTREL_ASKPASS_FD");
  return own;
}

bool writeAll(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

void report(int fd, std::string_view word) {
  if (fd < 0) return;
  std::string line(word);
  line += '\n';
  writeAll(fd, line.data(), line.size());
}

GLogWriterOutput dropLog(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

// sudo's prompt without its trailing colon and spaces.
std::string shownPrompt(const char* prompt) {
  std::string text = prompt != nullptr ? prompt : "";
  while (!text.empty() && (text.back() == ' ' || text.back() == ':' || text.back() == '\n'))
    text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // The password is in this process's memory: no core file may hold it.
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  int reportFd = takeReportDescriptor();
  std::string prompt = shownPrompt(argc > 1 ? argv[1] : nullptr);
  const char* named = std::getenv("VOSTREL_ASKPASS_APPLICATION");
  std::string application = named != nullptr && *named != '\0' ? named : "An application";

  g_log_set_writer_func(dropLog, nullptr, nullptr);
  // No accessibility bus: it would start a service that outlives the dialog.
  setenv("NO_AT_BRIDGE", "1", 1);
  if (!gtk_init_check(&argc, &argv)) {
    report(reportFd, "unavailable");
    _exit(2);
  }

  std::string title = "Authentication for " + application;
  GtkWidget* dialog = gtk_dialog_new_with_buttons(title.c_str(), nullptr, GTK_DIALOG_MODAL, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_container_set_border_width(GTK_CONTAINER(dialog), 6);

  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
  gtk_container_set_border_width(GTK_CONTAINER(grid), 6);

  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-password", GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  gtk_grid_attach(GTK_GRID(grid), icon, 0, 0, 1, 4);

  char* headline = g_markup_printf_escaped(
      "<b><big>%s wants to make changes with administrator rights.</big></b>", application.c_str());
  GtkWidget* primary = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(primary), headline);
  g_free(headline);
  gtk_label_set_line_wrap(GTK_LABEL(primary), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(primary), 50);
  gtk_label_set_xalign(GTK_LABEL(primary), 0);
  gtk_grid_attach(GTK_GRID(grid), primary, 1, 0, 1, 1);

  GtkWidget* secondary = gtk_label_new("Enter your password to allow this.");
  gtk_label_set_xalign(GTK_LABEL(secondary), 0);
  gtk_grid_attach(GTK_GRID(grid), secondary, 1, 1, 1, 1);

  if (!prompt.empty()) {
    GtkWidget* promptLabel = gtk_label_new(prompt.c_str());
    gtk_label_set_xalign(GTK_LABEL(promptLabel), 0);
    gtk_label_set_ellipsize(GTK_LABEL(promptLabel), PANGO_ELLIPSIZE_END);
    gtk_grid_attach(GTK_GRID(grid), promptLabel, 1, 2, 1, 1);
  }

  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_widget_set_hexpand(entry, TRUE);
  gtk_grid_attach(GTK_GRID(grid), entry, 1, 3, 1, 1);

  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), grid, TRUE, TRUE, 0);
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(entry);
  // Without a window manager nothing else gives the dialog the input focus.
  gtk_window_present(GTK_WINDOW(dialog));

  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  int status;
  if (response == GTK_RESPONSE_OK) {
    // The entry's own text goes out without a copy; the buffer clears its
    // memory when the text is replaced.
    const char* password = gtk_entry_get_text(GTK_ENTRY(entry));
    bool written = writeAll(STDOUT_FILENO, password, std::strlen(password)) &&
                   writeAll(STDOUT_FILENO, "\n", 1);
    gtk_entry_set_text(GTK_ENTRY(entry), "");
    status = written ? 0 : 1;
  } else {
    report(reportFd, "cancelled");
    status = 1;
  }
  gtk_widget_destroy(dialog);
  // Straight out: nothing of the toolkit's is left to run, and nothing may
  // print on the way (a leak report of a sanitizer build among others).
  _exit(status);
}
