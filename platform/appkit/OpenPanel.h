// The open panel's two halves and what passes between them. The modal run
// (OpenPanel.cpp) runs on the calling thread and owns the model: the panel's
// entries, its delegate, the accessory pop-up and its target. The dialog
// (OpenPanelDialog.cpp, in the toolkit module) lives on the UI thread and
// holds only copies: plain strings, never a platform object. The run reaches
// it through the module's table (ToolkitModule.h). The dialog asks, the run
// answers:
//
//   UI thread                              calling thread
//   user enters a folder   -- Enter -->    setDirectoryURL: (asks the delegate)
//   or the applications    -- Enter "" --> listApplications (asks the delegate)
//                          <-- Listing --
//   user picks item i      -- Pick -->     pickItemAtIndex: (the target's action)
//                          <-- Listing --
//   user answers           -- Answer -->   the run returns
//
// Questions go into the session's queue and the UI thread goes on at once;
// answers are posted to the UI thread as work. Once the run has ended the
// session drops every question, and a listing that reaches a dialog that has
// gone is dropped too.
//
// Private to the platform; the display tests use the picture seam below.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace vostrel::panel {

// A plain directory can be entered; a package is one item, as a file is.
enum class Kind { Folder, Package, File };

struct Row {
  std::string name;  // the last path component; an application's display name
  std::string path;  // the full path
  Kind kind = Kind::File;
  bool choosable = false;  // may be the panel's answer
  // The item's own icon, 8-bit RGBA with straight alpha, rows top to
  // bottom; empty: the theme's icon for its kind.
  int iconWidth = 0, iconHeight = 0;
  std::vector<unsigned char> iconRGBA;
};

// One state of the panel, as the dialog shows it.
struct Listing {
  std::string directory;  // empty in the applications' listing
  bool applications = false;  // the registered applications, not a directory
  std::vector<Row> rows;  // the entries the delegate let through, by name
  bool hasPopup = false;  // the accessory view is a pop-up button
  std::vector<std::string> popupTitles;
  long popupSelected = -1;
  // The path of the row to select; empty: the row selected before, when it
  // is still listed in the same directory, else the first row.
  std::string select;
};

// What does not change while the dialog is up.
struct Setup {
  std::string title;
  bool hasAccessory = false;
  int accessoryWidth = 0, accessoryHeight = 0;
  // The run offers the applications' listing (its Applications button).
  bool hasApplications = false;
  std::string home;  // where the Home button goes
  // Where pictures of the dialog are written (VOSTREL_PANEL_SCREENSHOT_DIR);
  // empty: none.
  std::string pictureDir;
};

struct Question {
  enum class Kind { Enter, Pick, Answer };
  Kind kind = Kind::Answer;
  std::string path;    // Enter: the folder, empty for the applications; Answer: the chosen item
  std::string select;  // Enter: the row to select in the folder
  long value = 0;      // Pick: the item's index; Answer: NSOKButton or NSCancelButton
};

struct Dialog;

// Shared by one modal run and its dialog; defined here, so that the
// platform and the toolkit module each have it.
class Session {
 public:
  // Queues a question for the run and returns at once; dropped once the run
  // has ended. Any thread (the UI thread in practice).
  void ask(Question question) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (ended_) return;
      questions_.push_back(std::move(question));
    }
    asked_.notify_one();
  }
  // The next question, waiting for one. The run's thread.
  Question next() {
    std::unique_lock<std::mutex> hold(lock_);
    asked_.wait(hold, [this] { return !questions_.empty(); });
    Question question = std::move(questions_.front());
    questions_.pop_front();
    return question;
  }
  // The run has ended: later questions are dropped.
  void end() {
    std::lock_guard<std::mutex> hold(lock_);
    ended_ = true;
    questions_.clear();
  }

  // The dialog that serves this session; UI thread only. nullptr before it
  // is shown and once it has gone.
  Dialog* dialog = nullptr;

 private:
  std::mutex lock_;
  std::condition_variable asked_;
  std::deque<Question> questions_;
  bool ended_ = false;
};

// The dialog, in the toolkit module.
// UI thread: builds and shows the dialog for the session in its first state.
void showDialog(const std::shared_ptr<Session>& session, Setup setup, Listing listing);
// UI thread: shows a new state; nothing once the dialog has gone.
void applyListing(const std::shared_ptr<Session>& session, Listing listing);
// UI thread: takes the dialog down without asking anything more.
void closeDialog(const std::shared_ptr<Session>& session);

// ---------------------------------------------------------------------------
// What the dialog shows, read back from its widgets after the first paint
// that follows a change (shown, a new listing, the pop-up's or the list's
// selection, the input focus). Points are root-window coordinates of a
// widget's or a row's centre, for a pointer driven from outside.

struct Point {
  int x = 0, y = 0;
};

struct PictureRow {
  std::string name;
  Kind kind = Kind::File;
  bool enabled = false;  // drawn as enabled: a plain directory or a choosable item
  bool choosable = false;
  bool selected = false;
  bool ownIcon = false;   // drawn with the item's own pixels, not a theme icon
  unsigned long iconCentre = 0;  // then the icon's centre pixel, 0xRRGGBBAA
  Point at;
};

struct Picture {
  unsigned long number = 0;  // counts the pictures of the process, from 1
  GtkWidget* window = nullptr;
  std::string title;
  std::string directory;
  bool applications = false;  // the applications' listing is shown
  bool focused = false;  // the dialog has the input focus
  std::vector<PictureRow> rows;
  bool hasPopup = false;
  std::vector<std::string> popupTitles;
  long popupSelected = -1;
  Point up, open, cancel, popup, list, home, apps;
  bool upEnabled = false, openEnabled = false, appsShown = false;
};

// Called on the UI thread with every picture; nullptr: none. Any thread.
using PictureObserver = std::function<void(const Picture&)>;
void setPictureObserver(PictureObserver observer);

// The picture as text, one item a line, as written beside its image:
//   picture N / title T / directory D / applications 0|1 / focused 0|1
//   up|open|cancel|popup|list|home X Y ENABLED
//   applications-button X Y 1 (only when the run offers the applications)
//   popup-selected I / popup-item TITLE (one a line, in order)
//   row X Y KIND ENABLED CHOOSABLE SELECTED NAME  (KIND folder|package|file)
//   row-icon RRGGBBAA NAME  (after a row drawn with its own icon: its centre pixel)
std::string describe(const Picture& picture);

}  // namespace vostrel::panel
