// The platform's one MIME database: what shared-mime-info says a file is
// (by its name's globs, with their weights and case rules, by its content
// where the name says nothing, through a type's aliases and parents), and
// the icon names of a type. Launch Services types the items it is asked
// about with it, the icon service the files it draws: both see the same
// types. Read from the MIME folders (mime/ of $XDG_DATA_HOME and of each
// $XDG_DATA_DIRS folder, or those a caller names) by the platform itself:
// each folder's mime.cache, or its text files where it has no usable
// cache, noticed when they change. GIO's content guess judges only the
// bytes of a file whose name gives no single type, as GIO's own answers
// are: a name, an alias, a parent or an icon name is answered as GIO
// answers it from the same folders.
//
// Internal to the platform: launchservices and appkit (which sees it) use
// it; nothing here knows Foundation.
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vostrel::mime {

// The MIME folders from the settings: $XDG_DATA_HOME/mime (default
// $HOME/.local/share/mime), then mime/ of each $XDG_DATA_DIRS folder
// (default /usr/local/share:/usr/share). Read anew on each call.
std::vector<std::string> defaultFolders();

// Makes the database read `folders` (highest priority first) again, from
// their files as they are now, and from then on. Every call below first
// makes it read defaultFolders() when the settings name other folders than
// when it last did so or was given folders here.
void useFolders(const std::vector<std::string>& folders);

// Judging a file's content opens GIO and the libraries it links, which
// takes longer than most queries: a caller with other things to read
// before it types the file at `path` keeps one of these while it reads
// them, and where the file's name gives no single type the opening runs on
// a thread of its own meanwhile. The thread ends before the destructor
// returns. Nothing is started when the name decides, once GIO is open (or
// is known not to open), nor when no thread can be had: the first call
// below that needs it then opens it.
class OpeningAhead {
 public:
  explicit OpeningAhead(std::string_view path);
  ~OpeningAhead();
  OpeningAhead(const OpeningAhead&) = delete;
  OpeningAhead& operator=(const OpeningAhead&) = delete;

 private:
  std::thread thread_;
};

// The MIME type of a file name by its globs alone, or "" when none
// matches; where several match equally, GIO's pick among them.
std::string typeOfName(std::string_view name);

// The MIME type of the item at `path` as the file manager sees it: a
// folder is "inode/directory"; otherwise the name decides where a glob
// matches it for certain, and its first 4096 bytes (read without
// blocking, from a regular file only) where it does not: an empty file is
// a text/plain, as GIO's file information says. A path that names nothing
// is typed by its name; one whose name says nothing either is
// "application/octet-stream".
std::string typeOfFile(std::string_view path);

// Whether `type` is `ancestor` or one of its aliases or descendants
// (text/x-csrc is a text/plain). Every type but inode/* is an
// application/octet-stream; text/* types are text/plain.
bool isA(std::string_view type, std::string_view ancestor);

// The types `type` is a subclass of, nearest first: its parents, then
// theirs, each once, as the MIME folders name them (aliases resolved); at
// most `limit`. The parents every text/* and every type but inode/* have
// without naming them (text/plain, application/octet-stream) are left to
// the caller.
std::vector<std::string> parentsOf(std::string_view type, std::size_t limit);

// The icon names of a type, specific first: its own icon (from the icons
// files, else the type with '/' as '-') and its generic icon (from
// generic-icons, else the media type with "-x-generic").
std::vector<std::string> iconNames(std::string_view type);

}  // namespace vostrel::mime
