/*
 * Reads a JSON number or decimal text as a whole number, bringing each accepted kind to int64
 * before one shared range check.
 */
#include "qb_core/account/json_int.hpp"

#include <charconv>
#include <cmath>

namespace qb {

std::optional<std::int64_t> jsonInt(const boost::json::value* v) noexcept {
  if (!v) return std::nullopt;
  std::optional<std::int64_t> n;
  if (v->is_int64()) {
    n = v->get_int64();
  } else if (v->is_uint64()) {
    // Tested before the cast, as a value above the int64 maximum would turn negative.
    if (v->get_uint64() > static_cast<std::uint64_t>(kJsonIntLimit)) return std::nullopt;
    n = static_cast<std::int64_t>(v->get_uint64());
  } else if (v->is_double()) {
    double d = v->get_double();
    // The range comes first because converting a double that int64 cannot hold is undefined; -2.9
    // then truncates to -2.
    if (!std::isfinite(d) || d < -static_cast<double>(kJsonIntLimit) ||
        d > static_cast<double>(kJsonIntLimit))
      return std::nullopt;
    n = static_cast<std::int64_t>(std::trunc(d));
  } else if (v->is_string()) {
    const auto& s = v->get_string();
    const char* first = s.data();
    const char* last = s.data() + s.size();
    std::int64_t parsed = 0;
    auto [ptr, ec] = std::from_chars(first, last, parsed);
    // The whole text must be consumed, so "12x" and "12.5" give none.
    if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
    n = parsed;
  } else {
    return std::nullopt;
  }
  if (*n < -kJsonIntLimit || *n > kJsonIntLimit) return std::nullopt;
  return n;
}

}  // namespace qb
