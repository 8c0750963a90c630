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
// "dd.mm.yyyy hh:mm" in the local time zone.
std::string formatDateTime(std::chrono::system_clock::time_point t);
// "hh:mm:ss"; hours beyond 99 keep all their digits.
std::string formatDuration(std::chrono::nanoseconds d);
// The number padded with "0" to at least two characters.
std::string twoDigits(std::int64_t n);

}  // namespace qb
