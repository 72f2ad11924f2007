// AppKit: the application kit's services that the library calls, backed by
// GTK 3 on X11 (windows need DISPLAY).
#pragma once

#include <platform/ObjCTypes.h>

// Connects the process to the window system so that panels and windows can be
// shown from a program that is not an application of its own. YES once the
// toolkit is up (every later call is YES at once); NO without a display that
// opens, and then the next call tries again. Callable from any thread.
BOOL NSApplicationLoad();

#include <platform/Foundation.h>

// ---------------------------------------------------------------------------
// NSWorkspace: questions about files and applications, answered from the
// application bundles found in the application folders (Launch Services).

class NSImage;

class NSWorkspace : public NSObject {
 public:
  // The shared workspace, immortal.
  static NSWorkspace* sharedWorkspace();
  // YES for a directory that the workspace shows as one item: one whose
  // extension is a package extension (app, bundle, framework, plugin and
  // the others the bundle registry lists) or that holds Contents/Info.plist.
  // NO for files, missing paths, nil and the empty path.
  BOOL isFilePackageAtPath(NSString* path) const;
  // The full path of the application a user knows by `name`, looked for in
  // this order, each exact and case-sensitive: a bundle named `name`, with
  // or without ".app", the first in the order of the application folders;
  // then a desktop entry (its file's path) by its desktop file ID without
  // ".desktop" ("org.gnome.eog"), by its untranslated Name, by its Name in
  // the user's languages ("Image Viewer"), and by the program its Exec
  // runs ("eog"), each the first in the order of the applications folders.
  // nil when none.
  NSString* fullPathForApplication(NSString* name) const;
  // The icon the workspace shows for files of a type (an extension), and
  // for the item at a path; autoreleased, nil for nil (AppKitImages.h).
  NSImage* iconForFileType(NSString* fileType) const;
  NSImage* iconForFile(NSString* fullPath) const;
  const char* className() const override { return "NSWorkspace"; }

 private:
  NSWorkspace() = default;
};

// ---------------------------------------------------------------------------
// Target-action and delegates.
//
// A SEL names an action: a member function that takes the sender, as
// updatePanel: does. vostrel::selector(&Class::method) makes one; a control
// sends it to its target with (target->*action)(sender). Targets and
// delegates are not retained by the objects that call them.

using SEL = void (NSObject::*)(id sender);

namespace vostrel {
template <class C>
SEL selector(void (C::*method)(id)) {
  return static_cast<SEL>(method);
}
}  // namespace vostrel

// The open panel's delegate methods, with the answers the platform gives
// when a delegate does not implement them. A class that serves as the
// delegate derives from NSObject and from this interface.
class NSOpenSavePanelDelegate {
 public:
  virtual ~NSOpenSavePanelDelegate() = default;
  // Whether the panel shows the entry at this full path (default: YES).
  virtual BOOL panel_shouldShowFilename(id sender, NSString* filename) { return YES; }
};

// ---------------------------------------------------------------------------
// Views and controls, as far as the chooser uses them. Without a display
// they are plain objects that keep their state; shown by a panel, they get
// a widget on the UI thread that mirrors that state.

class NSView : public NSObject {
 public:
  static NSView* alloc();
  NSView* initWithFrame(NSRect frame);
  NSRect frame() const { return frame_; }
  const char* className() const override { return "NSView"; }

 protected:
  NSView() = default;
  NSRect frame_{};
};

enum : NSUInteger {
  NSLeftMouseDownMask = 1u << 1,
  NSLeftMouseUpMask = 1u << 2,
};

class NSControl : public NSView {
 public:
  void setTarget(id target) { target_ = target; }
  id target() const { return target_; }
  void setAction(SEL action) { action_ = action; }
  SEL action() const { return action_; }
  // Sets the events on which the control sends its action; answers the
  // mask in force before. The mask is kept, not consulted: the pop-up the
  // open panel shows sends the action on each pick, by mouse or keyboard.
  NSInteger sendActionOn(NSInteger mask);
  // Sends the action to the target, with this control as the sender; NO
  // when there is no target or no action.
  BOOL sendAction();
  const char* className() const override { return "NSControl"; }

 protected:
  NSControl() = default;
  id target_ = nil;
  SEL action_ = nullptr;
  NSInteger actionMask_ = NSLeftMouseUpMask;
};

// A pop-up button: a list of titled items with at most one selected.
// Adding items to a pop-up (not pull-down) button that has no selection
// selects the first one, as the platform's pop-up menus do; selecting a
// title that no item has deselects; indexOfSelectedItem is -1 with nothing
// selected.
class NSPopUpButton : public NSControl {
 public:
  static NSPopUpButton* alloc();
  NSPopUpButton* initWithFrame_pullsDown(NSRect frame, BOOL pullsDown);

  void removeAllItems();
  void addItemWithTitle(NSString* title);
  void addItemsWithTitles(NSArray* titles);
  void selectItemWithTitle(NSString* title);
  void selectItemAtIndex(NSInteger index);
  NSInteger indexOfSelectedItem() const;
  NSInteger numberOfItems() const;
  NSString* titleOfSelectedItem() const;
  NSString* itemTitleAtIndex(NSInteger index) const;
  BOOL pullsDown() const { return pullsDown_ ? YES : NO; }

  // What the user's pick does: selects the item and sends the action (the
  // on-screen pop-up calls it on the thread that runs the panel).
  void pickItemAtIndex(NSInteger index);

  const char* className() const override { return "NSPopUpButton"; }

