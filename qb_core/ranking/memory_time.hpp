#pragma once

// Times in the per-network memory: wall-clock milliseconds, stored as
// ISO-8601 text in UTC.

#include <boost/json/value.hpp>
#include <chrono>
#include <optional>

#include "qb_core/util/iso_time.hpp"

namespace qb {

using MemoryTime = MillisTime;

// A text that parses as a time, else none.
std::optional<MemoryTime> readMemoryTime(const boost::json::value* v);
// The ISO text, or null for none.
boost::json::value memoryTimeJson(const std::optional<MemoryTime>& time);
// The later of two times; none only when both are none.
std::optional<MemoryTime> laterOf(const std::optional<MemoryTime>& a, const std::optional<MemoryTime>& b);
// True when the time is more than the span before now (a future time is not).
bool olderThan(MemoryTime time, MemoryTime now, std::chrono::milliseconds span) noexcept;

inline constexpr std::chrono::days kDays90{90};

}  // namespace qb
