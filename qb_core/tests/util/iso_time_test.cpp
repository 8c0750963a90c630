/*
 * Checks that millisecond time points become ISO 8601 text in UTC and in local time, and that UTC
 * text parses back to the same instant.
 */
#include "qb_core/util/iso_time.hpp"

#include <gtest/gtest.h>

#include "qb_core/testing/time_zone_scope.hpp"

namespace qb {
namespace {

using Time = MillisTime;

TEST(IsoTime, TextsOfUtcTimesBothWays) {
  const Time kFetched{std::chrono::milliseconds(1'772'359'200'123)};  // 2026-03-01T10:00:00.123Z
  EXPECT_EQ(formatIsoUtc(Time{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(formatIsoUtc(kFetched), "2026-03-01T10:00:00.123Z");
  // Years past 9999 take a sign and six digits, so 12026 becomes +012026, and the parser must
  // accept that form.
  const Time farFuture = Time{std::chrono::sys_days{std::chrono::year{12026} / 1 / 2}};
  EXPECT_EQ(formatIsoUtc(farFuture), "+012026-01-02T00:00:00.000Z");
  EXPECT_EQ(parseIsoTime(formatIsoUtc(farFuture)), farFuture);
  // One millisecond before the epoch has to borrow from the previous day, giving 23:59:59.999.
  const Time beforeEpoch{std::chrono::milliseconds(-1)};
  EXPECT_EQ(formatIsoUtc(beforeEpoch), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(parseIsoTime(formatIsoUtc(beforeEpoch)), beforeEpoch);
  EXPECT_FALSE(parseIsoTime("2026-03-01T10:00:00+02:"));
}

TEST(IsoTime, LocalTextsWithAndWithoutTheZone) {
  // The scope must be set before formatting; the offset then follows the instant, +02:00 in March
  // and +03:00 in July.
  qb::testing::TimeZoneScope bucharest(qb::testing::kBucharestTz);
  const Time winter{std::chrono::milliseconds(1'772'359'200'123)};  // 2026-03-01T10:00:00.123Z
  EXPECT_EQ(formatIsoLocal(winter), "2026-03-01T12:00:00.123+02:00");
  EXPECT_EQ(formatIsoLocalWithoutZone(winter), "2026-03-01T12:00:00.123");
  const Time summer{std::chrono::milliseconds(1'782'900'000'007)};  // 2026-07-01T10:00:00.007Z
  EXPECT_EQ(formatIsoLocal(summer), "2026-07-01T13:00:00.007+03:00");
  EXPECT_EQ(formatIsoLocalWithoutZone(summer), "2026-07-01T13:00:00.007");
}

}  // namespace
}  // namespace qb
