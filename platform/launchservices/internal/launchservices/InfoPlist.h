// A bundle's Info.plist in plain C++ types: the keys the platform uses, read
// from the XML or binary form with libplist, once its shape (PlistShape.h)
// is within bounds. The bundle registry keeps what it read (BundleCache.h);
// NSWorkspace, NSFileManager and the LS* functions wrap these answers into
// platform objects. Nothing here knows Foundation.
//
// Left out: every other key (versions, URL types, UTI declarations,
// LSHandlerRank, CFBundleTypeOSTypes and MIME types), and the per-platform
// "key~macos" variants.
#pragma once

#include <launchservices/PlistShape.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::ls {

// One element of CFBundleDocumentTypes.
struct DocumentType {
  std::optional<std::string> name;        // CFBundleTypeName
  std::vector<std::string> extensions;    // CFBundleTypeExtensions
  std::vector<std::string> contentTypes;  // LSItemContentTypes
  // CFBundleTypeRole: "Editor", "Viewer", "Shell", "None" or what the bundle
  // wrote. The key is documented as required and has no documented default;
  // a claim that leaves it out (or gives it a non-string value) is taken as
  // "Viewer", the weakest role that still opens the document, so such an app
  // is offered for viewing but never counted as an editor.
  std::string role = "Viewer";
  std::optional<std::string> iconFile;    // CFBundleTypeIconFile
  bool operator==(const DocumentType&) const = default;
};

// The keys of an Info.plist that the platform uses. A key that is missing or
// holds a value of the wrong type is absent here; it never makes the whole
// file unreadable.
struct BundleInfo {
  std::optional<std::string> identifier;   // CFBundleIdentifier
  std::optional<std::string> name;         // CFBundleName
  std::optional<std::string> displayName;  // CFBundleDisplayName
  std::optional<std::string> executable;   // CFBundleExecutable
  std::optional<std::string> packageType;  // CFBundlePackageType
  std::optional<std::string> signature;    // CFBundleSignature, exactly four bytes
  // LSHasLocalizedDisplayName: a boolean, a non-zero integer, or the strings
  // "1", "YES" or "true" (any case) mean true; anything else is false.
  bool hasLocalizedDisplayName = false;
  std::optional<std::string> iconFile;     // CFBundleIconFile
  std::vector<DocumentType> documentTypes; // CFBundleDocumentTypes
  bool operator==(const BundleInfo&) const = default;
};

// Reads an Info.plist in XML or binary form. A missing or unreadable file, a
// damaged one, one whose shape is beyond detail::kInfoPlistShape, or one
// whose root is not a dictionary gives nullopt.
std::optional<BundleInfo> readInfoPlist(const std::string& path);

// The same, for bytes already in memory.
std::optional<BundleInfo> parseInfoPlist(std::string_view bytes);

// A four-character code as the platform holds it (the first character in the
// most significant byte), or nullopt unless `code` is exactly four bytes.
std::optional<std::uint32_t> fourCharCode(std::string_view code);

namespace detail {

// The size past which a file is not what it claims to be: an Info.plist is
// a few kilobytes.
inline constexpr std::size_t kInfoPlistLimit = 16 * 1024 * 1024;

// What an Info.plist may make libplist build: a bundle's has a few hundred
// nodes a dozen deep; these bounds keep a file's nodes within a few
// megabytes, its strings within the size limit, and libplist's recursive
// parse and free well within a Java thread's stack.
inline constexpr PlistLimits kInfoPlistShape{std::uint64_t{1} << 16, kInfoPlistLimit, 128};

}  // namespace detail

}  // namespace vostrel::ls
