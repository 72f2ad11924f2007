// The order NSString's compare: puts strings in: what the bytes of two
// texts decide on their own, and else a key a caller can make once a
// string, so that sorting many strings costs at most one decomposition a
// string (and none where the bytes decide) instead of two a comparison.
//
// Internal to the platform: the components that may use it link
// vostrel-foundation-internal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vostrel {

// The key of well-formed UTF-8 text: its canonical decomposition in UTF-16
// code units. compare: of two strings answers as their keys compare.
std::u16string compareKey(std::string_view utf8);

// How compare: orders two well-formed UTF-8 texts (negative, 0, positive)
// when their bytes tell: equal texts, two ASCII texts, or texts whose first
// differing bytes are both ASCII. nullopt when only their keys can tell.
std::optional<int> orderByBytes(std::string_view a, std::string_view b);

}  // namespace vostrel
