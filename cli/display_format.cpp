/*
 * Turns byte counts, rates, times and durations into short terminal text. Sizes step by 1024 and
 * rates by 1000, and both leave the rounding to printf. Dates go through localOf, so they follow
 * the time zone of the process.
 */
#include "cli/display_format.hpp"

#include <time.h>

#include <cstdio>

namespace qb::cli {

namespace {

struct tm localOf(std::chrono::sys_time<std::chrono::milliseconds> time) {
  // floor rounds towards the past, so a time 1 ms before the epoch becomes second -1 and not
  // second 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  time_t t = static_cast<time_t>(secs);
  struct tm out {};
  ::localtime_r(&t, &out);
  return out;
}

std::string oneDecimal(double v, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f%s", v, unit);
  return buf;
}

std::string noDecimal(double v, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f%s", v, unit);
  return buf;
}

}  // namespace

std::string formatBytes(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* units[] = {" KB", " MB", " GB", " TB"};
  double v = static_cast<double>(bytes);
  int i = 0;
  v /= 1024;
  // The bound on i keeps the index inside units: 2048 TB stays "2048.0 TB" instead of reading past
  // the table.
  while (v >= 1024 && i < 3) {
    v /= 1024;
    ++i;
  }
  return oneDecimal(v, units[i]);
}

std::string formatBitrate(double bytesPerSecond) {
  // 1500 bytes per second are 12000 bits, shown as "12 kbps"; 187500 are 1.5 million, shown as
  // "1.5 Mbps".
  double bits = bytesPerSecond * 8;
  if (bits >= 1e9) return oneDecimal(bits / 1e9, " Gbps");
  if (bits >= 1e6) {
    double m = bits / 1e6;
    return m < 100 ? oneDecimal(m, " Mbps") : noDecimal(m, " Mbps");
  }
  if (bits == 0) return "0 kbps";
  double k = bits / 1e3;
  return k < 10 ? oneDecimal(k, " kbps") : noDecimal(k, " kbps");
}

std::string formatDate(std::chrono::sys_time<std::chrono::milliseconds> time) {
  auto t = localOf(time);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
  return buf;
}

std::string formatDateTime(std::chrono::sys_time<std::chrono::milliseconds> time) {
  auto t = localOf(time);
  char buf[16];
  std::snprintf(buf, sizeof buf, " %02d:%02d", t.tm_hour, t.tm_min);
  return formatDate(time) + buf;
}

std::string formatDuration(std::chrono::milliseconds duration) {
  if (duration.count() < 0) duration = std::chrono::milliseconds(0);
  auto total = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  char buf[48];
  // Hours are not wrapped into days: 360000 seconds read "100:00:00", and 3661 read "01:01:01".
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
  return buf;
}

}  // namespace qb::cli
