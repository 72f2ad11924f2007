// compare:'s decomposition for builds without ICU: the text's UTF-16 code
// units as they stand, with no canonical decomposition. Strings that differ
// only in how an accented letter is composed ("é" against "e" + U+0301)
// then compare by their code units instead of as equal; every other
// ordering is the same as with ICU.
#include "StringInternal.h"

#include <platform/Unicode.h>

std::u16string vostrel::detail::canonicalDecomposition(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  utf::forEachUTF8(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(),
                   [&out](char32_t c) { utf::encodeUTF16(c, [&out](char16_t u) { out.push_back(u); }); });
  return out;
}
