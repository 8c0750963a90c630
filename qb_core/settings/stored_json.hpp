#pragma once

// The small stores keep one JSON text under one preferences key: read
// leniently (absent, not a text or not JSON: none), written compactly.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "qb_core/settings/preferences.hpp"

namespace qb {

std::optional<boost::json::value> readStoredJson(const Preferences& prefs, std::string_view key) noexcept;
// Throws PrefsWriteError.
void writeStoredJson(Preferences& prefs, std::string key, const boost::json::value& value);

}  // namespace qb
