#pragma once

// Lenient readers for maps that come from a peer or from storage. A value of
// the wrong type or outside its range reads as absent; nothing here throws.
// "Integer" accepts a whole double (1400.0) because peers in other languages
// may write one.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qb::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// The value under key, or nullptr when the key is missing. A JSON null is a
// present value: callers that must tell null from absent can.
const value* get(const object& map, std::string_view key) noexcept;
inline const value* get(const object* map, std::string_view key) noexcept {
  return map ? get(*map, key) : nullptr;
}

bool isNumber(const value* v) noexcept;
bool isNull(const value* v) noexcept;

// Any finite number, as a double.
std::optional<double> readNumber(const value* v) noexcept;
// A number equal to its own truncation and inside [min, max].
std::optional<std::int64_t> readInt(const value* v, std::int64_t min = INT64_MIN,
                                    std::int64_t max = INT64_MAX) noexcept;
// Any finite number truncated toward zero, when it fits an int64.
std::optional<std::int64_t> readTruncated(const value* v) noexcept;
// Any finite number truncated toward zero; beyond the int64 range it takes
// the nearest limit.
std::optional<std::int64_t> readSaturated(const value* v) noexcept;
std::optional<bool> readBool(const value* v) noexcept;
// True only for the boolean true.
bool isTrue(const value* v) noexcept;
std::optional<std::string> readString(const value* v);
// Text whose length in UTF-16 code units lies in [minLen, maxLen].
std::optional<std::string> readText(const value* v, std::size_t minLen, std::size_t maxLen);
const object* readObject(const value* v) noexcept;
const array* readArray(const value* v) noexcept;

// Length of UTF-8 text counted in UTF-16 code units, as peers that store
// strings that way count it. Malformed bytes count one unit each.
std::size_t utf16Length(std::string_view utf8) noexcept;

// The index of the first name equal to the value's text, for enumerations
// that travel by name.
std::optional<std::size_t> readName(const value* v, std::span<const std::string_view> names) noexcept;

template <class E, std::size_t N>
std::optional<E> readEnum(const value* v, const std::string_view (&names)[N]) noexcept {
  auto i = readName(v, std::span<const std::string_view>(names, N));
  if (!i) return std::nullopt;
  return static_cast<E>(*i);
}

}  // namespace qb::json
