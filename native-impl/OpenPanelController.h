// OpenPanelController: the object behind the application chooser. It holds
// the file for which an application is chosen and the open panel that
// shows the candidates; it is the panel's delegate, deciding entry by entry
// what the panel shows, and the target of the filter pop-up's action.
//
// The pop-up's selection picks the filter: 0 shows the applications that
// can open the file as viewer or editor, 1 every item named *.app; both
// show every plain directory (a directory the workspace does not treat as a
// package) so that the user can move through folders.
//
// Ownership: `panel` is not retained (the panel goes with the call's pool,
// after the controller); `fileURL` is owned, in a holder.
#pragma once

#include <platform/AppKit.h>

class OpenPanelController : public NSObject, public NSOpenSavePanelDelegate {
 public:
  static OpenPanelController* alloc();

  void dealloc() override;
  void setFileURL(NSURL* url);
  // Sets fileURL to a new file URL of the path; panel stays nil.
  id initWithFile(NSString* path);
  // The filter, asked by the panel for the entry at `filename`.
  BOOL panel_shouldShowFilename(id sender, NSString* filename) override;
  void setPanel(NSOpenPanel* panel);
  // The pop-up's action: the panel asks again about every entry it shows.
  void updatePanel(id sender);
  void openPanelDidEnd_returnCode_contextInfo(id panel, int returnCode, void* contextInfo);

  const char* className() const override { return "OpenPanelController"; }

 private:
  OpenPanelController();
  NSOpenPanel* panel = nil;
  vostrel::RetainPtr<NSURL> fileURL;
};
