// The MIME database the icon service names a file's type from:
// shared-mime-info's globs2 (the type of a file name), icons and
// generic-icons (the icon names of a type), subclasses (a type's parents),
// read from the MIME folders, highest priority first. Private to AppKit.
//
// Left out: MIME magic (types come from names only), aliases, and the older
// globs file.
#pragma once

#include <foundation/StringMap.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::icons {

class MimeDatabase {
 public:
  // Reads globs2, icons and generic-icons of each folder, highest priority
  // first.
  void read(const std::vector<std::string>& dirs);

  // The MIME type of a file name, or "" when no glob matches. A match in
  // the name's own case beats one found only by ignoring case (so "x.C" is
  // C++ where "*.C" says so, though "*.c" matches it too), as xdgmime
  // looks; then the highest weight wins, then the longest pattern, then
  // the folder of higher priority and the earlier line. Linear in the
  // name's length: only its suffixes as long as a "*.suffix" pattern's are
  // looked up.
  std::string typeOf(std::string_view name) const;

  // The icon names of a type, specific first: its icon (from the icons files,
  // else the type with '/' as '-') and its generic icon (from generic-icons,
  // else the media type with "-x-generic").
  std::vector<std::string> iconNames(std::string_view type) const;

  // The types a type is a subclass of, nearest first: its parents in the
  // subclasses files, then theirs, each once; text/plain for any other
  // text/* type, as shared-mime-info defines. At most kParentLimit.
  std::vector<std::string> parentsOf(std::string_view type) const;

  // The files read from each MIME folder.
  static constexpr std::string_view kFiles[] = {"globs2", "icons", "generic-icons", "subclasses"};

 private:
  static constexpr std::size_t kMimeFileLimit = 16u * 1024 * 1024;
  static constexpr std::size_t kParentLimit = 32;

  struct Glob {
    int weight = 50;
    std::string type, pattern;
    bool caseSensitive = false;
    std::size_t order = 0;
  };

  void add(Glob g);
  static void readIcons(const std::string& path, StringMap<std::string>& into);

  std::vector<Glob> globs_;
  std::vector<std::size_t> literals_, others_;
  StringMap<std::vector<std::size_t>> suffixes_;
  std::size_t longestSuffix_ = 0;  // of the keys of suffixes_
  StringMap<std::string> icons_, genericIcons_;
  StringMap<std::vector<std::string>> parents_;
};

}  // namespace vostrel::icons
