// NSView, NSControl's target-action, NSPopUpButton's items and selection,
// and NSOpenPanel's model: the directory entries (or the registered
// applications: the bundle registry's and the desktop entries') and the
// delegate's verdict on each, the settings and the answer of a modal run.
// These work without a display; the on-screen panel (OpenPanel.cpp) shows
// what this model holds and is served by it on the calling thread.
//
// Left out: view hierarchies, drawing, menus as objects (items are titles
// only), pull-down behaviour beyond the flag.
#include <platform/AppKit.h>

#include <launchservices/BundleRegistry.h>
#include <launchservices/DesktopEntries.h>

#include <dirent.h>

#include <algorithm>
#include <unordered_set>

NSView* NSView::alloc() { return new NSView(); }

NSView* NSView::initWithFrame(NSRect frame) {
  frame_ = frame;
  return this;
}

NSInteger NSControl::sendActionOn(NSInteger mask) { return std::exchange(actionMask_, mask); }

BOOL NSControl::sendAction() {
  if (!target_ || !action_) return NO;
  (target_->*action_)(this);
  return YES;
}

// ---------------------------------------------------------------------------

NSPopUpButton* NSPopUpButton::alloc() { return new NSPopUpButton(); }

NSPopUpButton* NSPopUpButton::initWithFrame_pullsDown(NSRect frame, BOOL pullsDown) {
  frame_ = frame;
  pullsDown_ = pullsDown != NO;
  return this;
}

void NSPopUpButton::removeAllItems() {
  titles_.clear();
  selected_ = -1;
}

void NSPopUpButton::addItemWithTitle(NSString* title) {
  if (!title) {
    NSLog(CFSTR("*** -[NSPopUpButton addItemWithTitle:]: title cannot be nil"));
    return;
  }
  // A title that is already there moves to the end, as the platform's menus
  // keep titles unique.
  auto same = std::find_if(titles_.begin(), titles_.end(), [&](const auto& t) { return t->isEqualToString(title); });
  if (same != titles_.end()) {
    auto index = static_cast<NSInteger>(same - titles_.begin());
    titles_.erase(same);
    if (selected_ == index) selected_ = -1;
    else if (selected_ > index) --selected_;
  }
  titles_.emplace_back(title);
  if (selected_ < 0 && !pullsDown_) selected_ = 0;
}

void NSPopUpButton::addItemsWithTitles(NSArray* titles) {
  if (!titles) return;
  for (id t : titles->items()) {
    if (auto* s = vostrel::as<NSString>(t)) addItemWithTitle(s);
  }
}

void NSPopUpButton::selectItemWithTitle(NSString* title) {
  selected_ = -1;
  if (!title) return;
  for (std::size_t i = 0; i < titles_.size(); ++i)
    if (titles_[i]->isEqualToString(title)) selected_ = static_cast<NSInteger>(i);
}

void NSPopUpButton::selectItemAtIndex(NSInteger index) {
  selected_ = index >= 0 && index < numberOfItems() ? index : -1;
}

NSInteger NSPopUpButton::indexOfSelectedItem() const { return selected_; }
NSInteger NSPopUpButton::numberOfItems() const { return static_cast<NSInteger>(titles_.size()); }

NSString* NSPopUpButton::titleOfSelectedItem() const { return itemTitleAtIndex(selected_); }

NSString* NSPopUpButton::itemTitleAtIndex(NSInteger index) const {
  return index >= 0 && index < numberOfItems() ? titles_[static_cast<std::size_t>(index)].get() : nil;
}

void NSPopUpButton::pickItemAtIndex(NSInteger index) {
  selectItemAtIndex(index);
  sendAction();
}

// ---------------------------------------------------------------------------

NSOpenPanel* NSOpenPanel::openPanel() { return vostrel::autoreleased(new NSOpenPanel()); }

void NSOpenPanel::setDirectoryURL(NSURL* url) {
  entries_.clear();
  if (!url) return;
  applications_ = false;
  std::string dir(url->filePath());
  directory_ = dir;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || name.starts_with('.')) continue;  // hidden files are not shown
      entries_.push_back({dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name), false, {}});
    }
    closedir(d);
  }
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  askDelegate();
}

void NSOpenPanel::listApplications() {
  entries_.clear();
  applications_ = true;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& path) {
    if (!seen.insert(path).second) return;
    vostrel::ScopedAutoreleasePool pool;
    NSString* p = NSString::stringWithUTF8String(path.c_str());
    if (!p) return;  // not UTF-8: no platform string to ask about
    NSString* name = NSFileManager::defaultManager()->displayNameAtPath(p);
    std::string shown =
        name && name->length() > 0 ? std::string(name->utf8()) : std::string(p->lastPathComponent()->utf8());
    entries_.push_back(Entry{path, false, std::move(shown)});
  };
  for (const auto& bundle : vostrel::ls::BundleRegistry::shared().applications()) add(bundle->path);
  if (auto catalog = vostrel::ls::DesktopEntries::shared().catalog())
    for (const auto& entry : catalog->entries) add(entry->path);
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return a.displayName != b.displayName ? a.displayName < b.displayName : a.path < b.path;
  });
  askDelegate();
}

void NSOpenPanel::validateVisibleColumns() { askDelegate(); }

void NSOpenPanel::askDelegate() {
  for (Entry& e : entries_) {
    vostrel::ScopedAutoreleasePool pool;
    NSString* path = NSString::stringWithUTF8String(e.path.c_str());
    // A name that is not UTF-8 has no platform string and is not shown.
    e.shown = path && (!delegate_ || delegate_->panel_shouldShowFilename(this, path));
  }
}

std::vector<std::string> NSOpenPanel::shownEntries() const {
  std::vector<std::string> shown;
  for (const Entry& e : entries_)
    if (e.shown) shown.push_back(e.path);
  return shown;
}
