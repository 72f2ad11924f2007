// Private to Launch Services: which applications claim a file, from the
// document types in their Info.plist, and the type identifiers of files.
#pragma once

#include <launchservices/BundleRegistry.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::ls {

// What the registry knows of an item when it asks who opens it: its
// extension (lower case, no dot; empty when none) and its type identifier
// with the identifiers it conforms to, most specific first, ending in
// "public.item".
struct ItemType {
  std::string extension;
  bool directory = false;
  std::vector<std::string_view> conformsTo;
};

// The type of the item at the path. Files are typed by their extension
// (an unknown or missing extension gives "public.data"); directories are
// folders, packages or application bundles, by what is on disk.
ItemType itemTypeAtPath(std::string_view path);

// The role bits of a CFBundleTypeRole value: None 1, Viewer 2, Editor 4,
// Shell 8; an unknown value has none.
std::uint32_t roleBits(std::string_view role);

// Whether the application's document types claim the item in one of the
// roles of the mask. A document type that lists LSItemContentTypes is
// matched by them alone (the item conforms to a listed type; "public.data"
// and "public.item" are the wildcards); one that lists only extensions
// matches the item's extension without regard to case, and "*" any file.
// A plain folder is matched by its types alone, whatever its name says.
bool claims(const BundleInfo& application, const ItemType& item, std::uint32_t roleMask);

// Whether the bundle is an application: its package type is APPL, or its
// directory name ends in ".app".
bool isApplication(const Bundle& bundle);

}  // namespace vostrel::ls
