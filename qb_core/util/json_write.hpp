#pragma once

// Writing maps for peers and storage. Keys go out in insertion order (build
// the object in the documented order). Reals are written the way a person and
// every JSON peer reads them: 1.0, 0.25, 1e+300; never Boost's "1E0". A
// non-finite real has no JSON form and is written as null.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>

namespace qb::json {

// Compact JSON text of a value.
std::string write(const boost::json::value& v);
void writeTo(std::string& out, const boost::json::value& v);

// Shortest text that reads back to the same double, always with a '.' or an
// exponent so that it reads back as a real.
std::string formatReal(double d);

// Helpers for writers: set only when present, or null when absent.
template <class T>
void putIf(boost::json::object& o, std::string_view key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}
template <class T>
void putOrNull(boost::json::object& o, std::string_view key, const std::optional<T>& v) {
  if (v)
    o[key] = *v;
  else
    o[key] = nullptr;
}

}  // namespace qb::json
