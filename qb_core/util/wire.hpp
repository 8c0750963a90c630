#pragma once

// Readers shared by every Automatic-mode map. Each takes one untyped JSON
// value and gives the typed value or absent; none throws, none coerces.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::autowire {

using boost::json::value;

// 2^53 - 1: the largest integer every JSON peer holds exactly.
inline constexpr std::int64_t kMaxSafeInt = 9007199254740991;

std::optional<std::string> wireText(const value* v, std::size_t max);
std::optional<std::int64_t> wireInt(const value* v, std::int64_t min, std::int64_t max) noexcept;
std::optional<double> wireDouble(const value* v, double max) noexcept;
std::optional<std::string> wireId(const value* v);
std::optional<std::string> wirePlanId(const value* v);
std::optional<std::string> wireHostEpoch(const value* v);
std::optional<std::string> wireHost(const value* v);

template <class E, std::size_t N>
std::optional<E> wireEnum(const value* v, const std::string_view (&names)[N]) noexcept {
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view s = v->get_string();
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == s) return static_cast<E>(i);
  return std::nullopt;
}

// Whole-text pattern checks, shared with the plan parser.
bool isId(std::string_view s) noexcept;         // ^[A-Za-z0-9_.-]{1,64}$
bool isPlanId(std::string_view s) noexcept;     // 8-4-4-4-12 lower-case hex
bool isHost(std::string_view s) noexcept;       // dotted labels of 1..63, inner hyphens
bool isHostEpoch(std::string_view s) noexcept;  // ^[A-Za-z0-9_-]{1,64}$
bool isRevision(std::string_view s) noexcept;   // ^[\x21-\x7e]{1,64}$
bool isScope(std::string_view s) noexcept;      // ^[0-9a-f]{32}$
bool isUnsafeKeyChar(char c) noexcept;          // [^A-Za-z0-9_]

// Order-sensitive list equality where an absent list equals only an absent one.
template <class T>
bool wireListEquals(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace qb::autowire
