// The message language: taken from the environment as every gettext program
// takes it, for the messages alone, and English wherever no catalogue speaks
// the user's language.

#include "platform/translation.h"

#include <locale.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "scoped_language.h"
#include "temp_dir.h"

namespace quorvane_downloader::platform {
namespace {

using testing::kGermanLocale;
using testing::ScopedMessageLanguage;

constexpr std::string_view kLogOut = translatable("Log out");
constexpr std::string_view kLogOutInGerman = "Abmelden";

TEST(Translation, TheLanguageComesFromTheEnvironmentAsGettextTakesIt) {
  ASSERT_TRUE(testing::locale_installed(kGermanLocale)) << testing::kGermanLocaleMissing;
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    bool german;
  };
  const Case cases[] = {
      {"LANG", {{"LANG", kGermanLocale}}, true},
      {"LC_MESSAGES before LANG", {{"LANG", "C.UTF-8"}, {"LC_MESSAGES", kGermanLocale}}, true},
      {"LC_ALL before LC_MESSAGES", {{"LC_MESSAGES", "C.UTF-8"}, {"LC_ALL", kGermanLocale}}, true},
      {"an English LC_ALL before LANG", {{"LANG", kGermanLocale}, {"LC_ALL", "C.UTF-8"}}, false},
      {"LANGUAGE before the locale", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "de"}}, true},
      {"LANGUAGE's first language with a catalogue", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr:de_AT:de"}}, true},
      {"LANGUAGE naming English", {{"LANG", kGermanLocale}, {"LANGUAGE", "en"}}, false},
      {"the C locale, which ignores LANGUAGE", {{"LANG", "C"}, {"LANGUAGE", "de"}}, false},
      {"a locale that is not installed", {{"LANG", "xx_XX.UTF-8"}}, false},
      {"nothing set", {}, false},
  };
  for (const Case& c : cases) {
    ScopedMessageLanguage language(c.environment);
    EXPECT_EQ(tr(kLogOut), c.german ? kLogOutInGerman : kLogOut) << c.name;
  }
  // German asked for, but no catalogue where the program looks.
  testing::TempDir empty;
  ScopedMessageLanguage language(testing::kGermanDesktop, empty.path());
  EXPECT_EQ(tr(kLogOut), kLogOut);
}

TEST(Translation, OnlyTheMessagesFollowTheLanguage) {
  ASSERT_TRUE(testing::locale_installed(kGermanLocale)) << testing::kGermanLocaleMissing;
  ScopedMessageLanguage language(std::map<std::string, std::string>{{"LC_ALL", kGermanLocale}});
  ASSERT_EQ(tr(kLogOut), kLogOutInGerman);
  // Numbers and character classes stay those of the C locale: a German
  // LC_NUMERIC would read "1.5" as 1.
  EXPECT_STREQ(::setlocale(LC_NUMERIC, nullptr), "C");
  EXPECT_STREQ(::setlocale(LC_CTYPE, nullptr), "C");
  EXPECT_EQ(::strtod("1.5", nullptr), 1.5);
}

TEST(Translation, ContextsAndPluralsAreLookedUpAsTheCatalogueHasThem) {
  constexpr TextInContext kNo = translatable_in("the answer given to a yes/no question", "No");
  constexpr PluralText kOrders = translatable_plural(
      "{bar:40.cyan/blue} Collecting invoice download links — {pos}/{len} orders",
      "{bar:40.cyan/blue} Collecting invoice download links — {pos}/{len} orders");
  // English as written, whatever the count.
  EXPECT_EQ(tr(kNo), "No");
  EXPECT_EQ(ntr(kOrders, 1), kOrders.singular);
  EXPECT_EQ(ntr(kOrders, 2), kOrders.plural);

  ASSERT_TRUE(testing::locale_installed(kGermanLocale)) << testing::kGermanLocaleMissing;
  ScopedMessageLanguage language(testing::kGermanDesktop);
  EXPECT_EQ(tr(kNo), "Nein");
  // The same English text without the context is another text.
  EXPECT_EQ(tr("No"), "No");
  EXPECT_TRUE(ntr(kOrders, 1).ends_with("{pos}/{len} Bestellung")) << ntr(kOrders, 1);
  EXPECT_TRUE(ntr(kOrders, 0).ends_with("{pos}/{len} Bestellungen")) << ntr(kOrders, 0);
  EXPECT_TRUE(ntr(kOrders, 12).ends_with("{pos}/{len} Bestellungen")) << ntr(kOrders, 12);
}

}  // namespace
}  // namespace quorvane_downloader::platform
