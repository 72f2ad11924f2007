// NSBundle's preferredLocalizationsFromArray: under the language settings
// the library meets (LANGUAGE lists, LANG alone, C, nothing), with the
// regional and script fallbacks ICU's matcher gives, old localization names,
// entries that match nothing, and the order of the offered list.
#include <platform/Foundation.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using vostrel::ScopedAutoreleasePool;

namespace {

struct Environment {
  const char* language;  // nullptr: unset
  const char* lang;
};

void apply(const Environment& e) {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
  if (e.language) setenv("LANGUAGE", e.language, 1);
  if (e.lang) setenv("LANG", e.lang, 1);
}

std::vector<std::string> preferred(const std::vector<std::string>& offered) {
  ScopedAutoreleasePool pool;
  std::vector<id> items;
  for (const auto& o : offered) items.push_back(NSString::stringWithUTF8String(o.c_str()));
  NSArray* answer = NSBundle::preferredLocalizationsFromArray(NSArray::arrayWithVector(items));
  std::vector<std::string> out;
  for (id item : answer->items()) out.emplace_back(vostrel::as<NSString>(item)->utf8());
  return out;
}

std::string join(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

TEST(NSBundle, PreferredLocalizations) {
  struct Case {
    Environment environment;
    std::vector<std::string> offered;
    std::vector<std::string> expected;
  } cases[] = {
      // LANGUAGE lists, in their order; each language's best entry once.
      {{"fr:de", nullptr}, {"en", "de", "fr"}, {"fr", "de"}},
      {{"de:fr", nullptr}, {"en", "de", "fr"}, {"de", "fr"}},
      {{"ja:de", nullptr}, {"en", "de"}, {"de"}},
      {{"de:de_AT", nullptr}, {"en", "de"}, {"de"}},
      {{"::fr::", nullptr}, {"en", "fr"}, {"fr"}},
      // Regional and script fallbacks.
      {{"de_CH", nullptr}, {"en", "de"}, {"de"}},
      {{"de_CH", nullptr}, {"en", "de", "de_CH"}, {"de_CH"}},
      {{"pt_BR", nullptr}, {"en", "pt"}, {"pt"}},
      {{"pt_BR", nullptr}, {"en", "pt_PT", "pt_BR"}, {"pt_BR"}},
      {{"zh_TW", nullptr}, {"en", "zh-Hans", "zh-Hant"}, {"zh-Hant"}},
      {{"zh_CN", nullptr}, {"en", "zh_Hant", "zh_Hans"}, {"zh_Hans"}},
      {{"en_AU", nullptr}, {"de", "en"}, {"en"}},
      {{"en", nullptr}, {"de", "en_GB"}, {"en_GB"}},
      // Old names of localization folders.
      {{"de", nullptr}, {"English", "German"}, {"German"}},
      {{"fr_CA", nullptr}, {"English", "French"}, {"French"}},
      {{nullptr, nullptr}, {"German", "English"}, {"English"}},
      // LANG alone, with its encoding and modifier; C, POSIX and nothing mean English.
      {{nullptr, "de_DE.UTF-8"}, {"en", "de"}, {"de"}},
      {{nullptr, "fr_FR@euro"}, {"en", "fr"}, {"fr"}},
      {{nullptr, "C"}, {"de", "en"}, {"en"}},
      {{nullptr, "POSIX"}, {"de", "en"}, {"en"}},
      {{nullptr, "C.UTF-8"}, {"de", "en_US"}, {"en_US"}},
      {{nullptr, nullptr}, {"de", "en"}, {"en"}},
      {{"", ""}, {"de", "en"}, {"en"}},
      {{"fr", "de_DE.UTF-8"}, {"de", "fr"}, {"fr"}},  // LANGUAGE comes first
      // No match: the first entry offered, whatever the order.
      {{"ja", nullptr}, {"de", "fr"}, {"de"}},
      {{"ja", nullptr}, {"fr", "de"}, {"fr"}},
      {{nullptr, "C"}, {"de", "fr"}, {"de"}},
      // One entry: it, matched or not.
      {{"de", nullptr}, {"de"}, {"de"}},
      {{"ja", nullptr}, {"fr"}, {"fr"}},
      // Names that are no language tags are never matched, but can come first.
      {{"en", nullptr}, {"Base", "en"}, {"en"}},
      {{"en", nullptr}, {"Base", "??"}, {"Base"}},
      {{"en", nullptr}, {"", "de"}, {""}},
  };
  for (const auto& c : cases) {
    apply(c.environment);
    EXPECT_EQ(preferred(c.offered), c.expected)
        << "LANGUAGE=" << (c.environment.language ? c.environment.language : "(unset)")
        << " LANG=" << (c.environment.lang ? c.environment.lang : "(unset)") << " offered " << join(c.offered);
  }
  apply({nullptr, nullptr});
}

TEST(NSBundle, EmptyNilAndNonStrings) {
  ScopedAutoreleasePool pool;
  apply({"de", nullptr});
  EXPECT_EQ(NSBundle::preferredLocalizationsFromArray(nil)->count(), 0u);
  EXPECT_EQ(NSBundle::preferredLocalizationsFromArray(NSArray::array())->count(), 0u);
  // The array's first entry past its end is nil, with a log line, no crash.
  std::vector<std::string> logged;
  auto previous = vostrel::setLogSink([&](std::string_view line) { logged.emplace_back(line); });
  EXPECT_EQ(NSBundle::preferredLocalizationsFromArray(NSArray::array())->objectAtIndex(0), nil);
  vostrel::setLogSink(previous);
  EXPECT_EQ(logged.size(), 1u);

  NSString* de = NSString::stringWithUTF8String("de");
  NSArray* mixed = NSArray::arrayWithObjects(NSNumber::numberWithInt(1), CFSTR("fr"), de, nil);
  NSArray* answer = NSBundle::preferredLocalizationsFromArray(mixed);
  ASSERT_EQ(answer->count(), 1u);
  EXPECT_EQ(answer->objectAtIndex(0), de) << "the offered object itself";
  EXPECT_EQ(NSBundle::preferredLocalizationsFromArray(NSArray::arrayWithObject(NSNumber::numberWithInt(1)))->count(),
            0u);
  apply({nullptr, nullptr});
}

TEST(NSBundle, LeavesNothingBehind) {
  apply({"de", nullptr});
  const long before = vostrel::liveObjectCount();
  for (int i = 0; i < 3; ++i) preferred({"en", "de", "fr"});
  EXPECT_EQ(vostrel::liveObjectCount(), before);
  apply({nullptr, nullptr});
}
