/*
 * Reads typed values out of Boost.JSON maps, giving none or nullptr on a mismatch. The readers
 * take the pointer that get() returns and accept nullptr, so a lookup and a read chain without a
 * check between them. Integers may arrive as int64, uint64 or double, and the integer readers
 * differ in how they treat fractions and values out of range.
 */
#include "qb_core/util/json_read.hpp"

#include <algorithm>
#include <cmath>

namespace qb::json {

// The pointer leads into the map, so it must not outlive the map or a change to it.
const value* get(const object& map, std::string_view key) noexcept {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->value();
}

bool isNumber(const value* v) noexcept { return v && (v->is_int64() || v->is_uint64() || v->is_double()); }

bool isNull(const value* v) noexcept { return v && v->is_null(); }

// Integers beyond 2^53 may round to a neighbouring double.
std::optional<double> readNumber(const value* v) noexcept {
  if (!v) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double() && std::isfinite(v->get_double())) return v->get_double();
  return std::nullopt;
}

std::optional<std::int64_t> readInt(const value* v, std::int64_t min, std::int64_t max) noexcept {
  if (!v) return std::nullopt;
  std::int64_t n;
  if (v->is_int64()) {
    n = v->get_int64();
  } else if (v->is_uint64()) {
    // Compared as unsigned before the cast, which would otherwise turn a large value negative.
    if (v->get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    n = static_cast<std::int64_t>(v->get_uint64());
  } else if (v->is_double()) {
    double d = v->get_double();
    // 1400.0 passes and 1400.5 does not. The finite and range checks must precede the cast, which
    // is undefined for a double that does not fit.
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    // 2^63 is the first double past int64; the range below is exact.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    n = static_cast<std::int64_t>(d);
  } else {
    return std::nullopt;
  }
  if (n < min || n > max) return std::nullopt;
  return n;
}

std::optional<std::int64_t> readTruncated(const value* v) noexcept {
  if (!v) return std::nullopt;
  if (v->is_double()) {
    // Truncation comes before the range check: -0.5 becomes 0 and 1400.9 becomes 1400.
    double d = std::trunc(v->get_double());
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return readInt(v);
}

std::optional<std::int64_t> readSaturated(const value* v) noexcept {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v->get_uint64(), INT64_MAX));
  if (!v->is_double() || !std::isfinite(v->get_double())) return std::nullopt;
  double d = std::trunc(v->get_double());
  if (d <= -9223372036854775808.0) return INT64_MIN;
  // The limit is written as 2^63 because INT64_MAX has no exact double. 1e300 ends here, while
  // infinity already returned none.
  if (d >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<std::int64_t>(d);
}

std::optional<bool> readBool(const value* v) noexcept {
  if (v && v->is_bool()) return v->get_bool();
  return std::nullopt;
}

// The number 1 and the text "true" both read as false.
bool isTrue(const value* v) noexcept { return v && v->is_bool() && v->get_bool(); }

std::optional<std::string> readString(const value* v) {
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

std::optional<std::string> readText(const value* v, std::size_t minLen, std::size_t maxLen) {
  if (!v || !v->is_string()) return std::nullopt;
  auto len = utf16Length(v->get_string());
  if (len < minLen || len > maxLen) return std::nullopt;
  return std::string(v->get_string());
}

const object* readObject(const value* v) noexcept { return v ? v->if_object() : nullptr; }

const array* readArray(const value* v) noexcept { return v ? v->if_array() : nullptr; }

std::size_t utf16Length(std::string_view s) noexcept {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; a stray continuation byte counts as length 1.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is counted byte by byte, which also keeps i within
    // the text.
    if (i + len > s.size()) len = 1;
    // Four-byte sequences lie above U+FFFF and take a surrogate pair in UTF-16.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

// The match is exact, case included. readEnum casts the index to the enumerator, so names must
// follow the enumerators' values from 0.
std::optional<std::size_t> readName(const value* v, std::span<const std::string_view> names) noexcept {
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view s = v->get_string();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return std::nullopt;
}

}  // namespace qb::json
