// The MIME database the icon service names a file's type from: the
// platform's one MIME database (launchservices/MimeTypes.h), which Launch
// Services types the files it is asked about with too, so both see the
// same types, parents and icon names. Private to AppKit.
//
// Left out: what MimeTypes.h leaves out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::icons {

class MimeDatabase {
 public:
  // Makes the shared database read the MIME folders `dirs`, highest
  // priority first, from their files as they are now.
  void read(const std::vector<std::string>& dirs);

  // The MIME type of a file name by its globs (weights, case rules, the
  // longest pattern), or "" when no glob matches.
  std::string typeOf(std::string_view name) const;

  // The icon names of a type, specific first: its icon (from the icons files,
  // else the type with '/' as '-') and its generic icon (from generic-icons,
  // else the media type with "-x-generic").
  std::vector<std::string> iconNames(std::string_view type) const;

  // The types a type is a subclass of, nearest first: its parents, then
  // theirs, each once; text/plain for any other text/* type, as
  // shared-mime-info defines. At most kParentLimit.
  std::vector<std::string> parentsOf(std::string_view type) const;

  // The files of each MIME folder the database reads: a change to one is a
  // change of the database.
  static constexpr std::string_view kFiles[] = {"mime.cache", "globs2", "globs", "magic", "aliases",
                                                "subclasses", "icons", "generic-icons"};

 private:
  static constexpr std::size_t kParentLimit = 32;
};

}  // namespace vostrel::icons
