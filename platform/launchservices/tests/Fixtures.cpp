// Test helpers: temporary folders, files and Info.plist fixtures written with
// libplist. Nothing here is part of the platform library.
#include "Fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vostrel::ls::fixtures {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/vostrel-ls-XXXXXX";
  if (!::mkdtemp(templ.data())) ADD_FAILURE() << "mkdtemp failed for " << templ;
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void makeDirs(const std::string& path) { std::filesystem::create_directories(path); }

void writeFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) ADD_FAILURE() << "could not write " << path;
}

std::string plistBytes(plist_t root, PlistFormat format) {
  char* data = nullptr;
  uint32_t length = 0;
  if (format == PlistFormat::Xml) {
    plist_to_xml(root, &data, &length);
  } else {
    plist_to_bin(root, &data, &length);
  }
  std::string out(data ? data : "", data ? length : 0);
  if (format == PlistFormat::Xml) {
    plist_to_xml_free(data);
  } else {
    plist_to_bin_free(data);
  }
  plist_free(root);
  return out;
}

std::string stringsDictPlist(const std::vector<std::pair<std::string, std::string>>& entries,
                             PlistFormat format) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : entries) plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
  return plistBytes(dict, format);
}

std::string makeApp(const std::string& folder, const std::string& fileName,
                    const std::string& identifier, PlistFormat format) {
  const std::string bundle = folder + "/" + fileName;
  writeFile(bundle + "/Contents/Info.plist",
            stringsDictPlist({{"CFBundleIdentifier", identifier},
                              {"CFBundleName", fileName.substr(0, fileName.rfind('.'))},
                              {"CFBundlePackageType", "APPL"}},
                             format));
  return bundle;
}

}  // namespace vostrel::ls::fixtures
