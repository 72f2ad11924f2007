// The document icons application bundles claim (CFBundleTypeIconFile of a
// CFBundleDocumentTypes entry), indexed by what each entry names: its
// extensions (compared without case), or its content types where it lists
// any. The wildcards ("*", public.data, public.item, public.content) let an
// application open anything; they do not make its document icon the icon
// of everything, and are not indexed.
//
// The index is made once for each state of the bundle registry's
// applications: before it asks the registry, it leases, from a folder watch
// of its own, every application folder's list of names and every
// application's Info.plist, and it is good while those leases hold and the
// settings name the same folders. A look-up then costs a look at the watch's
// event queue, at each folder's lease, at how many names the watch keeps,
// and a hash look-up, however many applications there are. Where no watch can
// be had, it asks the registry each time and is made again only when the
// registry answers other applications (the registry keeps one object per
// bundle while the bundle is unchanged). Private to AppKit.
#pragma once

#include <launchservices/BundleRegistry.h>
#include <launchservices/DocumentClaims.h>

#include <files/FolderWatch.h>
#include <foundation/StringMap.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vostrel::icons {

class DocumentIcons {
 public:
  struct Claim {
    std::string bundle;    // the application's path
    std::string iconFile;  // as its Info.plist names it
  };

  // The claims of the item's type with an icon file, in the order of the
  // application folders, then of each application's document types.
  std::vector<Claim> claimsOf(ls::BundleRegistry& registry, const ls::ItemType& item);

  // Times the index was made, so that tests can see it is not made per call.
  std::uint64_t made() const;

 private:
  // One state's index, never changed once made: replaced whole.
  struct Index {
    std::vector<std::string> paths;  // the application folders
    files::Lease folders;  // the folders' lists of names
    files::Lease lease;    // the Info.plist files
    bool watched = false;
    files::FolderWatch::Kept kept;  // what the watch kept once the lease was taken
    std::vector<std::shared_ptr<const ls::Bundle>> applications;  // what it was made of
    std::vector<Claim> claims;
    StringMap<std::vector<std::size_t>> byExtension, byContentType;  // into claims
  };

  std::shared_ptr<const Index> current(ls::BundleRegistry& registry);
  std::shared_ptr<const Index> make(ls::BundleRegistry& registry, std::vector<std::string> folders,
                                    const std::shared_ptr<const Index>& old);

  // Room for two watches an application, for every application a machine
  // may hold; the kernel's own limit still applies.
  files::FolderWatch watch_{files::FolderWatch::Limits{65536, 262144}};
  mutable std::mutex mutex_;  // held only to take or put the index, never while reading
  std::shared_ptr<const Index> index_;
  std::atomic<std::uint64_t> made_{0};
};

}  // namespace vostrel::icons
