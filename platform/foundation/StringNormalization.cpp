// Canonical decomposition through ICU's NFD normalizer, for NSString's
// compare:. Converting to UTF-16 first gives the platform's ordering by
// UTF-16 code units.
#include "StringInternal.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

std::u16string vostrel::detail::canonicalDecomposition(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(text, status) : text;
  if (U_FAILURE(status)) decomposed = text;
  return std::u16string(decomposed.getBuffer(), decomposed.getBuffer() + decomposed.length());
}
