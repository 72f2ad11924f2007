// What LIAECopyLoginItems gives, read into plain values for the tests of
// the login item module.
#pragma once

#include "LoginItemsAE.h"

#include <string>
#include <vector>

namespace vostrel::testing {

struct LoginItemRecord {
  std::string path;
  bool hidden;
  bool directory;  // whether the URL is a directory URL
};

// The login items as records; *status is what LIAECopyLoginItems answered.
inline std::vector<LoginItemRecord> copyLoginItemRecords(OSStatus* status) {
  CFArrayRef items = NULL;
  *status = LIAECopyLoginItems(&items);
  std::vector<LoginItemRecord> out;
  if (!items) return out;
  for (id record : items->items()) {
    auto* d = vostrel::as<NSDictionary>(record);
    auto* url = vostrel::as<NSURL>(d->objectForKey(CFSTR("URL")));
    out.push_back({std::string(url->filePath()), d->objectForKey(CFSTR("Hidden")) == kCFBooleanTrue,
                   url->hasDirectoryPath() != NO});
  }
  CFRelease(items);
  return out;
}

}  // namespace vostrel::testing
