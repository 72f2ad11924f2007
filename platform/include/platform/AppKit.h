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

class NSWorkspace : public NSObject {
 public:
  // The shared workspace, immortal.
  static NSWorkspace* sharedWorkspace();
  // YES for a directory that the workspace shows as one item: one whose
  // extension is a package extension (app, bundle, framework, plugin and
  // the others the bundle registry lists) or that holds Contents/Info.plist.
  // NO for files, missing paths, nil and the empty path.
  BOOL isFilePackageAtPath(NSString* path) const;
  // The full path of the application whose bundle is named `name`, with or
  // without ".app" (case-sensitive), the first in the order of the
  // application folders; nil when none.
  NSString* fullPathForApplication(NSString* name) const;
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
  // mask in force before.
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

  // What the user's pick does: selects the item and sends the action.
  void pickItemAtIndex(NSInteger index);

  const char* className() const override { return "NSPopUpButton"; }
  void dealloc() override;

 private:
  NSPopUpButton() = default;
  std::vector<NSString*> titles_;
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

class NSOpenPanel : public NSObject {
 public:
  // A new panel, autoreleased.
  static NSOpenPanel* openPanel();

  void setDelegate(NSOpenSavePanelDelegate* delegate) { delegate_ = delegate; }
  NSOpenSavePanelDelegate* delegate() const { return delegate_; }
  void setAccessoryView(NSView* view);
  NSView* accessoryView() const { return accessoryView_; }
  // Lists the directory's entries and asks the delegate about each.
  void setDirectoryURL(NSURL* url);
  void validateVisibleColumns();

  // The full paths of the entries the delegate let through, by name.
  std::vector<std::string> shownEntries() const;

  const char* className() const override { return "NSOpenPanel"; }
  void dealloc() override;

 private:
  NSOpenPanel() = default;
  struct Entry {
    std::string path;
    bool shown;
  };
  void askDelegate();
  NSOpenSavePanelDelegate* delegate_ = nullptr;
  NSView* accessoryView_ = nil;
  std::vector<Entry> entries_;
};
