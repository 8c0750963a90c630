#include "qb_core/speed/display_format.hpp"

#include <gtest/gtest.h>

#include "qb_core/testing/time_zone_scope.hpp"

namespace qb {
namespace {

using namespace std::chrono;

TEST(DisplayFormatTest, Bitrates) {
  const struct {
    double bytesPerSecond;
    const char* text;
  } cases[] = {
      {0, "0 kbps"},
      {1000, "8.0 kbps"},
      {1, "0.0 kbps"},      // 8 bit/s: rounded, yet not the exact-zero text
      {1249, "10.0 kbps"},  // 9.99 rounds up but keeps its decimal
      {1250, "10 kbps"},
      {124'999, "1000 kbps"},  // below 1 Mbit/s stays in kbps
      {125'000, "1.0 Mbps"},
      {1'000'000, "8.0 Mbps"},
      {12'487'500, "99.9 Mbps"},
      {12'500'000, "100 Mbps"},
      {124'999'999, "1000 Mbps"},
      {125'000'000, "1.0 Gbps"},
      {1'312'500'000, "10.5 Gbps"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBitrate(c.bytesPerSecond), c.text) << c.bytesPerSecond;
}

TEST(DisplayFormatTest, ByteCounts) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1'048'575, "1024.0 KB"},
      {1'048'576, "1.0 MB"},
      {std::int64_t{1} << 40, "1.0 TB"},
      {std::int64_t{1} << 50, "1024.0 TB"},  // no unit beyond TB
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
}

TEST(DisplayFormatTest, DurationsAndPadding) {
  EXPECT_EQ(formatDuration(1h + 2min + 3s), "01:02:03");
  EXPECT_EQ(formatDuration(100h), "100:00:00");
  EXPECT_EQ(formatDuration(59s + 999ms), "00:00:59");
  EXPECT_EQ(formatDuration(0s), "00:00:00");
  // A span between the farthest status times fits: hours keep their digits.
  EXPECT_EQ(formatDuration(milliseconds(2 * 8'640'000'000'000'000)), "4800000000:00:00");
  EXPECT_EQ(twoDigits(7), "07");
  EXPECT_EQ(twoDigits(123), "123");
}

TEST(DisplayFormatTest, DatesInTheLocalZone) {
  qb::testing::TimeZoneScope tz(qb::testing::kBucharestTz);
  // 2026-03-05 07:07 UTC is 09:07 in Bucharest (winter, UTC+2).
  const auto t = sys_days{2026y / March / 5} + 7h + 7min;
  EXPECT_EQ(formatDate(t), "05.03.2026");
  EXPECT_EQ(formatDateTime(t), "05.03.2026 09:07");
  // 22:30 UTC on 31 December is already the new year there.
  const auto late = sys_days{2026y / December / 31} + 22h + 30min;
  EXPECT_EQ(formatDateTime(late), "01.01.2027 00:30");
  // Times past the system clock's nanoseconds (year 2262) and a plain date,
  // which no time zone moves.
  const auto far = sys_time<microseconds>(sys_days{9999y / December / 31} + 12h);
  EXPECT_EQ(formatDateTime(far), "31.12.9999 14:00");
  EXPECT_EQ(formatDate(far), "31.12.9999");
  EXPECT_EQ(formatDate(2026y / March / 7), "07.03.2026");
  EXPECT_EQ(formatDate(year(32767) / January / 1), "01.01.32767");
}

}  // namespace
}  // namespace qb
