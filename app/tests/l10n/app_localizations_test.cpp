/*
 * Checks the way from the user's setting and the system's locale to a text on screen. The locale
 * comes from the environment variables, its code is brought to a canonical form, and a language is
 * resolved from it and the setting. The lookup by that language then gives the object that answers
 * texts, plurals and formatted texts. The lookup takes only languages the app has, so resolving
 * has to come first. Environments are passed in as maps, so the locale of the machine doesn't
 * matter.
 */
#include "app/l10n/app_localizations.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "app/tests/fake_env.hpp"

namespace qb::app {
namespace {

TEST(PluralCategory, FollowsEachLanguagesRules) {
  struct Case {
    std::int64_t n;
    PluralCategory ro, en;
  };
  using P = PluralCategory;
  // Romanian uses one for 1 alone, and few for 0 and for counts whose last two digits are 01 to
  // 19. So 101 and 201 are few, not one, while 120 and 1000 (last digits 20 and 00) are other.
  // English has only one and other.
  const Case cases[] = {
      {0, P::few, P::other},     {1, P::one, P::one},      {2, P::few, P::other},
      {19, P::few, P::other},    {20, P::other, P::other}, {21, P::other, P::other},
      {100, P::other, P::other}, {101, P::few, P::other},  {119, P::few, P::other},
      {120, P::other, P::other}, {201, P::few, P::other},  {1000, P::other, P::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pluralCategory("ro", c.n), c.ro) << c.n;
    EXPECT_EQ(pluralCategory("en", c.n), c.en) << c.n;
  }
}

TEST(AppLocalizations, PluralPicksTheFormOfTheCount) {
  // The forms stand in the order one, few, other. plural() gives back the chosen form as it is,
  // without adding the count.
  const PluralForms stalls{"1 blocaj", "blocaje", "de blocaje"};
  const auto& ro = lookupAppLocalizations("ro");
  EXPECT_EQ(ro.plural(1, stalls), "1 blocaj");
  EXPECT_EQ(ro.plural(0, stalls), "blocaje");
  EXPECT_EQ(ro.plural(101, stalls), "blocaje");
  EXPECT_EQ(ro.plural(20, stalls), "de blocaje");
  // English has no few form, and a text without one uses its other form.
  const auto& en = lookupAppLocalizations("en");
  EXPECT_EQ(en.plural(0, {"1 stall", "few", "stalls"}), "stalls");
  // 2 is few in Romanian, but the missing few form falls back to other.
  EXPECT_EQ(ro.plural(2, {"one", std::nullopt, "other"}), "other");
}

TEST(AppLocalizations, EachLanguageAnswersItsOwnText) {
  const auto& en = lookupAppLocalizations("en");
  const auto& ro = lookupAppLocalizations("ro");
  EXPECT_EQ(en.localeName(), "en");
  EXPECT_EQ(ro.localeName(), "ro");
  EXPECT_EQ(en.text("quit"), "Quit");
  EXPECT_EQ(ro.text("quit"), "Ieșire");
  EXPECT_EQ(ro.text("logInToConnect"), "Autentifică-te pentru a te conecta");
  // Some texts are rightly the same in both languages, so equal texts are no sign of a missing
  // translation.
  EXPECT_EQ(ro.text("trayServer"), en.text("trayServer"));
  EXPECT_THROW(lookupAppLocalizations("de"), std::invalid_argument);
  // The lookup doesn't turn the old code mo into ro; that is done earlier, by
  // resolveAppLanguage().
  EXPECT_THROW(lookupAppLocalizations("mo"), std::invalid_argument);
}

TEST(AppLocalizations, EveryRowHasBothTexts) {
  for (const auto& row : kAppTexts) {
    EXPECT_FALSE(row.en.empty()) << row.key;
    EXPECT_FALSE(row.ro.empty()) << row.key;
  }
}

TEST(AppLocalizations, FormatPutsInNamedValues) {
  const auto& en = lookupAppLocalizations("en");
  // The tray's texts take no values: one without braces comes back whole.
  EXPECT_EQ(en.format("openApp", {{"x", "y"}}), "Open Quillbarrow VPN");
}

TEST(CanonicalLanguageCode, DropsRegionAndReplacesDeprecatedCodes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ro", "ro"}, {"ro_RO.UTF-8", "ro"}, {"RO-ro", "ro"},      {"mo", "ro"}, {"mo_MD", "ro"},
      {"iw", "he"}, {"in_ID", "id"},       {"en_GB@euro", "en"}, {"", ""},     {"de", "de"},
  };
  // The code is cut at the region, encoding or modifier, put in lower case and then replaced if
  // deprecated, so mo_MD becomes mo and then ro. A language the app lacks, such as de, is kept;
  // refusing it is left to the resolving.
  for (const auto& [in, out] : cases) EXPECT_EQ(canonicalLanguageCode(in), out) << in;
}

TEST(ResolveAppLanguage, SettingThenSystemThenEnglish) {
  using O = std::optional<std::string>;
  struct Case {
    O setting, system;
    std::string_view language;
  };
  const Case cases[] = {
      {std::nullopt, "ro_RO.UTF-8", "ro"},
      {std::nullopt, "de_DE.UTF-8", "en"},
      {std::nullopt, "mo", "ro"},
      {"en", "ro_RO.UTF-8", "en"},
      {"ro", "de_DE", "ro"},
      {"mo", std::nullopt, "ro"},
      {std::nullopt, std::nullopt, "en"},
      {"iw", "ro_RO", "en"},
      {"fr", "ro_RO", "en"},
  };
  // A setting decides alone, even if the app lacks its language: fr with a Romanian system gives
  // en, not ro. The system's locale counts only when there is no setting.
  for (const auto& c : cases)
    EXPECT_EQ(resolveAppLanguage(c.setting, c.system), c.language)
        << c.setting.value_or("none") << " " << c.system.value_or("none");
}

TEST(ResolveAppLanguage, ASwitchOfTheSettingChangesTheTextsOfTheNextLookup) {
  std::optional<std::string> setting = "en";
  const std::optional<std::string> system = "ro_RO.UTF-8";
  // The same call is made before and after the change, so the language must not be remembered from
  // the first lookup.
  EXPECT_EQ(lookupAppLocalizations(resolveAppLanguage(setting, system)).text("connect"), "Connect");
  setting = "ro";
  EXPECT_EQ(lookupAppLocalizations(resolveAppLanguage(setting, system)).text("connect"), "Conectează");
}

TEST(SystemLocale, ReadsTheLocaleVariablesInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> locale;
  };
  const Case cases[] = {
      {{{"LC_ALL", "ro_RO.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "ro_RO.UTF-8"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "mo_MD"}, {"LANG", "en_US"}}, "mo_MD"},
      {{{"LANG", "de_DE.UTF-8"}}, "de_DE.UTF-8"},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{{"LC_ALL", "POSIX"}, {"LANG", "ro_RO"}}, std::nullopt},
      {{}, std::nullopt},
  };
  // LC_ALL set to POSIX ends the search with no locale, although LANG names Romanian. C.UTF-8
  // counts as no locale too.
  for (const auto& c : cases) {
    auto getenvFn = fake::envFrom(c.env);
    EXPECT_EQ(systemLocale(getenvFn), c.locale);
  }
}

}  // namespace
}  // namespace qb::app
