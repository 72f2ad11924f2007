// The order NSString's compare: puts strings in, as a key a caller can
// make once a string: sorting many strings by their keys costs one
// decomposition a string instead of two a comparison.
//
// Internal to the platform: the components that may use it link
// vostrel-foundation-internal.
#pragma once

#include <string>
#include <string_view>

namespace vostrel {

// The key of well-formed UTF-8 text: its canonical decomposition in UTF-16
// code units. compare: of two strings answers as their keys compare.
std::u16string compareKey(std::string_view utf8);

}  // namespace vostrel
