#pragma once

// ISO-8601 texts of wall-clock times, as the server list cache stores them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

using MillisTime = std::chrono::sys_time<std::chrono::milliseconds>;

// The time in UTC with milliseconds: "2026-03-01T10:00:00.000Z". Years
// outside 0..9999 take a sign and six digits.
std::string formatIsoUtc(MillisTime time);

// The time in the machine's local zone (TZ) with its offset:
// "2026-03-29T03:30:00.000+02:00".
std::string formatIsoLocal(MillisTime time);

// The same local date and time without the zone designator:
// "2026-03-29T03:30:00.000".
std::string formatIsoLocalWithoutZone(MillisTime time);

// A date ("2026-03-01") or a date and time ("2026-03-01T10:00:00.123Z",
// "2026-03-01 10:00", "2026-03-01T10:00:00+02:00"). A time without a zone is
// read as UTC; digits of a fraction below the millisecond are cut off.
std::optional<MillisTime> parseIsoTime(std::string_view text) noexcept;

}  // namespace qb
