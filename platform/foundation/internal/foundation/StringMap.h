// A hash map keyed by strings that is searched with a string_view, so a
// lookup by a borrowed key copies nothing.
//
// Internal to the platform: the components that may use it link
// vostrel-foundation-internal.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vostrel {

// Not noexcept on purpose: libstdc++ then keeps each key's hash in its
// node, as it does for std::hash<std::string>, so a lookup compares hashes
// before it reads a key's bytes and never hashes a stored key again.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace vostrel
