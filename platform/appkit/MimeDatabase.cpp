// The icon service's view of the platform's MIME database (MimeDatabase.h).
#include "MimeDatabase.h"

#include <launchservices/MimeTypes.h>

#include <algorithm>

namespace vostrel::icons {

// The class has no fields: the folders set here belong to the shared database, so they change the
// answers of every other instance too.
void MimeDatabase::read(const std::vector<std::string>& dirs) { mime::useFolders(dirs); }

std::string MimeDatabase::typeOf(std::string_view name) const { return mime::typeOfName(name); }

std::vector<std::string> MimeDatabase::iconNames(std::string_view type) const { return mime::iconNames(type); }

std::vector<std::string> MimeDatabase::parentsOf(std::string_view type) const {
  std::vector<std::string> out = mime::parentsOf(type, kParentLimit);
  // Added last, so that declared parents rank nearer. A text type with no declared parents yields
  // just text/plain; one that already has it gains no duplicate, and a list already at 32 stays as
  // it is.
  if (type.starts_with("text/") && type != "text/plain" && out.size() < kParentLimit &&
      std::find(out.begin(), out.end(), "text/plain") == out.end())
    out.emplace_back("text/plain");
  return out;
}

}  // namespace vostrel::icons
