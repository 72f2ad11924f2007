// The names the file manager shows for applications (DisplayName.cpp), for
// a caller that already holds the desktop entry or the bundle: the name
// displayNameAtPath: gives for its path, without finding it again.
//
// Internal to Launch Services.
#pragma once

#include <launchservices/BundleRegistry.h>
#include <launchservices/DesktopEntries.h>

#include <platform/Foundation.h>

#include <string>
#include <vector>

namespace vostrel::ls {

// The user's languages with "en" after them: the languages a bundle's
// localized name is looked for in. The calling thread's, valid until its
// next call.
const std::vector<std::string>& bundleLanguages();

// An entry's Name for the locale forms of the user's languages
// (localeForms(userLanguages())), autoreleased; nil when that Name is not
// UTF-8 (its file's name is shown then, as for any other file).
NSString* entryDisplayName(const DesktopEntry& entry, const std::vector<std::string>& forms);

// The name of the item at `path`, the bundle there or null: the bundle's
// localized name in `languages` (bundleLanguages()) where it says it has
// one, else the file name, ".app" hidden for a package. Autoreleased.
NSString* bundleDisplayName(BundleRegistry& registry, const Bundle* bundle, NSString* path,
                            const std::vector<std::string>& languages);

}  // namespace vostrel::ls
