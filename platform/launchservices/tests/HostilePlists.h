// Info.plist bytes that no writer makes, written by hand for the tests that
// show they are refused: binary plists whose arrays share their children
// (a few hundred bytes that expand to more nodes than memory holds), that
// contain themselves, or that nest deep, and XML nested deep. Header only
// and free of libplist, so that the library's tests can use it too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel::ls::fixtures {

// Object encodings of the binary form (bplist00): references are `refSize`
// bytes each, big-endian.
inline std::string bplistReference(std::uint64_t ref, unsigned refSize) {
  std::string out;
  for (unsigned k = refSize; k-- > 0;) out += static_cast<char>(ref >> (8 * k) & 0xFF);
  return out;
}

// A marker of `type` with a count, in the marker or in an integer after it.
inline std::string bplistMarker(unsigned type, std::uint64_t count) {
  if (count < 15) return std::string(1, static_cast<char>(type << 4 | count));
  return std::string(1, static_cast<char>(type << 4 | 0xF)) + "\x13" + bplistReference(count, 8);
}

inline std::string bplistString(std::string_view ascii) { return bplistMarker(0x5, ascii.size()) + std::string(ascii); }

inline std::string bplistArray(const std::vector<std::uint64_t>& refs, unsigned refSize) {
  std::string out = bplistMarker(0xA, refs.size());
  for (std::uint64_t r : refs) out += bplistReference(r, refSize);
  return out;
}

inline std::string bplistDict(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries,
                              unsigned refSize) {
  std::string out = bplistMarker(0xD, entries.size());
  for (const auto& e : entries) out += bplistReference(e.first, refSize);
  for (const auto& e : entries) out += bplistReference(e.second, refSize);
  return out;
}

// A binary plist of `objects` (their encodings), object 0 the root.
inline std::string binaryPlist(const std::vector<std::string>& objects, unsigned refSize) {
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  const std::uint64_t table = out.size();
  const unsigned offsetSize = table < 0x100 ? 1 : table < 0x10000 ? 2 : table < 0x100000000 ? 4 : 8;
  for (std::uint64_t o : offsets) out += bplistReference(o, offsetSize);
  out += std::string(6, '\0');
  out += static_cast<char>(offsetSize);
  out += static_cast<char>(refSize);
  out += bplistReference(objects.size(), 8) + bplistReference(0, 8) + bplistReference(table, 8);
  return out;
}

// A dictionary whose CFBundleDocumentTypes is the first of `levels`
// arrays, each holding `width` references to the next, the last a string:
// width^levels strings once expanded.
inline std::string sharedChildrenPlist(unsigned levels, unsigned width) {
  std::vector<std::string> objects = {bplistDict({{1, 2}}, 1), bplistString("CFBundleDocumentTypes")};
  for (unsigned k = 0; k < levels; ++k) objects.push_back(bplistArray(std::vector<std::uint64_t>(width, k + 3), 1));
  objects.push_back(bplistString("x"));
  return binaryPlist(objects, 1);
}

// A dictionary whose CFBundleDocumentTypes holds arrays `depth` deep.
inline std::string nestedBinaryPlist(unsigned depth) {
  std::vector<std::string> objects = {bplistDict({{1, 2}}, 2), bplistString("CFBundleDocumentTypes")};
  for (unsigned k = 0; k + 1 < depth; ++k) objects.push_back(bplistArray({k + 3}, 2));
  objects.push_back(bplistArray({}, 2));
  return binaryPlist(objects, 2);
}

inline std::string nestedXmlPlist(unsigned depth) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                    "<key>CFBundleDocumentTypes</key>";
  for (unsigned k = 0; k < depth; ++k) out += "<array>";
  for (unsigned k = 0; k < depth; ++k) out += "</array>";
  return out + "</dict></plist>\n";
}

}  // namespace vostrel::ls::fixtures
