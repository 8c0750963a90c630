/*
 * Converts between a JSON value and the text under one preferences key; on reading, a missing
 * text, a parse error and an exception all end as none, which lets readStoredJson be noexcept.
 */
#include "qb_core/settings/stored_json.hpp"

#include <boost/json/parse.hpp>

#include "qb_core/settings/safe_prefs.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {

std::optional<boost::json::value> readStoredJson(const Preferences& prefs, std::string_view key) noexcept {
  try {
    const auto text = SafePrefs::stringOrNull(prefs, key);
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    auto decoded = boost::json::parse(*text, ec);
    if (ec) return std::nullopt;
    return decoded;
  } catch (...) {
    return std::nullopt;
  }
}

void writeStoredJson(Preferences& prefs, std::string key, const boost::json::value& value) {
  prefs.set(std::move(key), json::write(value));
}

}  // namespace qb
