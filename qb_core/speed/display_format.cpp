/*
 * Builds display texts from plain numbers and times, without shared state of its own. Rates are
 * turned into bits and step by 1000, byte counts step by 1024. Times pass through the local time
 * zone, while calendar dates and durations are formatted from their own fields.
 */
#include "qb_core/speed/display_format.hpp"

#include <cstdio>
#include <ctime>

namespace qb {
namespace {

std::string fixedText(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

struct std::tm localPartsOf(std::chrono::sys_seconds t) {
  const auto seconds = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

}  // namespace

std::string formatBitrate(double bytesPerSecond) {
  const double bits = bytesPerSecond * 8;
  if (bits >= 1'000'000'000) return fixedText(bits / 1'000'000'000, 1) + " Gbps";
  if (bits >= 1'000'000) {
    const double m = bits / 1'000'000;
    // One decimal below 100, none from there on: 1,000,000 bytes per second give "8.0 Mbps",
    // 12,500,000 give "100 Mbps".
    return fixedText(m, m < 100 ? 1 : 0) + " Mbps";
  }
  const double k = bits / 1'000;
  // Only an exact zero takes this form; 1 byte per second is 0.008 kbps and shows as "0.0 kbps".
  if (k == 0) return "0 kbps";
  return fixedText(k, k < 10 ? 1 : 0) + " kbps";
}

std::string formatBytes(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int divisions = 0;
  // The limit of 4 is the last index of kUnits, so larger counts stay in TB: 2048 TB shows as
  // "2048.0 TB". 1536 bytes take one division and give "1.5 KB".
  while (v >= 1024 && divisions < 4) {
    v /= 1024;
    ++divisions;
  }
  return fixedText(v, 1) + " " + kUnits[divisions];
}

std::string twoDigits(std::int64_t n) {
  std::string s = std::to_string(n);
  if (s.size() < 2) s.insert(0, 2 - s.size(), '0');
  return s;
}

namespace detail {

std::string formatDateSeconds(std::chrono::sys_seconds t) {
  const std::tm local = localPartsOf(t);
  // std::tm counts months from 0 and years from 1900.
  return twoDigits(local.tm_mday) + "." + twoDigits(local.tm_mon + 1) + "." +
         std::to_string(local.tm_year + 1900);
}

std::string formatDateTimeSeconds(std::chrono::sys_seconds t) {
  const std::tm local = localPartsOf(t);
  return formatDateSeconds(t) + " " + twoDigits(local.tm_hour) + ":" + twoDigits(local.tm_min);
}

}  // namespace detail

std::string formatDate(std::chrono::year_month_day date) {
  return twoDigits(static_cast<unsigned>(date.day())) + "." + twoDigits(static_cast<unsigned>(date.month())) +
         "." + std::to_string(static_cast<int>(date.year()));
}

std::string formatDuration(std::chrono::milliseconds d) {
  // Remainders are taken non-negative, as a clock face would show them.
  const auto floorMod = [](std::int64_t a, std::int64_t b) { return ((a % b) + b) % b; };
  const std::int64_t totalSeconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Hours are not wrapped at a day: 90,061 seconds give 25 hours, 1 minute and 1 second,
  // "25:01:01".
  const std::int64_t hours = totalSeconds / 3600;
  const std::int64_t minutes = floorMod(totalSeconds / 60, 60);
  const std::int64_t seconds = floorMod(totalSeconds, 60);
  return twoDigits(hours) + ":" + twoDigits(minutes) + ":" + twoDigits(seconds);
}

}  // namespace qb
