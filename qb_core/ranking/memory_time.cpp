/*
 * Converts optional wall-clock times to and from JSON and compares them, with a missing time as an
 * ordinary value.
 */
#include "qb_core/ranking/memory_time.hpp"

#include "qb_core/util/json_read.hpp"

namespace qb {

std::optional<MemoryTime> readMemoryTime(const boost::json::value* v) {
  auto text = json::readString(v);
  if (!text) return std::nullopt;
  return parseIsoTime(*text);
}

boost::json::value memoryTimeJson(const std::optional<MemoryTime>& time) {
  if (!time) return nullptr;
  return boost::json::value(formatIsoUtc(*time));
}

std::optional<MemoryTime> laterOf(const std::optional<MemoryTime>& a, const std::optional<MemoryTime>& b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// The span itself is not enough: with 90 days, exactly 90 days gives false, one millisecond more
// true.
bool olderThan(MemoryTime time, MemoryTime now, std::chrono::milliseconds span) noexcept {
  return time < now && now - time > span;
}

}  // namespace qb
