// NSApplicationLoad fails without a display and then succeeds in the same
// process once DISPLAY names a running server: GTK 3.24 opens the display again
// on a later gtk_init_check. Without DISPLAY the toolkit is not even tried; a
// DISPLAY that names no display makes gtk_init_check fail before the one that
// succeeds. The first successful load is raced by many threads at once.
//
// The test starts its own Xvfb (it picks a free display number itself and
// reports it through -displayfd). The loading process is a forked child: GDK
// ends a process whose X server goes away, so the X server is stopped only
// after the process that used it has ended. The child reports what it saw
// through a pipe and the parent judges it.
//
// Tests an internal piece: the UI thread (../UIThread.h).
#include <platform/AppKit.h>

#include "../UIThread.h"
#include "LoadsAtOnce.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ui = vostrel::ui;

namespace {

// An Xvfb of the test's own, stopped when the object goes (and, should the
// test die first, when the test process does).
class Xvfb {
 public:
  Xvfb() {
    const char* program = std::getenv("VOSTREL_XVFB");
    if (program == nullptr || *program == '\0') program = "Xvfb";
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(ready[1], 3);  // dup2 clears close-on-exec on the copy.
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      execlp(program, program, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
             "640x480x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    char number[32] = {};
    std::size_t got = 0;
    ssize_t n;
    while (got < sizeof number - 1 && (n = read(ready[0], number + got, sizeof number - 1 - got)) > 0) {
      got += static_cast<std::size_t>(n);
      if (number[got - 1] == '\n') break;
    }
    close(ready[0]);
    if (got > 0 && number[got - 1] == '\n') display_ = ":" + std::string(number, got - 1);
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N" once the server accepts connections; empty when it did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// What the loading process saw, as "key value" lines.
std::map<std::string, std::string> readFacts(int fd) {
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  std::map<std::string, std::string> facts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    auto space = line.find(' ');
    facts[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return facts;
}

// The loading process: fails twice without a display and twice on a display
// that does not open, then races the first successful load from many
// threads, then makes a window.
[[noreturn]] void loadingProcess(const std::string& display, int report) {
  auto say = [report](const std::string& key, const std::string& value) {
    std::string line = key + " " + value + "\n";
    if (write(report, line.data(), line.size()) < 0) _exit(3);
  };
  unsetenv("DISPLAY");
  say("without-display-1", NSApplicationLoad() == YES ? "YES" : "NO");
  say("without-display-2", NSApplicationLoad() == YES ? "YES" : "NO");
  setenv("DISPLAY", "no-such-host-and-no-colon", 1);
  say("display-not-opened-1", NSApplicationLoad() == YES ? "YES" : "NO");
  say("display-not-opened-2", NSApplicationLoad() == YES ? "YES" : "NO");

  setenv("DISPLAY", display.c_str(), 1);
  std::string all;
  for (BOOL a : vostrel::test::loadsAtOnce(16, NO)) all += a == YES ? 'Y' : 'N';
  say("racing-loads", all);

  say("window-display", ui::call<std::string>([] {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_realize(window);
        std::string name = gdk_display_get_name(gtk_widget_get_display(window));
        gtk_widget_destroy(window);
        return name;
      }));
  say("done", "");
  _exit(0);
}

TEST(NSApplicationLoad, SucceedsOnceADisplayAppearsAfterFailing) {
  Xvfb server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";

  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    loadingProcess(server.display(), report[1]);
  }
  close(report[1]);
  auto facts = readFacts(report[0]);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "loading process status " << status;
  EXPECT_EQ(facts["without-display-1"], "NO");
  EXPECT_EQ(facts["without-display-2"], "NO");
  EXPECT_EQ(facts["display-not-opened-1"], "NO");
  EXPECT_EQ(facts["display-not-opened-2"], "NO");
  EXPECT_EQ(facts["racing-loads"], std::string(16, 'Y'));
  EXPECT_EQ(facts["window-display"], server.display());
  EXPECT_EQ(facts.count("done"), 1u);
}

}  // namespace
