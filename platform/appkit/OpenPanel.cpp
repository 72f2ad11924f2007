// NSOpenPanel's modal run, runModalForDirectory:file:types:, on the calling
// thread: it lists the start directory through the model (Controls.cpp), has
// the toolkit module's UI thread show the dialog (OpenPanelDialog.cpp; the
// module is loaded here when no window call has loaded it), and then serves the
// dialog's questions until the user answers, so that the delegate and the
// accessory pop-up's target are called on this thread only, and never after
// the run has returned. The session between the two halves is described in
// OpenPanel.h.
//
// Left out: sheets and the panel's other settings (multiple selection,
// choosing no files, titles and prompts), file types given as type codes or
// type identifiers (only extensions), and the panel's modality toward the
// host's own windows (GTK's modal flag covers the toolkit's windows only).
#include "OpenPanel.h"

#include <platform/AppKit.h>

#include "Toolkit.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace panel = vostrel::panel;
namespace toolkit = vostrel::toolkit;

namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// HOME, else the password database's home, else the root.
std::string homeDirectory() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  return !home.empty() && isDirectory(home) ? home : "/";
}

std::string lowerASCII(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower;
}

std::string lastComponent(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

struct NSOpenPanel::ModalRun {
  NSOpenPanel* panel;
  const toolkit::Calls* dialog;  // the toolkit, up
  // The extensions that make an item choosable, in lower case; nullopt: any.
  std::optional<std::vector<std::string>> types;

  bool choosable(const panel::Row& row) const {
    if (row.kind == panel::Kind::Folder) return panel->canChooseDirectories_;
    if (!types) return true;
    std::size_t dot = row.name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return false;
    return std::find(types->begin(), types->end(), lowerASCII(row.name.substr(dot + 1))) != types->end();
  }

  // The model's current state, as the dialog shows it.
  panel::Listing listing(std::string select) const {
    vostrel::ScopedAutoreleasePool pool;
    panel::Listing l;
    l.directory = panel->directory_;
    l.select = std::move(select);
    for (const Entry& e : panel->entries_) {
      if (!e.shown) continue;
      panel::Row row;
      row.path = e.path;
      row.name = lastComponent(e.path);
      if (isDirectory(e.path)) {
        NSString* path = NSString::stringWithUTF8String(e.path.c_str());
        row.kind =
            NSWorkspace::sharedWorkspace()->isFilePackageAtPath(path) ? panel::Kind::Package : panel::Kind::Folder;
      }
      row.choosable = choosable(row);
      l.rows.push_back(std::move(row));
    }
    if (auto* popup = vostrel::as<NSPopUpButton>(panel->accessoryView())) {
      l.hasPopup = true;
      for (NSInteger i = 0; i < popup->numberOfItems(); ++i)
        l.popupTitles.emplace_back(popup->itemTitleAtIndex(i)->utf8());
      l.popupSelected = popup->indexOfSelectedItem();
    }
    return l;
  }

  void list(const std::string& directory) {
    vostrel::ScopedAutoreleasePool pool;
    panel->setDirectoryURL(NSURL::fileURLWithPath(NSString::stringWithUTF8String(directory.c_str())));
  }

  // The user's pick in the on-screen pop-up, made on the model.
  void pick(long index) {
    vostrel::ScopedAutoreleasePool pool;
    auto* popup = vostrel::as<NSPopUpButton>(panel->accessoryView());
    if (popup && index >= 0 && index < popup->numberOfItems()) popup->pickItemAtIndex(index);
  }

  NSInteger run(NSString* directory, NSString* file, NSArray* fileTypes) {
    panel->filename_.clear();
    if (fileTypes) {
      types.emplace();
      for (id t : fileTypes->items())
        if (auto* s = vostrel::as<NSString>(t)) types->push_back(lowerASCII(s->utf8()));
    }

    std::string start;
    if (directory) {
      vostrel::ScopedAutoreleasePool pool;
      if (NSURL* url = NSURL::fileURLWithPath(directory)) start = std::string(url->filePath());
    }
    if (start.empty() || !isDirectory(start)) start = homeDirectory();
    list(start);

    std::string select;
    if (file && file->length() > 0) {
      std::string name = lastComponent(std::string(file->utf8()));
      select = start == "/" ? "/" + name : start + "/" + name;
    }

    panel::Setup setup;
    setup.title = "Open";
    if (NSView* accessory = panel->accessoryView()) {
      NSRect frame = accessory->frame();
      setup.hasAccessory = true;
      setup.accessoryWidth = static_cast<int>(frame.size.width);
      setup.accessoryHeight = static_cast<int>(frame.size.height);
    }
    if (const char* dir = std::getenv("VOSTREL_PANEL_SCREENSHOT_DIR")) setup.pictureDir = dir;

    auto session = std::make_shared<panel::Session>();
    dialog->showPanel(session, std::move(setup), listing(select));

    for (;;) {
      panel::Question q = session->next();
      switch (q.kind) {
        case panel::Question::Kind::Enter:
          list(q.path);
          break;
        case panel::Question::Kind::Pick:
          pick(q.value);
          break;
        case panel::Question::Kind::Answer: {
          // Nothing the dialog says from here on reaches the delegate or the
          // target; the dialog has gone already, closing it again is harmless.
          session->end();
          dialog->closePanel(session);
          if (q.value != NSOKButton) return NSCancelButton;
          vostrel::ScopedAutoreleasePool pool;
          panel->filename_ = NSString::stringWithUTF8String(q.path.c_str());
          return NSOKButton;
        }
      }
      dialog->applyListing(session, listing(q.select));
    }
  }
};

NSInteger NSOpenPanel::runModalForDirectory_file_types(NSString* directory, NSString* file, NSArray* fileTypes) {
  if (toolkit::onUIThread()) {
    NSLog(CFSTR("NSOpenPanel: a modal run cannot be made on the UI thread, the panel cannot be shown"));
    return NSCancelButton;
  }
  toolkit::Toolkit gtk = toolkit::bringUp("NSOpenPanel");
  switch (gtk.state) {
    case toolkit::State::Up:
      break;
    case toolkit::State::NoDisplay:
      NSLog(CFSTR("NSOpenPanel: no display, the panel cannot be shown"));
      return NSCancelButton;
    case toolkit::State::NoUIThread:
      NSLog(CFSTR("NSOpenPanel: the UI thread is not available, the panel cannot be shown"));
      return NSCancelButton;
    case toolkit::State::NoModule:  // logged why
      return NSCancelButton;
  }
  ModalRun run{this, gtk.calls, std::nullopt};
  return run.run(directory, file, fileTypes);
}
