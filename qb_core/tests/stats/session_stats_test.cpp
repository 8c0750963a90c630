/*
 * Checks the session summary as data: reading it from JSON, the values derived from it, and
 * writing it back. Reading is lenient with single fields, which fall back to 0, to unknown or, for
 * the capacity, to a value made from the peaks, but it refuses anything that is not an object.
 * Writing rounds reals to two decimals and omits unknown round trips. The last test sends a full
 * summary both ways and expects it back unchanged.
 */
#include "qb_core/stats/session_stats.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

// Dereferences the result unchecked, so the text must be a JSON object. The refusals are tested
// through fromJson() itself.
SessionStats read(std::string_view text) { return *SessionStats::fromJson(boost::json::parse(text)); }

TEST(SessionStats, CapacityFallsBackToPeaksWhenMissingOrNegative) {
  struct Case {
    const char* json;
    double capacity;
  } cases[] = {
      {R"({"peakDown": 40, "peakUp": 10})", 45},
      {R"({"peakDown": 40, "peakUp": 10, "capacityMbps": -1})", 45},
      {R"({"peakDown": 40, "peakUp": 10, "capacityMbps": "60"})", 45},
      {R"({"peakDown": 40, "peakUp": 10, "capacityMbps": 0})", 0},
      {R"({"peakDown": -4, "peakUp": 10})", 5},  // a negative peak reads as 0 first
  };
  // The fallback is the down peak plus half the up peak: 40 + 10 / 2 = 45. A capacity of 0 is a
  // valid value and stays, while a number inside a string counts as missing.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(read(c.json).capacityMbps, c.capacity) << c.json;
}

TEST(SessionStats, MalformedValuesReadAsZeroOrNull) {
  // A wrong type reads as 0, and so does a negative count. A negative round trip becomes unknown
  // instead, and fractions are cut: 80.9 to 80, 3.9 to 3.
  SessionStats s = read(R"({"durationS": "120", "bytesIn": -5, "rttMedianMs": -1, "rttP95Ms": 80.9,
                            "stalls": 3.9, "peakUp": true, "rttSamples": null})");
  EXPECT_EQ(s.durationS, 0);
  EXPECT_EQ(s.bytesIn, 0);
  EXPECT_EQ(s.rttMedianMs, std::nullopt);
  EXPECT_EQ(s.rttP95Ms, 80);
  EXPECT_EQ(s.stalls, 3);
  EXPECT_EQ(s.peakUp, 0);
  EXPECT_EQ(s.rttSamples, 0);
  EXPECT_EQ(read(R"({"durationS": -5})").durationS, 0);

  EXPECT_FALSE(SessionStats::fromJson(boost::json::parse("[1]")));
  EXPECT_FALSE(SessionStats::fromJson(boost::json::parse("null")));
  // An empty object is accepted, with its fields at their fallbacks.
  EXPECT_TRUE(SessionStats::fromJson(boost::json::parse("{}")));
}

TEST(SessionStats, StallRateAndCongestion) {
  struct Case {
    std::int64_t durationS, stalls;
    std::optional<std::int64_t> median, p95;
    double perHour;
    bool congested;
  } cases[] = {
      {300, 2, {}, {}, 12, true},                                 // counted as 600 s
      {0, 5, {}, {}, 0, false},                                   // no length, no rate
      {-10, 5, {}, {}, 0, false},   {3600, 3, 40, 121, 3, true},  // 121 > 3 x 40
      {3600, 3, 40, 120, 3, false},                               // 120 is not above 3 x 40
      {3600, 4, 40, 60, 4, true},                                 // four an hour is enough
      {7200, 0, {}, 500, 0, false},                               // the median is unknown
  };
  // Sessions under 600 s are counted as 600, so two stalls in 300 s give 2 x 3600 / 600 = 12 an
  // hour. Congestion needs four stalls an hour or a 95th percentile above three times the median.
  // An unknown median rules out the second test, even at 500 ms.
  for (const auto& c : cases) {
    SessionStats s{.durationS = c.durationS, .rttMedianMs = c.median, .rttP95Ms = c.p95, .stalls = c.stalls};
    EXPECT_DOUBLE_EQ(s.stallsPerHour(), c.perHour) << c.durationS << " " << c.stalls;
    EXPECT_EQ(s.congested(), c.congested) << c.durationS << " " << c.stalls;
  }
}

TEST(SessionStats, WritesRealsToTwoDecimalsHalvesAwayFromZero) {
  SessionStats s{.durationS = 90,
                 .peakDown = 0.125,
                 .peakUp = 12.344,
                 .p95Down = 2.675,      // times 100 is exactly 267.5
                 .avgActiveUp = 1.005,  // times 100 falls just below 100.5
                 .capacityMbps = 12.345,
                 .rttP95Ms = 88,
                 .stalls = 1};
  // 0.125 becomes 12.5 hundredths and rounds up to 0.13. Reals keep a decimal even when whole, as
  // in 0.0 and 1.0, and integers have none. The median was not set, so its key is missing.
  EXPECT_EQ(json::write(s.toJson()),
            R"({"durationS":90,"bytesIn":0,"bytesOut":0,"peakDown":0.13,"peakUp":12.34,"p95Down":2.68,)"
            R"("p95Up":0.0,"avgActiveDown":0.0,"avgActiveUp":1.0,"activeS":0,"capacityMbps":12.35,)"
            R"("rttP95Ms":88,"rttSamples":0,"stalls":1})");
  EXPECT_DOUBLE_EQ(roundTwoDecimals(-0.125), -0.13);
}

TEST(SessionStats, RoundTripsThroughJson) {
  // Reals with at most two decimals survive the rounding. The capacity of 90 differs from the
  // fallback of 80.5 + 20.25 / 2 = 90.625, so it must have been read, and `bytesIn` needs more
  // than 32 bits.
  SessionStats s{.durationS = 1800,
                 .bytesIn = 5'000'000'000,
                 .bytesOut = 12,
                 .peakDown = 80.5,
                 .peakUp = 20.25,
                 .p95Down = 70,
                 .p95Up = 15,
                 .avgActiveDown = 30.12,
                 .avgActiveUp = 4,
                 .activeS = 600,
                 .capacityMbps = 90,
                 .rttMedianMs = 30,
                 .rttP95Ms = 95,
                 .rttSamples = 120,
                 .stalls = 2};
  EXPECT_EQ(SessionStats::fromJson(boost::json::parse(json::write(s.toJson()))), s);
}

}  // namespace
}  // namespace qb
