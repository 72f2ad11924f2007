// Private to Foundation: the canonical decomposition behind compare:.
#pragma once

#include <string>
#include <string_view>

namespace vostrel::detail {

// The canonical decomposition (NFD) of well-formed UTF-8, as UTF-16 code
// units.
std::u16string canonicalDecomposition(std::string_view utf8);

}  // namespace vostrel::detail
