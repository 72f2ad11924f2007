// A bundle's Info.plist, XML or binary, read with libplist 2.2 into the
// BundleInfo the registry hands out: the keys Launch Services, NSWorkspace
// and the file manager ask for, and the document types an application
// claims. A value of the wrong type counts as absent, as CFBundle's typed
// accessors would answer nil for it; only an unreadable file, one whose
// shape is beyond bounds (measured before libplist sees it, PlistShape.h)
// or a root that is not a dictionary makes the whole read fail.
//
// Left out: every other key (versions, URL types, CFBundleTypeOSTypes, MIME
// types, LSHandlerRank), and the per-platform "key~macos" variants.
#include <launchservices/InfoPlist.h>

#include <files/FileStamp.h>

#include <plist/plist.h>

#include <limits>

namespace vostrel::ls {

namespace {

struct PlistRoot {
  plist_t node = nullptr;
  ~PlistRoot() {
    if (node) plist_free(node);
  }
};

std::optional<std::string> stringValue(plist_t node) {
  if (!PLIST_IS_STRING(node)) return std::nullopt;
  uint64_t length = 0;
  const char* p = plist_get_string_ptr(node, &length);
  if (!p) return std::nullopt;
  return std::string(p, static_cast<std::size_t>(length));
}

std::optional<std::string> stringItem(plist_t dict, const char* key) {
  return stringValue(plist_dict_get_item(dict, key));
}

// The strings of an array; other elements are skipped, a non-array is empty.
std::vector<std::string> stringArray(plist_t node) {
  std::vector<std::string> out;
  if (!PLIST_IS_ARRAY(node)) return out;
  const uint32_t n = plist_array_get_size(node);
  for (uint32_t k = 0; k < n; ++k) {
    if (auto s = stringValue(plist_array_get_item(node, k))) out.push_back(std::move(*s));
  }
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool truthValue(plist_t node) {
  if (PLIST_IS_BOOLEAN(node)) {
    uint8_t v = 0;
    plist_get_bool_val(node, &v);
    return v != 0;
  }
  if (PLIST_IS_UINT(node)) {
    uint64_t v = 0;
    plist_get_uint_val(node, &v);
    return v != 0;
  }
  if (auto s = stringValue(node)) {
    return *s == "1" || equalsIgnoringCase(*s, "YES") || equalsIgnoringCase(*s, "true");
  }
  return false;
}

DocumentType documentType(plist_t dict) {
  DocumentType t;
  t.name = stringItem(dict, "CFBundleTypeName");
  t.extensions = stringArray(plist_dict_get_item(dict, "CFBundleTypeExtensions"));
  t.contentTypes = stringArray(plist_dict_get_item(dict, "LSItemContentTypes"));
  if (auto role = stringItem(dict, "CFBundleTypeRole")) t.role = std::move(*role);
  t.iconFile = stringItem(dict, "CFBundleTypeIconFile");
  return t;
}

}  // namespace

std::optional<BundleInfo> parseInfoPlist(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  if (!plistShape(bytes, detail::kInfoPlistShape)) return std::nullopt;
  PlistRoot root;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root.node);
  if (!PLIST_IS_DICT(root.node)) return std::nullopt;
  plist_t dict = root.node;

  BundleInfo info;
  info.identifier = stringItem(dict, "CFBundleIdentifier");
  info.name = stringItem(dict, "CFBundleName");
  info.displayName = stringItem(dict, "CFBundleDisplayName");
  info.executable = stringItem(dict, "CFBundleExecutable");
  info.packageType = stringItem(dict, "CFBundlePackageType");
  info.signature = stringItem(dict, "CFBundleSignature");
  if (info.signature && info.signature->size() != 4) info.signature.reset();
  info.hasLocalizedDisplayName = truthValue(plist_dict_get_item(dict, "LSHasLocalizedDisplayName"));
  info.iconFile = stringItem(dict, "CFBundleIconFile");

  plist_t types = plist_dict_get_item(dict, "CFBundleDocumentTypes");
  if (PLIST_IS_ARRAY(types)) {
    const uint32_t n = plist_array_get_size(types);
    for (uint32_t k = 0; k < n; ++k) {
      plist_t item = plist_array_get_item(types, k);
      if (PLIST_IS_DICT(item)) info.documentTypes.push_back(documentType(item));
    }
  }
  return info;
}

std::optional<BundleInfo> readInfoPlist(const std::string& path) {
  std::string bytes;
  struct stat st;
  if (!files::readFile(path.c_str(), bytes, st, detail::kInfoPlistLimit)) return std::nullopt;
  return parseInfoPlist(bytes);
}

std::optional<std::uint32_t> fourCharCode(std::string_view code) {
  if (code.size() != 4) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : code) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

}  // namespace vostrel::ls
