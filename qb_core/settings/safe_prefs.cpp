/*
 * Reads one key as one exact type, with every public reader going through the same template.
 */
#include "qb_core/settings/safe_prefs.hpp"

namespace qb {

namespace {

// T must be one of the alternatives of PrefsValue, or std::get_if does not compile.
template <class T>
std::optional<T> readAs(const Preferences& prefs, std::string_view key) noexcept {
  try {
    auto value = prefs.get(key);
    if (!value) return std::nullopt;
    // Nothing is converted: an integer 1 read as a bool gives none. The catch below matters
    // because an exception leaving a noexcept function ends the program.
    if (const T* typed = std::get_if<T>(&*value)) return *typed;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SafePrefs::stringOrNull(const Preferences& prefs, std::string_view key) noexcept {
  return readAs<std::string>(prefs, key);
}

std::optional<bool> SafePrefs::boolOrNull(const Preferences& prefs, std::string_view key) noexcept {
  return readAs<bool>(prefs, key);
}

std::optional<std::int64_t> SafePrefs::intOrNull(const Preferences& prefs, std::string_view key) noexcept {
  return readAs<std::int64_t>(prefs, key);
}

std::optional<std::vector<std::string>> SafePrefs::stringListOrNull(const Preferences& prefs,
                                                                    std::string_view key) noexcept {
  return readAs<std::vector<std::string>>(prefs, key);
}

}  // namespace qb
