// Which desktop entries open an item of a MIME type: the types an entry's
// MimeType lists (as viewer and editor alike: an entry carries no roles),
// an item of a type being one of each type it descends from (a C source
// file is a text/plain), with the Added and Removed Associations of the
// mimeapps.list files (MimeAssociations.h) applied as GIO applies them.
//
// The type, then each type it descends from, is looked for in each source
// in precedence order: the configuration folders' lists, then for each
// applications folder its list's Added Associations with the claims of
// the entries found in that folder, then that list's Removed Associations.
// The first source to add an entry lists it; the first to remove it first
// keeps every later source from adding it. An applications folder's list
// cannot name an ID that an earlier folder has (that folder's entry is the
// ID's, and its own list speaks for it).
#pragma once

#include <launchservices/DesktopEntries.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace vostrel::ls {

// The places in catalog.entries of the entries that open an item of
// `type`, in the order above; kept in the catalog, so a second question
// about the type costs a lookup.
std::shared_ptr<const std::vector<std::size_t>> entriesForType(const DesktopEntries::Catalog& catalog,
                                                                std::string_view type);

// Whether the entry (one of catalog.entries) opens an item of `type`.
bool entryOpens(const DesktopEntries::Catalog& catalog, const DesktopEntry& entry, std::string_view type);

}  // namespace vostrel::ls
