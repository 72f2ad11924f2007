// The icon service's view of the platform's MIME database (MimeDatabase.h).
#include "MimeDatabase.h"

#include <launchservices/MimeTypes.h>

namespace vostrel::icons {

void MimeDatabase::read(const std::vector<std::string>& dirs) { mime::useFolders(dirs); }

std::string MimeDatabase::typeOf(std::string_view name) const { return mime::typeOfName(name); }

std::vector<std::string> MimeDatabase::iconNames(std::string_view type) const { return mime::iconNames(type); }

}  // namespace vostrel::icons
