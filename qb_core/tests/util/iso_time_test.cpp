#include "qb_core/util/iso_time.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

using Time = MillisTime;

TEST(IsoTime, TextsOfUtcTimesBothWays) {
  const Time kFetched{std::chrono::milliseconds(1'772'359'200'123)};  // 2026-03-01T10:00:00.123Z
  EXPECT_EQ(formatIsoUtc(Time{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(formatIsoUtc(kFetched), "2026-03-01T10:00:00.123Z");
  const Time farFuture = Time{std::chrono::sys_days{std::chrono::year{12026} / 1 / 2}};
  EXPECT_EQ(formatIsoUtc(farFuture), "+012026-01-02T00:00:00.000Z");
  EXPECT_EQ(parseIsoTime(formatIsoUtc(farFuture)), farFuture);
  const Time beforeEpoch{std::chrono::milliseconds(-1)};
  EXPECT_EQ(formatIsoUtc(beforeEpoch), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(parseIsoTime(formatIsoUtc(beforeEpoch)), beforeEpoch);
  EXPECT_FALSE(parseIsoTime("2026-03-01T10:00:00+02:"));
}

}  // namespace
}  // namespace qb
