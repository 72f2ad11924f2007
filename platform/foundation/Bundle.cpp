// NSBundle's preferredLocalizationsFromArray: the user's languages matched
// against the offered localizations with ICU's LocaleMatcher, which knows
// regional variants, scripts and their likely subtags (zh_TW is written in
// Hant, pt_BR is the pt most people mean).
//
// Names are read as ICU reads language tags after '_' becomes '-'; the old
// English names of localization folders ("English", "German", ...) stand
// for their codes. A name that is no language tag ("Base", "") is never
// matched, but can still be the answer as the first entry.
//
// Left out: bundle instances (mainBundle, resources, Info.plist values), the
// development region as a fallback (the first entry stands in for it), and
// the platform's per-application language preferences.
#include <platform/Foundation.h>

#include <unicode/localematcher.h>
#include <unicode/locid.h>

#include <algorithm>
#include <array>
#include <optional>

namespace {

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiAlnum(char c) { return asciiLetter(c) || (c >= '0' && c <= '9'); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The names localization folders had before language codes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kOldNames = {{
    {"English", "en"},   {"French", "fr"},    {"German", "de"},     {"Italian", "it"},
    {"Japanese", "ja"},  {"Spanish", "es"},   {"Dutch", "nl"},      {"Swedish", "sv"},
    {"Danish", "da"},    {"Norwegian", "nb"}, {"Portuguese", "pt"}, {"Finnish", "fi"},
    {"Korean", "ko"},    {"Chinese", "zh"},   {"Russian", "ru"},    {"Polish", "pl"},
    {"Greek", "el"},     {"Turkish", "tr"},   {"Hungarian", "hu"},  {"Czech", "cs"},
    {"Arabic", "ar"},    {"Hebrew", "he"},
}};

// The locale a localization name stands for, or nothing when it is no
// language tag: a language of two or three letters, then subtags of letters
// and digits, separated by '_' or '-'.
std::optional<icu::Locale> localeOf(std::string_view name) {
  for (const auto& [old, code] : kOldNames)
    if (equalsIgnoringCase(name, old)) {
      name = code;
      break;
    }
  std::string tag(name);
  std::replace(tag.begin(), tag.end(), '_', '-');
  std::size_t language = 0;
  while (language < tag.size() && asciiLetter(tag[language])) ++language;
  if (language < 2 || language > 3 || (language < tag.size() && tag[language] != '-')) return std::nullopt;
  for (std::size_t i = language; i < tag.size(); ++i)
    if (tag[i] != '-' && !asciiAlnum(tag[i])) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
  if (U_FAILURE(status) || locale.isBogus() || *locale.getLanguage() == '\0') return std::nullopt;
  return locale;
}

}  // namespace

NSArray* NSBundle::preferredLocalizationsFromArray(NSArray* localizations) {
  if (!localizations) return NSArray::array();
  std::vector<NSString*> offered;
  for (id item : localizations->items())
    if (auto* s = vostrel::as<NSString>(item)) offered.push_back(s);
  if (offered.empty()) return NSArray::array();

  std::vector<id> chosen;
  try {
    std::vector<icu::Locale> supported;
    std::vector<std::size_t> position;  // supported index -> offered index
    for (std::size_t i = 0; i < offered.size(); ++i)
      if (auto locale = localeOf(offered[i]->utf8())) {
        supported.push_back(std::move(*locale));
        position.push_back(i);
      }
    if (!supported.empty()) {
      UErrorCode status = U_ZERO_ERROR;
      icu::LocaleMatcher matcher = icu::LocaleMatcher::Builder()
                                       .setSupportedLocales(supported.begin(), supported.end())
                                       .setNoDefaultLocale()
                                       .build(status);
      if (U_SUCCESS(status)) {
        for (const std::string& language : vostrel::userLanguages()) {
          auto desired = localeOf(language);
          if (!desired) continue;
          status = U_ZERO_ERROR;
          const icu::LocaleMatcher::Result result = matcher.getBestMatchResult(*desired, status);
          const int32_t index = U_SUCCESS(status) ? result.getSupportedIndex() : -1;
          if (index < 0 || static_cast<std::size_t>(index) >= position.size()) continue;
          id match = offered[position[static_cast<std::size_t>(index)]];
          if (std::find(chosen.begin(), chosen.end(), match) == chosen.end()) chosen.push_back(match);
        }
      }
    }
  } catch (const std::exception&) {
    // Out of memory while matching: the fallback below still answers.
    chosen.clear();
  }
  if (chosen.empty()) chosen.push_back(offered.front());
  return NSArray::arrayWithVector(std::move(chosen));
}
