// Helpers the launchservices tests share: a temporary folder removed at the
// end of a test, files written in one go, and Info.plist bytes made with
// libplist itself (XML or binary), so fixtures are real property lists.
#pragma once

#include <plist/plist.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel::ls::fixtures {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Writes `bytes` to `path`, making the folders above it.
void writeFile(const std::string& path, std::string_view bytes);
void makeDirs(const std::string& path);

enum class PlistFormat { Xml, Binary };

// Serializes a plist tree; takes ownership of `root`.
std::string plistBytes(plist_t root, PlistFormat format);

// A dictionary of string values, serialized.
std::string stringsDictPlist(const std::vector<std::pair<std::string, std::string>>& entries,
                             PlistFormat format = PlistFormat::Xml);

// Makes `folder`/`fileName` with a Contents/Info.plist giving CFBundleIdentifier
// and CFBundleName; returns the bundle's path.
std::string makeApp(const std::string& folder, const std::string& fileName,
                    const std::string& identifier, PlistFormat format = PlistFormat::Xml);

}  // namespace vostrel::ls::fixtures
