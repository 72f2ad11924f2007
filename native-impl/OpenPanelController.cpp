// The chooser's controller: ownership of its two fields and the filter
// table of panel:shouldShowFilename:.
#include "OpenPanelController.h"

#include <platform/LaunchServices.h>

OpenPanelController::OpenPanelController() = default;

OpenPanelController* OpenPanelController::alloc() { return new OpenPanelController(); }

// The file URL goes with the controller's holder.
void OpenPanelController::dealloc() { NSObject::dealloc(); }

void OpenPanelController::setFileURL(NSURL* url) { fileURL = url; }

id OpenPanelController::initWithFile(NSString* path) {
  NSObject::init();
  fileURL = vostrel::adopt(NSURL::alloc()->initFileURLWithPath(path));
  return this;
}

BOOL OpenPanelController::panel_shouldShowFilename(id, NSString* filename) {
  if (!fileURL) {
    NSLog(CFSTR("url is NULL!!"));
    return NO;
  }
  BOOL isDirectory = NO;
  if (!NSFileManager::defaultManager()->fileExistsAtPath_isDirectory(filename, &isDirectory)) return NO;
  bool plainDirectory = isDirectory && !NSWorkspace::sharedWorkspace()->isFilePackageAtPath(filename);

  // nil's answer: a panel with no accessory view has selection 0.
  NSView* accessory = panel ? panel->accessoryView() : nil;
  auto* popup = vostrel::as<NSPopUpButton>(accessory);
  NSInteger selection = popup ? popup->indexOfSelectedItem() : 0;

  switch (selection) {
    case 0: {
      if (plainDirectory) return YES;
      Boolean accepts = false;
      OSStatus status = LSCanURLAcceptURL(fileURL.get(), NSURL::fileURLWithPath(filename),
                                          kLSRolesViewer | kLSRolesEditor, kLSAcceptDefault, &accepts);
      return status == noErr && accepts ? YES : NO;
    }
    case 1:
      if (plainDirectory) return YES;
      return filename->pathExtension()->compare(CFSTR("app")) == NSOrderedSame ? YES : NO;
    default:
      NSLog(CFSTR("unknown index!!"));
      return NO;
  }
}

void OpenPanelController::setPanel(NSOpenPanel* newPanel) { panel = newPanel; }

void OpenPanelController::updatePanel(id) {
  if (panel) panel->validateVisibleColumns();
}

void OpenPanelController::openPanelDidEnd_returnCode_contextInfo(id, int, void*) {
  NSLog(CFSTR("panel did end"));
}
