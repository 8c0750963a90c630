#pragma once

// The number reader of the account answers: integers, finite reals within
// ±2^53 (truncated), and decimal texts.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>

namespace qb {

inline constexpr std::int64_t kJsonIntLimit = 9007199254740992;  // 2^53

// None for anything else, and for a result outside ±2^53.
std::optional<std::int64_t> jsonInt(const boost::json::value* v) noexcept;

}  // namespace qb