 private:
  NSPopUpButton() = default;
  std::vector<vostrel::RetainPtr<NSString>> titles_;
  NSInteger selected_ = -1;
  bool pullsDown_ = false;
};

// ---------------------------------------------------------------------------
// NSOpenPanel: the panel that lets the user choose a file.
//
// The panel keeps the entries of the directory it shows and asks its
// delegate, entry by entry, which of them to show; validateVisibleColumns
// asks again for every entry. The accessory view is retained, the delegate
// is not.
//
// runModalForDirectory_file_types shows the panel as a modal dialog (GTK 3,
// on the platform's UI thread) and returns when the user has answered. The
// calling thread blocks in a loop of its own that serves the dialog: the
// delegate's questions and the accessory pop-up's action are made on the
// calling thread, never on the UI thread, and never again once the run has
// returned. In the dialog:
// - the panel opens in the given directory, or in the user's home (HOME,
//   else the password database's) when none is given or the path is no
//   directory; the entries are listed by name, hidden files left out;
// - when the given directory does not exist (there is no /Applications on
//   Linux), the panel opens on the user's applications instead: every
//   registered application, the bundles of the application folders and the
//   desktop's entries alike, each asked about by its real path (the bundle
//   directory, the .desktop file) and listed under its display name
//   (NSFileManager's displayNameAtPath:) with its own icon (NSWorkspace's
//   iconForFile:, the theme's generic application icon when it has none);
//   the Home button leaves it for the file system, the Applications button
//   comes back. A filter that asks for the extension "app" sees a desktop
//   entry's path as it is ("x.desktop"): a delegate that shows only *.app
//   items shows only the bundles; no path is made up for an entry;
// - a registered desktop entry is an application, so it can be chosen where
//   the file types hold "app", as a bundle can;
// - a plain directory (one that is no package) is entered by double click or
//   Return, and by Open unless directories can be chosen; the Up button (or
//   BackSpace, Alt+Up) goes to the parent; a package is one item;
// - an item can be chosen when its extension is one of the file types (any
//   item when they are nil; case is not significant), a plain directory only
//   with setCanChooseDirectories(YES); other shown entries are greyed;
// - Open, Return and double click on a choosable item answer NSOKButton;
//   Cancel and Escape answer NSCancelButton;
// - an NSPopUpButton as the accessory view becomes a pop-up under the list
//   that mirrors its titles and selection; the user's pick (mouse or
//   keyboard) selects the item in the NSPopUpButton and sends its action.
// Without a display the run logs why and answers NSCancelButton at once.
// With VOSTREL_PANEL_SCREENSHOT_DIR set to a folder, the dialog writes
// open-panel-N.png and open-panel-N.txt there (its picture, and what it shows
// with the widgets' screen positions) after each paint that follows a change,
// for tests and for looking at.

enum : NSInteger {
  NSCancelButton = 0,
  NSOKButton = 1,
};

class NSOpenPanel : public NSObject {
 public:
  // A new panel, autoreleased.
  static NSOpenPanel* openPanel();

  void setDelegate(NSOpenSavePanelDelegate* delegate) { delegate_ = delegate; }
  NSOpenSavePanelDelegate* delegate() const { return delegate_; }
  void setAccessoryView(NSView* view) { accessoryView_ = view; }
  NSView* accessoryView() const { return accessoryView_.get(); }
  // Whether a plain directory can be the answer (default NO).
  void setCanChooseDirectories(BOOL flag) { canChooseDirectories_ = flag != NO; }
  BOOL canChooseDirectories() const { return canChooseDirectories_ ? YES : NO; }
  // Lists the directory's entries and asks the delegate about each.
  void setDirectoryURL(NSURL* url);
  // Lists every registered application (bundles, then desktop entries, each
  // once, by display name) and asks the delegate about each by its path.
  void listApplications();
  // Whether the last listing was the applications rather than a directory.
  BOOL showsApplications() const { return applications_ ? YES : NO; }
  void validateVisibleColumns();

  // Runs the panel modally in `directory` (nil or no directory: the user's
  // home) with the entry named `file` selected when it is shown (nil: the
  // first entry), offering items whose extensions are in `fileTypes` (an
  // array of strings such as "app"; nil: any item). NSOKButton or
  // NSCancelButton. Called on the UI thread it cannot run: logs and
  // answers NSCancelButton.
  NSInteger runModalForDirectory_file_types(NSString* directory, NSString* file, NSArray* fileTypes);
  // The full path of the item chosen by the last run that answered
  // NSOKButton; nil before, and after a run that was cancelled. Valid while
  // the panel lives.
  NSString* filename() const { return filename_.get(); }

  // The full paths of the entries the delegate let through, in listing
  // order (by name; the applications by display name).
  std::vector<std::string> shownEntries() const;

  const char* className() const override { return "NSOpenPanel"; }

 private:
  NSOpenPanel() = default;
  struct Entry {
    std::string path;
    bool shown;
    std::string displayName;  // the applications' listing only
  };
  // The modal run's serving loop (OpenPanel.cpp).
  struct ModalRun;
  friend struct ModalRun;
  void askDelegate();
  // The delegate is not retained, and not touched when the panel goes: it
  // may be gone already.
  NSOpenSavePanelDelegate* delegate_ = nullptr;
  vostrel::RetainPtr<NSView> accessoryView_;
  bool canChooseDirectories_ = false;
  std::string directory_;  // the directory listed last
  bool applications_ = false;  // the applications are listed, not directory_
  vostrel::RetainPtr<NSString> filename_;
  std::vector<Entry> entries_;
};

// Images, icons and the application object.
#include <platform/AppKitImages.h>
