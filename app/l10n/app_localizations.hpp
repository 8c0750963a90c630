#pragma once

// The app's texts in the language of its screens, and how that language is
// chosen. Plain C++: the tray and the view code read it without Qt.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/l10n/app_texts.hpp"

namespace qb::app {

// The CLDR plural categories the two languages use.
enum class PluralCategory { one, few, other };

// The category of a whole count in the language ("en" or "ro"; any other
// takes the English rule).
PluralCategory pluralCategory(std::string_view locale, std::int64_t count);

// The forms of a text that counts something; a language without a few form
// (or a text that gives none) uses the other form.
struct PluralForms {
  std::string_view one;
  std::optional<std::string_view> few;
  std::string_view other;
};

class AppLocalizations {
 public:
  virtual ~AppLocalizations() = default;

  // "en" or "ro".
  virtual std::string_view localeName() const = 0;
  virtual std::string_view text(TextKey key) const = 0;

  // The text with each {name} put in by its value; a name without a value
  // stays as it is.
  std::string format(TextKey key,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> values) const;
  // The form for the count, by this language's plural rules.
  std::string_view plural(std::int64_t count, const PluralForms& forms) const;
};

class AppLocalizationsEn final : public AppLocalizations {
 public:
  std::string_view localeName() const override { return "en"; }
  std::string_view text(TextKey key) const override { return key.row().en; }
};

class AppLocalizationsRo final : public AppLocalizations {
 public:
  std::string_view localeName() const override { return "ro"; }
  std::string_view text(TextKey key) const override { return key.row().ro; }
};

// The language part of a locale in canonical form: lower case, without
// region, encoding or modifier ("ro_RO.UTF-8" gives "ro"), and a deprecated
// code replaced by its current one ("mo" gives "ro", "iw" "he", "in" "id").
std::string canonicalLanguageCode(std::string_view locale);

// The app's language: the setting when it is set, else the system's locale,
// when its canonical language is "en" or "ro"; English otherwise.
std::string_view resolveAppLanguage(const std::optional<std::string>& localeCode,
                                    const std::optional<std::string>& systemLocale);

// The system's preferred locale from the environment (LC_ALL, LC_MESSAGES,
// then LANG; "C" and "POSIX" name no language), or none.
std::optional<std::string> systemLocale(const std::function<const char*(const char*)>& getenvFn);

// The texts of "en" or "ro" (canonical codes); any other language is a
// programming error and throws std::invalid_argument.
const AppLocalizations& lookupAppLocalizations(std::string_view language);

}  // namespace qb::app
