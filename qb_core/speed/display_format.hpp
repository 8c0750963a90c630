#pragma once

// The display texts of rates, byte counts, dates and durations that every
// screen and the terminal show.

#include <chrono>
#include <cstdint>
#include <string>

namespace qb {

// Bytes per second as "8.0 Mbps", "100 Mbps", "1.0 Gbps", "0 kbps".
std::string formatBitrate(double bytesPerSecond);
// "1023 B", "1.5 KB", ... up to TB.
std::string formatBytes(std::int64_t bytes);

namespace detail {
std::string formatDateSeconds(std::chrono::sys_seconds t);
std::string formatDateTimeSeconds(std::chrono::sys_seconds t);
}  // namespace detail

// "dd.mm.yyyy" in the local time zone. Any precision, taken in whole
// seconds: a stored time far from now (an account fetched "in the year
// 9999") would overflow the system clock's nanoseconds.
template <class Duration>
std::string formatDate(std::chrono::sys_time<Duration> t) {
  return detail::formatDateSeconds(std::chrono::floor<std::chrono::seconds>(t));
}
// "dd.mm.yyyy" of a calendar date, from its own fields: a date has no time
// zone to move it across midnight.
std::string formatDate(std::chrono::year_month_day date);
// "dd.mm.yyyy hh:mm" in the local time zone.
template <class Duration>
std::string formatDateTime(std::chrono::sys_time<Duration> t) {
  return detail::formatDateTimeSeconds(std::chrono::floor<std::chrono::seconds>(t));
}
// Milliseconds, not nanoseconds: a span between two status times (each
// within 100,000,000 days of the epoch) would overflow nanoseconds.
std::string formatDuration(std::chrono::milliseconds d);
// The number padded with "0" to at least two characters.
std::string twoDigits(std::int64_t n);

}  // namespace qb
