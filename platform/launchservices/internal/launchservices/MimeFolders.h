// The MIME folders' data as shared-mime-info writes it, read by the
// platform itself: each folder's mime.cache (version 1.1 or 1.2), mapped
// where only the system can change it and read into memory otherwise, or
// where a folder has no cache that passes every check, its text files
// (globs2, else globs; aliases, subclasses, icons, generic-icons). Answers
// by name, aliases, parents and icon names come from here; the content of
// a file is GIO's to judge (MimeTypes.cpp).
//
// Every offset and count of a cache is checked against the file's size and
// every string must end inside it, so a damaged or hostile cache gives
// wrong answers at worst and is refused outright when its header does not
// hold together. Lookups that follow data (a parent chain, the suffix
// tree) are bounded by what they visit.
//
// Internal to Launch Services (MimeTypes.cpp; its tests).
#pragma once

#include <files/FolderWatch.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::mime::detail {

class MimeFolder;

// One glob that matched a name.
struct GlobMatch {
  std::string_view type;
  unsigned weight = 0;
  std::size_t length = 0;  // of the suffix matched (suffix patterns only)
};

// The folders as read at one time, highest priority first.
class MimeFolders {
 public:
  enum class Source { Cache, Text, Nothing };

  // Reads `paths`, taking a dependency (on `watch`) on each folder's names
  // and on every file read, before it is read.
  MimeFolders(const std::vector<std::string>& paths, files::FolderWatch& watch);
  ~MimeFolders();
  MimeFolders(const MimeFolders&) = delete;
  MimeFolders& operator=(const MimeFolders&) = delete;

  // The types the name's globs give, each once with its highest weight,
  // the heaviest first: those of literal names, else of each folder's
  // longest suffix pattern that matches, else of other globs, matched with
  // the name as it is and with the name in lower case. Empty when
  // no glob matches. One type is a certain answer; of several, the first
  // is the answer by name when no other has its weight.
  std::vector<GlobMatch> typesOfName(std::string_view name) const;

  // The type an alias stands for, else the type itself.
  std::string_view unalias(std::string_view type) const;
  bool isA(std::string_view type, std::string_view ancestor) const;
  // The types `type` (its alias resolved) is a subclass of, breadth first:
  // its parents in every folder, then theirs, each once and with aliases
  // resolved; at most `limit`.
  std::vector<std::string_view> parentsOf(std::string_view type, std::size_t limit) const;
  // The icons and generic-icons entries of a type ("" where none names it).
  std::string_view icon(std::string_view type) const;
  std::string_view genericIcon(std::string_view type) const;

  // Nothing read has changed since (the watch drained first).
  bool stillTrue() const;
  // Where the folder at `index` was read from.
  Source source(std::size_t index) const;

 private:
  std::vector<std::unique_ptr<MimeFolder>> folders_;
  std::vector<Source> sources_;
  std::vector<files::Dependency> dependencies_;
};

}  // namespace vostrel::mime::detail
