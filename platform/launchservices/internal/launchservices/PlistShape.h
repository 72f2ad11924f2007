// The shape of what libplist would build from a property list's bytes (how
// many nodes, how many bytes of strings and data, how deep), counted from
// the bytes before libplist builds anything, so that a file can be refused
// first. A binary plist's objects may share their children, so a file of a
// few hundred bytes can stand for more nodes than memory holds, and a deep
// one overflows the stack of libplist's recursive parse and free: neither
// is handed to libplist past its bounds.
//
// Left out: the JSON and OpenStep forms, which libplist 2.2 does not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vostrel::ls {

struct PlistLimits {
  std::uint64_t objects = 0;  // nodes, dictionary keys included
  std::uint64_t bytes = 0;    // the bytes of their strings and data, together
  std::uint32_t depth = 0;    // nodes on the longest way down from the root
};

struct PlistShape {
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  std::uint32_t depth = 0;
};

// At least as much as libplist 2.2 builds from `bytes` (plist_from_memory,
// with its choice of form), also when it gives up half way; nullopt once a
// count passes its limit (counting stops there), and for bytes that cannot
// be measured: a binary plist whose tables point outside the file or whose
// objects contain themselves; XML whose declarations or processing
// instructions readers of the format would end at different places.
std::optional<PlistShape> plistShape(std::string_view bytes, const PlistLimits& limits);

}  // namespace vostrel::ls
