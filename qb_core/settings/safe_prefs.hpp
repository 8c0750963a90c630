#pragma once

// Lenient typed reads of one preferences key: a missing key, a value of
// another kind or a store that fails to read all give none. Nothing here
// throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/settings/preferences.hpp"

namespace qb {

struct SafePrefs {
  static std::optional<std::string> stringOrNull(const Preferences& prefs, std::string_view key) noexcept;
  static std::optional<bool> boolOrNull(const Preferences& prefs, std::string_view key) noexcept;
  static std::optional<std::int64_t> intOrNull(const Preferences& prefs, std::string_view key) noexcept;
  // A new list when every item is a text (an empty list included).
  static std::optional<std::vector<std::string>> stringListOrNull(const Preferences& prefs,
                                                                  std::string_view key) noexcept;
};

}  // namespace qb
