#pragma once

// How sizes, rates, dates and durations read on the terminal.

#include <chrono>
#include <cstdint>
#include <string>

namespace qb::cli {

// "512 B", "1.5 KB" .. "2.0 TB".
std::string formatBytes(std::int64_t bytes);
// Bytes per second as bits per second: "0 kbps", "8.0 kbps", "12 kbps",
// "1.5 Mbps", "120 Mbps", "1.2 Gbps".
std::string formatBitrate(double bytesPerSecond);
// Local date "dd.mm.yyyy" and date-time "dd.mm.yyyy hh:mm".
std::string formatDate(std::chrono::sys_time<std::chrono::milliseconds> time);
std::string formatDateTime(std::chrono::sys_time<std::chrono::milliseconds> time);
// "hh:mm:ss", the hours at least two digits; a negative duration reads as zero.
std::string formatDuration(std::chrono::milliseconds duration);

}  // namespace qb::cli
