/*
 * Checks the arithmetic the tuner rests on, from single records up to a verdict on a group of
 * them. A record yields a speed, a stability and failure flags; OverheadModel and the text helpers
 * supply factors and wording; TunerEvidence sorts a group into quick tests and floors and derives
 * an estimate and a degraded message. Rec(n) builds the records, a larger n meaning an older one,
 * and the groups are listed oldest first.
 */
#include "qb_core/tuning/tuner_evidence.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "qb_core/testing/session_records.hpp"
#include "qb_core/tuning/overhead_model.hpp"

namespace qb {
namespace {

using testing::Rec;

// The rows agree with max(down + up / 2, session capacity) / (1 + round trip / 200). With 40 down,
// 10 up and 100 ms that is 45 / 1.5 = 30; a capacity of 60 and a session round trip of 50 ms give
// 60 / 1.25 = 48. Without the capacity the session round trip still counts: 45 / 1.25 = 36. A
// capacity of 10 is below 40 down and changes nothing.
TEST(TunerRecordReadings, SpeedOfARecord) {
  struct Case {
    const char* name;
    DiagnosticsEntry e;
    bool sessionCapacity;
    std::optional<double> speed;
  } cases[] = {
      {"measured, 100 ms", Rec(1).down(40).up(10).latencyMs(100), true, 30},
      {"session capacity and round trip win", Rec(1).down(40).up(10).latencyMs(100).stats(600, 0, 60, 50),
       true, 48},
      {"without the session capacity", Rec(1).down(40).up(10).latencyMs(100).stats(600, 0, 60, 50), false,
       36},
      {"session round trip unknown: latency", Rec(1).down(40).latencyMs(200).stats(600, 0, 10), true, 20},
      {"capacity alone", Rec(1).stats(600, 0, 25), true, 25},
      {"capacity alone, not asked", Rec(1).stats(600, 0, 25), false, std::nullopt},
      {"only upload", Rec(1).up(10), true, 5},
      {"failed", Rec(1).down(40).failed(), true, std::nullopt},
      {"three reconnects", Rec(1).down(40).reconnects(3), true, std::nullopt},
      {"two reconnects", Rec(1).down(40).reconnects(2), true, 40},
      {"nothing measured", Rec(1), true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto speed = c.e.speed(c.sessionCapacity);
    // Both optionals must agree before either is dereferenced.
    ASSERT_EQ(speed.has_value(), c.speed.has_value()) << c.name;
    if (speed) {
      EXPECT_DOUBLE_EQ(*speed, *c.speed) << c.name;
    }
  }
  // An infinite measurement counts as no speed, so it cannot win a comparison.
  DiagnosticsEntry infinite = Rec(1).down(INFINITY);
  EXPECT_EQ(infinite.speed(), std::nullopt);
}

// The stability values fit 1 / (1 + 0.5 x stalls per hour + 0.3 x reconnects per hour). For 12
// stalls and 2 reconnects an hour that is 1 / (1 + 6 + 0.6) = 1 / 7.6.
TEST(TunerRecordReadings, ThroughputStabilityAndFailures) {
  EXPECT_EQ(Rec(1).entry().throughputMbps(), std::nullopt);
  EXPECT_DOUBLE_EQ(*Rec(1).up(10).entry().throughputMbps(), 5);

  // 30 minutes, 6 stalls (12 an hour), 1 reconnect (2 an hour).
  EXPECT_DOUBLE_EQ(Rec(1).stats(1800, 6).reconnects(1).entry().stability(), 1 / 7.6);
  // Stalls count at most 12 an hour; a short session counts as 600 s.
  EXPECT_DOUBLE_EQ(Rec(1).stats(60, 100).entry().stability(), 1 / 7.0);
  // A session of length 0 is not stretched to 600 s; it counts as fully stable whatever its stalls
  // and reconnects.
  EXPECT_DOUBLE_EQ(Rec(1).stats(0, 3).reconnects(4).entry().stability(), 1.0);
  EXPECT_DOUBLE_EQ(Rec(1).reconnects(9).entry().stability(), 1.0);  // no session statistics
  EXPECT_LE(Rec(1).stats(600, 0).reconnects(-50).entry().stability(), 1.0);

  // A port failure needs all three: a failed record, the code server_unreachable and no reconnect.
  // Each line below breaks one of them.
  EXPECT_TRUE(Rec(1).failed().errors({"server_unreachable"}).entry().isPortFailure());
  EXPECT_FALSE(Rec(1).failed().errors({"server_unreachable"}).reconnects(1).entry().isPortFailure());
  EXPECT_FALSE(Rec(1).errors({"server_unreachable"}).entry().isPortFailure());
  EXPECT_FALSE(Rec(1).failed().errors({"auth_failed"}).entry().isPortFailure());
}

// The verdict needs UDP to have been asked for and watched for at least 60 s without coming up. A
// cdn or relay lane, a proxy network or a relay endpoint rules it out; a missing lane does not.
TEST(TunerRecordReadings, UdpFailed) {
  struct Case {
    const char* name;
    DiagnosticsEntry e;
    bool failed;
  } cases[] = {
      {"watched 60 s, never up", Rec(1).udpNeverUp(60), true},
      {"watched 59 s", Rec(1).udpNeverUp(59), false},
      {"came up", Rec(1).udpNeverUp().udpActive(), false},
      {"not asked", Rec(1).udpNeverUp().udpOff(), false},
      {"lane cdn", Rec(1).udpNeverUp().lane("cdn"), false},
      {"lane relay", Rec(1).udpNeverUp().lane("relay"), false},
      {"no lane", Rec(1).udpNeverUp().lane(std::nullopt), true},
      {"proxy network", Rec(1).udpNeverUp().network({Transport::wifi, std::nullopt, true}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.udpFailed(), c.failed) << c.name;
  DiagnosticsEntry relay = Rec(1).udpNeverUp();
  relay.endpointKind = EndpointKind::relay;
  EXPECT_FALSE(relay.udpFailed());
}

// The cost is a base raised to log2(connections), with 1.15 for cellular and 1.10 for the other
// transports here: 8 connections give 1.10^3 = 1.331. Zero connections cost the same as one.
TEST(OverheadModel, ConnectionCostAndCpuFactor) {
  EXPECT_DOUBLE_EQ(OverheadModel::connectionCost(0, Transport::wifi), 1);
  EXPECT_DOUBLE_EQ(OverheadModel::connectionCost(1, Transport::wifi), 1);
  EXPECT_DOUBLE_EQ(OverheadModel::connectionCost(2, Transport::wifi), 1.10);
  EXPECT_DOUBLE_EQ(OverheadModel::connectionCost(2, Transport::cellular), 1.15);
  EXPECT_DOUBLE_EQ(OverheadModel::connectionCost(3, Transport::ethernet), std::pow(1.10, std::log2(3.0)));
  EXPECT_NEAR(OverheadModel::connectionCost(8, Transport::unknown), 1.331, 1e-12);

  EXPECT_DOUBLE_EQ(OverheadModel::cpuFactor(std::nullopt), 1);
  EXPECT_DOUBLE_EQ(OverheadModel::cpuFactor(60), 1);
  EXPECT_DOUBLE_EQ(OverheadModel::cpuFactor(80), 0.8);
  EXPECT_DOUBLE_EQ(OverheadModel::cpuFactor(150), 2.0 / 3);
  // NaN is treated like an unknown load and scales nothing.
  EXPECT_DOUBLE_EQ(OverheadModel::cpuFactor(NAN), 1);
}

TEST(TunerText, LastOfPercentAndScore) {
  EXPECT_EQ(tuner::lastOf(std::vector<int>{1, 2, 3, 4, 5, 6, 7}), (std::vector<int>{3, 4, 5, 6, 7}));
  EXPECT_EQ(tuner::lastOf(std::vector<int>{1, 2}), (std::vector<int>{1, 2}));

  // 1.125 and 0.875 are exact in binary, so 12.5 and -12.5 are true halves and round away from
  // zero. 0.996 is -0.4 percent and must print as +0%, not -0%.
  struct Case {
    double ratio;
    const char* text;
  } cases[] = {{1.0, "+0%"},    {0.994, "-1%"}, {1.05, "+5%"},  {0.8, "-20%"}, {1.125, "+13%"},
               {0.875, "-13%"}, {0.996, "+0%"}, {2.5, "+150%"}, {0.0, "-100%"}};
  for (const auto& c : cases) EXPECT_EQ(tuner::pct(c.ratio), c.text) << c.ratio;
  // A huge ratio is still a plain signed percent, not an overflowed integer.
  const std::string huge = tuner::pct(1e300);
  EXPECT_TRUE(huge.starts_with("+1000000") && huge.ends_with("%") && huge.size() > 300 &&
              huge.find('e') == std::string::npos)
      << huge;

  // One decimal below 100, none from 100 on.
  EXPECT_EQ(tuner::scoreText(99.94), "99.9");
  EXPECT_EQ(tuner::scoreText(100), "100");
  EXPECT_EQ(tuner::scoreText(4), "4.0");
}

// The last value must fall below half of what the values before it show: 4 is below half of 10,
// but 5 is not. One earlier value is too few to judge by, so {10, 1} gives nothing.
TEST(TunerText, DropTest) {
  struct Case {
    std::vector<double> values;
    std::optional<std::string> text;
  } cases[] = {
      {{10, 10, 4}, "last 4.0 vs 10.0"},
      {{10, 10, 6}, std::nullopt},
      {{10, 10, 5}, std::nullopt},  // half is not below half
      {{10, 1}, std::nullopt},
      {{100, 1, 1, 1, 1, 1, 0.4}, "last 0.4 vs 1.0"},  // only the 5 before the last count
      {{300, 300, 100}, "last 100 vs 300"},
  };
  for (const auto& c : cases) EXPECT_EQ(tuner::dropTest(c.values, "last"), c.text);
}

TEST(TunerEvidence, CountsQuickTestsAndFloors) {
  std::vector<DiagnosticsEntry> rows = {
      Rec(50).down(20).stats(600, 0, 10),          // quick, over TCP
      Rec(40).down(30).udpActive().overUdp(true),  // quick, over UDP
      Rec(30).down(25).speedSource("experiment"),  // quick of another source
      Rec(20).stats(600, 0, 40),                   // floor
      Rec(10).stats(600, 0, 40).udpActive(),       // not a floor: UDP was active
  };
  // Rows holds pointers into the vector, so the vector must be complete before they are taken and
  // must outlive the evidence.
  TunerEvidence::Rows pointers;
  for (const auto& r : rows) pointers.push_back(&r);
  TunerEvidence evidence(pointers, std::nullopt);
  EXPECT_EQ(evidence.quick().size(), 2u);
  EXPECT_EQ(evidence.anyQuick().size(), 3u);
  EXPECT_EQ(evidence.tcpQuick().size(), 1u);
  EXPECT_EQ(evidence.floors().size(), 1u);
  EXPECT_EQ(evidence.count(), 2u);
  // The floor in rows[3] is the newest row that counts; rows[4] is newer but had UDP active.
  EXPECT_EQ(evidence.last(), rows[3].time);
  // Only the three rows with session statistics give a stability, including the one with UDP
  // active.
  EXPECT_EQ(evidence.stabilities().size(), 3u);

  TunerEvidence experiment(pointers, "experiment");
  EXPECT_EQ(experiment.quick().size(), 1u);
  EXPECT_EQ(experiment.tcpQuick().size(), 1u);

  // Without rows the time falls back to the default value, while the estimate and the message are
  // absent.
  TunerEvidence none({}, std::nullopt);
  EXPECT_EQ(none.last(), MillisTime{});
  EXPECT_EQ(none.estimate(), std::nullopt);
  EXPECT_EQ(none.degraded(), std::nullopt);
}

TEST(TunerEvidence, EstimateTakesTheBestOfTcpTestsAndLaterFloors) {
  // Two TCP quick tests (30 and 50, mean 40) and, later, a floor worth 60 at
  // 80 % CPU (48); the mean stability scales the best value.
  std::vector<DiagnosticsEntry> rows = {
      Rec(60).stats(600, 0, 500),  // a floor older than the quick tests: ignored
      Rec(50).down(30),
      Rec(40).down(50).stats(600, 0, 0),  // capacity 0 does not lift it
      Rec(30).stats(600, 0, 60).cpu(80),
      Rec(20).stats(3600, 2, 10).udpActive(),  // UDP was active: no value, but its stability counts
  };
  TunerEvidence::Rows pointers;
  for (const auto& r : rows) pointers.push_back(&r);
  TunerEvidence evidence(pointers, std::nullopt);
  // Stabilities: 1, 1, 1, 0.5 -> last five mean 0.875.
  EXPECT_DOUBLE_EQ(*evidence.estimate(), 48 * 0.875);

  // Without TCP quick tests, the newest five floors count.
  std::vector<DiagnosticsEntry> floorsOnly = {Rec(5).stats(600, 0, 20), Rec(4).stats(600, 0, 10)};
  TunerEvidence::Rows fp;
  for (const auto& r : floorsOnly) fp.push_back(&r);
  // The best floor counts, 20, not the mean of 15; both sessions are fully stable, so nothing
  // scales it down.
  EXPECT_DOUBLE_EQ(*TunerEvidence(fp, std::nullopt).estimate(), 20);
}

TEST(TunerEvidence, DegradedWhenTheNewestScoreOrStabilityFalls) {
  std::vector<DiagnosticsEntry> falling = {Rec(30).down(40), Rec(20).down(40), Rec(10).down(10)};
  TunerEvidence::Rows a;
  for (const auto& r : falling) a.push_back(&r);
  EXPECT_EQ(TunerEvidence(a, std::nullopt).degraded(), "last 10.0 vs 40.0");

  // The speeds are all 10, so the score finds no drop and the stability decides: 12 stalls in an
  // hour give 1 / 7, printed as 0.1, against 1.0 before.
  std::vector<DiagnosticsEntry> unstable = {Rec(30).stats(3600, 0, 10), Rec(20).stats(3600, 0, 10),
                                            Rec(10).stats(3600, 12, 10)};
  TunerEvidence::Rows b;
  for (const auto& r : unstable) b.push_back(&r);
  EXPECT_EQ(TunerEvidence(b, std::nullopt).degraded(), "stability 0.1 vs 1.0");

  // 30 is lower than 40 but not below half of it, so this is no drop.
  std::vector<DiagnosticsEntry> steady = {Rec(30).down(40), Rec(20).down(40), Rec(10).down(30)};
  TunerEvidence::Rows c;
  for (const auto& r : steady) c.push_back(&r);
  EXPECT_EQ(TunerEvidence(c, std::nullopt).degraded(), std::nullopt);
}

}  // namespace
}  // namespace qb
