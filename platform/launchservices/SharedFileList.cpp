// The shared file list of session login items, over the login item store
// that System Events keeps (the autostart folder).
//
// A list holds the store of the user it was made for; every call reads or
// changes the store anew, under the store's own lock, so a list never
// holds stale items and concurrent writers lose nothing. The store starts
// an application bundle by its executable, which it learns here, from the
// bundle's Info.plist.
#include <platform/LaunchServices.h>

#include <launchservices/InfoPlist.h>
#include <loginitems/LoginItemStore.h>
#include <loginitems/StartCommand.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

namespace {

using vostrel::loginitems::Item;
using vostrel::loginitems::Store;

// What a list and an item hold behind the public classes.
class LoginItemList final : public LSSharedFileList {
 public:
  explicit LoginItemList(Store store) : store(std::move(store)) {}
  Store store;
};

class LoginItem final : public LSSharedFileListItem {
 public:
  explicit LoginItem(Item item) : item(std::move(item)) {}
  Item item;
};

Store& storeOf(LSSharedFileListRef list) { return static_cast<LoginItemList*>(list)->store; }
const Item& itemOf(LSSharedFileListItemRef item) { return static_cast<LoginItem*>(item)->item; }

LSSharedFileListItem* position(const char* name) {
  auto* p = new LoginItem(Item{name, false});
  p->makeImmortal();
  return p;
}

// mkdir -p, quietly: true when the folder is there afterwards.
bool makeFolders(const std::string& folder) {
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    std::string part = folder.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::uint32_t seedOf(const std::vector<Item>& items) {
  std::uint32_t h = 2166136261u;  // FNV-1a over the paths and flags
  for (const auto& item : items) {
    for (unsigned char c : item.path) h = (h ^ c) * 16777619u;
    h = (h ^ (item.hidden ? 1u : 2u)) * 16777619u;
  }
  return h;
}

// Contents/MacOS/<CFBundleExecutable>, for a name without '/'.
std::optional<std::string> bundleExecutable(const std::string& bundle) {
  const auto info = vostrel::ls::readInfoPlist(bundle + "/Contents/Info.plist");
  if (!info || !info->executable || info->executable->empty() || info->executable->find('/') != std::string::npos)
    return std::nullopt;
  return bundle + "/Contents/MacOS/" + *info->executable;
}

const bool g_lookupInstalled = (vostrel::loginitems::setBundleExecutableLookup(bundleExecutable), true);

}  // namespace

const CFStringRef kLSSharedFileListSessionLoginItems = NSString::constant("com.apple.LSSharedFileList.SessionLoginItems");
const LSSharedFileListItemRef kLSSharedFileListItemBeforeFirst = position("(before first)");
const LSSharedFileListItemRef kLSSharedFileListItemLast = position("(last)");

LSSharedFileListRef LSSharedFileListCreate(CFAllocatorRef, CFStringRef listType, CFTypeRef) {
  auto* type = const_cast<NSString*>(listType);
  if (!type || !type->isEqualToString(const_cast<NSString*>(kLSSharedFileListSessionLoginItems))) return nullptr;
  auto store = Store::forUser();
  // The list opens when the store's folder exists or can be made, and can
  // be written; otherwise there is no list (and nothing to report: the
  // caller sees NULL).
  if (store.folder().empty() || !makeFolders(store.folder()) || access(store.folder().c_str(), W_OK | X_OK) != 0)
    return nullptr;
  return new LoginItemList(std::move(store));
}

LSSharedFileListItemRef LSSharedFileListInsertItemURL(LSSharedFileListRef list, LSSharedFileListItemRef after,
                                                      CFStringRef, const void*, CFURLRef url, CFDictionaryRef,
                                                      CFArrayRef) {
  if (!list || !url) return nullptr;
  Item added{std::string(url->filePath()), false};
  OSStatus status = storeOf(list).transact([&](std::vector<Item>& items) {
    // The same target is listed once: ours moves to its new place; an entry
    // of another program that starts it already stays as it is.
    if (std::any_of(items.begin(), items.end(), [&](const Item& i) { return i.path == added.path && !i.ours; }))
      return noErr;
    std::erase_if(items, [&](const Item& i) { return i.path == added.path; });
    auto at = items.end();
    if (after == kLSSharedFileListItemBeforeFirst) {
      at = items.begin();
    } else if (after && after != kLSSharedFileListItemLast) {
      auto found = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.path == itemOf(after).path; });
      if (found != items.end()) at = found + 1;
    }
    items.insert(at, added);
    return noErr;
  });
  return status == noErr ? new LoginItem(added) : nullptr;
}

CFArrayRef LSSharedFileListCopySnapshot(LSSharedFileListRef list, UInt32* seed) {
  if (!list) return nullptr;
  std::vector<Item> items;
  storeOf(list).read(items);
  if (seed) *seed = seedOf(items);
  auto snapshot = vostrel::adopt(NSMutableArray::alloc()->initWithCapacity(items.size()));
  for (auto& item : items) snapshot->addObject(vostrel::adopt(new LoginItem(std::move(item))).get());
  return snapshot.leak();
}

OSStatus LSSharedFileListItemResolve(LSSharedFileListItemRef item, LSSharedFileListResolutionFlags, CFURLRef* outURL,
                                     FSRef* outRef) {
  if (!item || item == kLSSharedFileListItemLast || item == kLSSharedFileListItemBeforeFirst) return paramErr;
  if (outURL) *outURL = nullptr;
  struct stat st;
  const std::string& target = itemOf(item).path;
  if (stat(target.c_str(), &st) != 0) return fnfErr;
  if (outRef) {
    OSStatus status = FSPathMakeRef(reinterpret_cast<const UInt8*>(target.c_str()), outRef, nullptr);
    if (status != noErr) return status;
  }
  if (outURL) {
    auto path = vostrel::adopt(NSString::alloc()->initWithUTF8String(target.c_str()));
    if (!path) return fnfErr;
    *outURL = NSURL::alloc()->initFileURLWithPath_isDirectory(path.get(), S_ISDIR(st.st_mode) ? YES : NO);
    if (!*outURL) return fnfErr;
  }
  return noErr;
}

OSStatus LSSharedFileListItemRemove(LSSharedFileListRef list, LSSharedFileListItemRef item) {
  if (!list || !item) return paramErr;
  return storeOf(list).transact([&](std::vector<Item>& items) -> OSStatus {
    auto found = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.path == itemOf(item).path; });
    if (found == items.end()) return fnfErr;
    items.erase(found);
    return noErr;
  });
}
