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
// "dd.mm.yyyy" in the local time zone.
std::string formatDate(std::chrono::system_clock::time_point t);
// "dd.mm.yyyy" of a calendar date, from its own fields: a date has no time
// zone to move it across midnight.
std::string formatDate(std::chrono::year_month_day date);
// "dd.mm.yyyy hh:mm" in the local time zone.
std::string formatDateTime(std::chrono::system_clock::time_point t);
// The same of whole seconds: a stored time far from now (an account fetched
// "in the year 9999") overflows the clock's nanoseconds.
std::string formatDateTime(std::chrono::sys_seconds t);
// "hh:mm:ss"; hours beyond 99 keep all their digits.
// Milliseconds, not nanoseconds: a span between two status times (each
// within 100,000,000 days of the epoch) would overflow nanoseconds.
std::string formatDuration(std::chrono::milliseconds d);
// The number padded with "0" to at least two characters.
std::string twoDigits(std::int64_t n);

}  // namespace qb
