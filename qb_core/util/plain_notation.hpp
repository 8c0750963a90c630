#pragma once

// The plain notation of a map value that records show in their text forms
// and diagnostics: {key: value, ...}, texts unquoted, lists in square
// brackets, every other value as its JSON text.

#include <boost/json/value.hpp>
#include <string>

namespace qb::json {

void plainNotation(std::string& out, const boost::json::value& v);

}  // namespace qb::json
