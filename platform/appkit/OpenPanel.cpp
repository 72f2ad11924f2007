// NSOpenPanel's modal run, runModalForDirectory:file:types:, on the calling
// thread: it lists the start directory through the model (Controls.cpp), or
// the registered applications when that directory does not exist, has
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

#include <launchservices/DesktopEntries.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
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

bool missing(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The side of the icons in the applications' rows, in pixels.
constexpr int kIconSide = 24;

// The application's own icon from the workspace, at the rows' size; false
// when it has none that can be read (the row then gets the theme's).
bool ownIcon(const std::string& path, panel::Row& row) {
  NSString* p = NSString::stringWithUTF8String(path.c_str());
  NSImage* icon = p ? NSWorkspace::sharedWorkspace()->iconForFile(p) : nil;
  if (!icon) return false;
  icon->setSize(NSMakeSize(kIconSide, kIconSide));
  auto* bitmap = vostrel::as<NSBitmapImageRep>(icon->bestRepresentationForDevice(nil));
  if (!bitmap) return false;
  NSInteger w = bitmap->pixelsWide(), h = bitmap->pixelsHigh();
  // The workspace makes one of exactly the size asked for; anything else
  // past a few times that is not copied across.
  if (w <= 0 || h <= 0 || w > 4 * kIconSide || h > 4 * kIconSide) return false;
  row.iconRGBA.resize(static_cast<std::size_t>(w * h * 4));
  for (NSInteger y = 0; y < h; ++y)
    for (NSInteger x = 0; x < w; ++x) {
      NSUInteger px[4] = {0, 0, 0, 0};
      bitmap->getPixel_atX_y(px, x, y);
      for (int c = 0; c < 4; ++c)
        row.iconRGBA[static_cast<std::size_t>((y * w + x) * 4 + c)] = static_cast<unsigned char>(px[c]);
    }
  row.iconWidth = static_cast<int>(w);
  row.iconHeight = static_cast<int>(h);
  return true;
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
  // The applications' own icons, by path (only the icon fields are used).
  mutable std::map<std::string, panel::Row> icons;

  // A registered desktop entry is an application: of the type "app", as a
  // bundle is.
  bool choosable(const panel::Row& row) const {
    if (row.kind == panel::Kind::Folder) return panel->canChooseDirectories_;
    if (!types) return true;
    std::string name = lastComponent(row.path);
    if (row.kind == panel::Kind::File && endsWith(name, ".desktop") &&
        std::find(types->begin(), types->end(), "app") != types->end() &&
        vostrel::ls::DesktopEntries::shared().entryAtPath(row.path).second)
      return true;
    std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return false;
    return std::find(types->begin(), types->end(), lowerASCII(name.substr(dot + 1))) != types->end();
  }

  // The model's current state, as the dialog shows it.
  panel::Listing listing(std::string select) const {
    vostrel::ScopedAutoreleasePool pool;
    panel::Listing l;
    l.applications = panel->applications_;
    if (!l.applications) l.directory = panel->directory_;
    l.select = std::move(select);
    for (const Entry& e : panel->entries_) {
      if (!e.shown) continue;
      panel::Row row;
      row.path = e.path;
      row.name = l.applications ? e.displayName : lastComponent(e.path);
      if (isDirectory(e.path)) {
        NSString* path = NSString::stringWithUTF8String(e.path.c_str());
        row.kind =
            NSWorkspace::sharedWorkspace()->isFilePackageAtPath(path) ? panel::Kind::Package : panel::Kind::Folder;
      }
      row.choosable = choosable(row);
      if (l.applications) {
        // Read once a run: a pick of the pop-up lists the same rows again.
        auto [kept, fresh] = icons.try_emplace(e.path);
        if (fresh) ownIcon(e.path, kept->second);
        row.iconWidth = kept->second.iconWidth;
        row.iconHeight = kept->second.iconHeight;
        row.iconRGBA = kept->second.iconRGBA;
      }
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

  // An empty path: the applications.
  void list(const std::string& directory) {
    vostrel::ScopedAutoreleasePool pool;
    if (directory.empty()) return panel->listApplications();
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
    // No such folder (no /Applications on Linux): the applications instead.
    bool applications = !start.empty() && missing(start);
    if (applications) start.clear();
    else if (start.empty() || !isDirectory(start)) start = homeDirectory();
    list(start);

    std::string select;
    if (file && file->length() > 0 && !applications) {
      std::string name = lastComponent(std::string(file->utf8()));
      select = start == "/" ? "/" + name : start + "/" + name;
    }

    panel::Setup setup;
    setup.title = "Open";
    setup.hasApplications = applications;
    setup.home = homeDirectory();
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
  ModalRun run{this, gtk.calls, std::nullopt, {}};
  return run.run(directory, file, fileTypes);
}
