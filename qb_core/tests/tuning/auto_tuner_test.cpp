/*
 * Feeds hand-built session histories to AutoTuner and checks the tuning it picks together with the
 * sentence it gives as its reason. A test fills a Call with what matters to it, decide passes that
 * on with a fixed time, and the expected texts are compared word for word, so a change of wording
 * in the tuner shows up here. The last record of a history is the newest, and its shape is the
 * incumbent that a better shape has to beat. Chance is injected as a function, which lets a test
 * force exploration, rule it out or record the draws.
 */
#include "qb_core/tuning/auto_tuner.hpp"

#include <gtest/gtest.h>

#include "qb_core/testing/session_records.hpp"
#include "qb_core/tuning/overhead_model.hpp"

namespace qb {
namespace {

using testing::kAllKnobs;
using testing::kTestNetwork;
using testing::kTestNow;
using testing::Rec;

// The tail shared by the reasons of decisions that leave UDP acceleration and QoS off; notes about
// UDP, half duplex or the probe are placed around it.
const std::string kRef = "UDP accel and QoS off (Automatic reference profile)";

// Draws that are never 0: the tuner never explores by chance.
std::uint32_t neverZero(std::uint32_t bound) { return bound > 1 ? 1 : 0; }
// Wins each "1 in n" draw and then picks the first candidate, so a tuner built with it explores
// whenever its rules allow that.
std::uint32_t alwaysZero(std::uint32_t) { return 0; }

// The inputs of one decision, with defaults for a direct lane and an engine that takes every knob.
// Tests use designated initializers, which must follow the order of these members.
struct Call {
  History history{};
  std::string lane = "direct";
  std::optional<double> planLimit{};
  std::optional<ConnectionProbeResult> probe{};
  Capabilities caps = kAllKnobs;
  AutoTuner::Options options{};
  NetworkFingerprint network = kTestNetwork;
  bool helperEngine = true;
};

// The fixed kTestNow keeps record ages exact, so rules that depend on hours or days give the same
// result on each run.
TuningDecision decide(const AutoTuner& tuner, const Call& c) {
  return tuner.decide(c.network, c.history, c.helperEngine, c.lane, kTestNow, c.planLimit, c.probe,
                      std::optional<std::string>("buc-1"), c.caps, c.options);
}
// The default tuner neither explores by chance nor starts with UDP. An explore result from this
// overload therefore comes from a rule that needs no lucky draw.
TuningDecision decide(const Call& c) { return decide(AutoTuner(neverZero, false), c); }

// Records of `connections` (half duplex) whose speed gives the shape the
// wanted estimate per connection cost.
Rec withEff(double minutesAgo, int connections, double eff, Transport transport = Transport::wifi) {
  // The tuner ranks by speed divided by this cost, so the tests can state the ranking value
  // directly. On Wi-Fi, 8 connections cost about 1.33, which turns an eff of 28.5 into a speed of
  // 37.9.
  return std::move(
      Rec(minutesAgo).conns(connections).down(eff * OverheadModel::connectionCost(connections, transport)));
}

TEST(AutoTunerDecide, NoTuningKeys) {
  AutoTuner tuner(neverZero, /*udpStartsOn=*/true);
  // "tlsSni" is no tuning key, so neither the usable record nor the tuner's UDP start has an
  // effect: the UDP field of the key stays 0.
  TuningDecision d = decide(tuner, {.history = {Rec(10).down(40)}, .caps = {"tlsSni"}});
  EXPECT_EQ(d.reason, TuningReason::unsupported);
  // The key starts with the connections, the half duplex flag, the UDP flag and the interval in
  // seconds; the sixth field is compression and the seventh the MTU.
  EXPECT_EQ(d.profile.key(), "8/1/0/1/0/0/1400/0");
  EXPECT_EQ(d.why, "engine takes no tuning keys: engine defaults; " + kRef);
}

TEST(AutoTunerDecide, NewNetworkAndTheUdpNotes) {
  AutoTuner udpTuner(neverZero, /*udpStartsOn=*/true);
  TuningDecision d = decide(udpTuner, {});
  EXPECT_EQ(d.reason, TuningReason::noHistory);
  EXPECT_FALSE(d.unmeasured);
  EXPECT_EQ(d.profile.key(), "8/1/1/1/0/0/1400/0");  // QoS off, UDP on by the verdict
  EXPECT_EQ(
      d.why,
      "new network: defaults, measuring; UDP accel on, QoS off (Automatic starts with UDP acceleration)");

  // No verdict off the direct lane; the WSS rule keeps half duplex.
  TuningDecision cdn = decide(udpTuner, {.lane = "cdn"});
  EXPECT_EQ(cdn.profile.key(), "8/1/0/1/0/0/1400/0");
  EXPECT_EQ(cdn.why, "new network: defaults, measuring; " + kRef + "; half kept on: WSS lanes");
  EXPECT_EQ(decide(udpTuner, {.lane = "cdn", .helperEngine = false}).why,
            "new network: defaults, measuring; " + kRef);

  // A verdict against UDP adds its note; a tuner that does not start with
  // UDP never asks.
  History worse;
  // Five UDP sessions against four over TCP, alike but for the second statistics value. That 1
  // instead of 0 takes the UDP stability down to 0.80, 20% below TCP, which outweighs a tuner set
  // to start with UDP.
  for (int i = 0; i < 5; ++i) worse.push_back(Rec(300 - i).stats(7200, 1).udpActive());
  for (int i = 0; i < 4; ++i) worse.push_back(Rec(200 - i).stats(7200, 0).udpOff().udpDemoted());
  TuningDecision w = decide(udpTuner, {.history = worse});
  EXPECT_FALSE(w.profile.udpAcceleration);
  EXPECT_TRUE(
      w.why.ends_with("; " + kRef + "; UDP off: UDP sessions scored stability 0.80 vs TCP 1.00 (-20%)"))
      << w.why;
  EXPECT_TRUE(decide({}).why.ends_with("; " + kRef));
}

TEST(AutoTunerDecide, HalfDuplexWithTwoOrThreeConnectionsFormsNoGroup) {
  // The history is not empty, so the reason is defaults and not noHistory, yet neither record
  // counts as a measurement because half duplex needs at least 4 connections.
  TuningDecision d = decide({.history = {Rec(20).conns(2).down(30), Rec(10).conns(3).down(30)}});
  EXPECT_EQ(d.reason, TuningReason::defaults);
  EXPECT_EQ(d.why, "nothing measured yet: defaults, measuring; " + kRef);
}

TEST(AutoTunerDecide, UnhealthyShapesAreNotUsable) {
  // Two good 4× records come first, so the newest one decides: if it spoils the shape, nothing
  // usable is left and the defaults come back, otherwise 4× stays best.
  auto withNewest = [](Rec newest) {
    return History{Rec::hoursAgo(30).conns(4).down(40), Rec::hoursAgo(29).conns(4).down(40), newest};
  };
  // The route failure rows differ in age alone, which puts the end of its effect between 2 and 25
  // hours. A failure with the server_unreachable error, with statistics or of class none does not
  // count against the shape, while one without a class does.
  struct Case {
    const char* name;
    Rec newest;
    TuningReason reason;
  } cases[] = {
      {"route failure 2 h ago", std::move(Rec::hoursAgo(2).conns(4).failed(ErrorClass::route)),
       TuningReason::defaults},
      {"route failure 25 h ago", std::move(Rec::hoursAgo(25).conns(4).failed(ErrorClass::route)),
       TuningReason::best},
      {"port failure 2 h ago",
       std::move(Rec::hoursAgo(2).conns(4).failed(ErrorClass::route).errors({"server_unreachable"})),
       TuningReason::best},
      {"failure with statistics", std::move(Rec::hoursAgo(2).conns(4).failed().stats(600, 0)),
       TuningReason::best},
      {"failure of class none", std::move(Rec::hoursAgo(2).conns(4).failed(ErrorClass::none)),
       TuningReason::best},
      {"failure without a class", std::move(Rec::hoursAgo(2).conns(4).failed(std::nullopt)),
       TuningReason::defaults},
      {"three reconnects", std::move(Rec::hoursAgo(2).conns(4).reconnects(3)), TuningReason::defaults},
  };
  for (const auto& c : cases) {
    // Exploration is off because 8× was never measured here, and the tuner would otherwise retry
    // those defaults in place of the best shape.
    TuningDecision d = decide({.history = withNewest(c.newest), .options = {.explore = false}});
    EXPECT_EQ(d.reason, c.reason) << c.name << ": " << d.why;
    if (c.reason == TuningReason::best) {
      EXPECT_EQ(d.profile.maxConnections, 4) << c.name;
    }
  }
}

TEST(AutoTunerDecide, FallbackWalkAwayFromRecentFailures) {
  // The failed record has the default shape, 8× half, so the walk takes the next step down: 4×
  // half with the interval raised from 1 to 3 seconds.
  TuningDecision d = decide({.history = {Rec::hoursAgo(1).failed()}});
  EXPECT_EQ(d.reason, TuningReason::fallback);
  EXPECT_EQ(d.profile.key(), "4/1/0/3/0/0/1400/0");
  EXPECT_EQ(d.why, "recent failures: safer 4\u00d7 half; " + kRef);

  History everything{Rec(240).failed(), Rec(180).conns(4).failed(), Rec(120).conns(2, false).failed(),
                     Rec(60).conns(1, false).failed()};
  // Each step has failed by now, from 8× half over 4× half and plain 2× to plain 1×. The walk
  // still ends on a profile, its last step, with an interval of 10 seconds.
  TuningDecision last = decide({.history = everything});
  EXPECT_EQ(last.reason, TuningReason::fallback);
  EXPECT_EQ(last.profile.key(), "1/0/0/10/0/0/1400/0");
  EXPECT_EQ(last.why, "recent failures: safer 1\u00d7; " + kRef);
}

TEST(AutoTunerDecide, SwitchMargin) {
  // Best 4× half at eff 30 against the incumbent 8× half at 28.5: +5 % is
  // below the 8 % margin.
  History history{withEff(100, 4, 30), withEff(90, 4, 30), withEff(80, 8, 28.5), withEff(70, 8, 28.5)};
  // The 8× records are the newest, which makes 8× half the incumbent. 30 / 28.5 is 1.053, the +5%
  // of the text.
  TuningDecision d = decide({.history = history, .options = {.explore = false}});
  EXPECT_EQ(d.reason, TuningReason::best);
  EXPECT_EQ(d.profile.maxConnections, 8);
  // The printed score is the speed, 28.5 times the cost of 8 connections, while the percentage
  // compares the values per cost. A reader who compares speeds alone will not arrive at it.
  EXPECT_EQ(d.why, "kept 8\u00d7 half score 37.9 (4\u00d7 half +5% < 8% switch margin); " + kRef);

  // +10 % switches off cellular and is kept on cellular.
  History tenPercent{withEff(100, 4, 33), withEff(90, 4, 33), withEff(80, 8, 30), withEff(70, 8, 30)};
  TuningDecision wifi = decide({.history = tenPercent, .options = {.explore = false}});
  EXPECT_EQ(wifi.profile.maxConnections, 4);
  EXPECT_TRUE(wifi.why.starts_with("best 4\u00d7 half score ")) << wifi.why;

  const NetworkFingerprint cellular{Transport::cellular, "203.0.113.0/24", false};
  History onCellular{withEff(100, 4, 33, Transport::cellular), withEff(90, 4, 33, Transport::cellular),
                     withEff(80, 8, 30, Transport::cellular), withEff(70, 8, 30, Transport::cellular)};
  // The records and the call have to name the same network, so the cellular fingerprint is set on
  // both.
  for (auto& e : onCellular) e.fingerprint = cellular;
  TuningDecision cell = decide({.history = onCellular, .options = {.explore = false}, .network = cellular});
  EXPECT_EQ(cell.profile.maxConnections, 8);
  // The same 30 per cost reads 45.6 here, not 39.9 as on Wi-Fi, because extra connections cost
  // more on cellular. The margin is wider as well, so +10% no longer switches.
  EXPECT_EQ(cell.why, "kept 8\u00d7 half score 45.6 (4\u00d7 half +10% < 15% switch margin); " + kRef);
}

TEST(AutoTunerDecide, CountedMeasurementsBeforeTheMargin) {
  // 4× ranks above 8× although it is slower: a doubling costs 10%, so 32 Mb/s on 8× is worth about
  // 29.1 on 4×, and 30 is 3% more than that.
  History best3{Rec(100).conns(4).down(30), Rec(95).conns(4).down(30), Rec(90).conns(4).down(30)};
  struct Case {
    const char* name;
    History history;
    int connections;
    std::string why;
  } cases[] = {
      {"incumbent with 1 against 3: replaced", best3, 4,
       "best 4\u00d7 half score 30.0 (8\u00d7 half +7% < 10%/doubling)"},
      {"incumbent with 2 against 3: margin", best3, 8,
       "kept 8\u00d7 half score 32.0 (4\u00d7 half +3% < 8% switch margin)"},
      {"1 against 1: margin",
       {Rec(100).conns(4).down(30)},
       8,
       "kept 8\u00d7 half score 32.0 (4\u00d7 half +3% < 8% switch margin)"},
  };
  // Appended last, the 8× record becomes the newest and so the incumbent. A single measurement
  // against three does not earn it the switch margin; two do, and so does one against one.
  cases[0].history.push_back(Rec(10).down(32));
  cases[1].history.push_back(Rec(20).down(32));
  cases[1].history.push_back(Rec(10).down(32));
  cases[2].history.push_back(Rec(10).down(32));
  for (const auto& c : cases) {
    TuningDecision d = decide({.history = c.history, .options = {.explore = false}});
    EXPECT_EQ(d.profile.maxConnections, c.connections) << c.name;
    EXPECT_EQ(d.why, c.why + "; " + kRef) << c.name;
  }
}

TEST(AutoTunerDecide, ScoresOfZeroNeverReachATextOrFail) {
  // The incumbent scored 0: the ratio is infinite and the best is taken.
  TuningDecision d = decide(
      {.history = {Rec(40).conns(4).down(30), Rec(35).conns(4).down(30), Rec(20).down(0), Rec(10).down(0)},
       .options = {.explore = false}});
  // The -100% sets the other shape's 0 against the best score of 30. The opposite ratio, 30 / 0,
  // is infinite and must not get into the text.
  EXPECT_EQ(d.profile.maxConnections, 4);
  EXPECT_EQ(d.why, "best 4\u00d7 half score 30.0 (8\u00d7 half -100%); " + kRef);

  // Both scored 0: the ratio of the estimates is not a number; no percent.
  TuningDecision zero = decide(
      {.history = {Rec(40).conns(4).down(0), Rec(35).conns(4).down(0), Rec(20).down(0), Rec(10).down(0)},
       .options = {.explore = false}});
  // 0 / 0 gives NaN, for which each ordered comparison is false, so the margin cannot hold the
  // incumbent and the comparison is left out of the text.
  EXPECT_EQ(zero.why, "best 4\u00d7 half score 0.0; " + kRef);
}

TEST(AutoTunerDecide, KeepReasons) {
  // The last quick test ran over UDP.
  TuningDecision udp = decide({.history = {Rec(30).down(50).udpActive().overUdp(true)}});
  EXPECT_EQ(udp.reason, TuningReason::best);
  EXPECT_TRUE(udp.unmeasured);
  EXPECT_FALSE(udp.degraded);
  EXPECT_EQ(udp.why,
            "kept 8\u00d7 half (UDP carried its last quick test); UDP is off: measuring over TCP; " + kRef);

  // At the plan limit: kept, measured, and never explored.
  AutoTuner exploring(alwaysZero, false);
  // 95 of 100 Mb/s counts as at the limit and the 89 used below does not, so the boundary lies
  // between the two. The tuner wins its draws, which shows that the limit itself prevents
  // exploring.
  History atLimit{Rec(30).down(95), Rec(20).down(95)};
  TuningDecision limit = decide(exploring, {.history = atLimit, .planLimit = 100});
  EXPECT_EQ(limit.reason, TuningReason::best);
  EXPECT_FALSE(limit.unmeasured);
  EXPECT_EQ(limit.why, "kept 8\u00d7 half (at the plan limit 100 Mb/s); " + kRef);

  History below{Rec(30).down(89), Rec(20).down(89)};
  TuningDecision free = decide(exploring, {.history = below, .planLimit = 100});
  EXPECT_EQ(free.reason, TuningReason::explore);
  EXPECT_TRUE(free.why.starts_with("exploring ")) << free.why;
  // The best shape and its score stay in the text although another shape is tried.
  EXPECT_TRUE(free.why.find("; best 8\u00d7 half score 89.0;") != std::string::npos) << free.why;

  // Neither without exploration nor when the device saves power.
  EXPECT_EQ(decide(exploring, {.history = below, .planLimit = 100, .options = {.explore = false}}).reason,
            TuningReason::best);
  EXPECT_EQ(
      decide(exploring, {.history = below, .planLimit = 100, .options = {.powerConstrained = true}}).reason,
      TuningReason::best);
}

TEST(AutoTunerDecide, ResultUnderAProbeCap) {
  // 3 of 8 connects came up: cap 3 and interval 3 s.
  ConnectionProbeResult probe(
      8, {std::chrono::milliseconds(10), std::chrono::milliseconds(11), std::chrono::milliseconds(12)});
  // The cap cuts 8 connections to 3, and half duplex needs 4, so it goes off too. The notes appear
  // in that order, with the reference profile last.
  TuningDecision d = decide({.probe = probe});
  EXPECT_TRUE(d.capped);
  EXPECT_EQ(d.profile.key(), "3/0/0/3/0/0/1400/0");
  EXPECT_EQ(d.why,
            "new network: defaults, measuring; capped by the probe to 3\u00d7; "
            "half off: fewer than 4 connections allowed; " +
                kRef);
  EXPECT_EQ(d.toString(), "TuningDecision(noHistory, 3\u00d7, 3 s, MTU 1400, capped: " + d.why + ")");
}

TEST(AutoTunerDecide, HalfDuplexNeedsFourConnections) {
  const TuningProfile twoHalf{.maxConnections = 2, .halfConnection = true};
  History history{Rec(30).down(40), Rec(20).down(40)};
  // A sent profile takes the place of the tuner's choice, so 8× half is named in the text but not
  // used. Two connections cannot carry half duplex, hence the raise to 4, a shape that this
  // history has no test for.
  TuningDecision raised = decide({.history = history, .options = {.explore = false, .sent = twoHalf}});
  EXPECT_EQ(raised.profile.key(), "4/1/0/1/0/0/1400/0");
  EXPECT_FALSE(raised.capped);
  EXPECT_TRUE(raised.unmeasured);
  EXPECT_EQ(raised.why,
            "sent 2\u00d7 half (tuner: best 8\u00d7 half score 40.0); no quick test yet: measuring; "
            "half needs 4 connections: raised from 2\u00d7; " +
                kRef);

  // One hour is older than the other two records, so it goes to the front and 8× half stays the
  // newest. With 4× half ruled out there is nothing to raise to, so half duplex is dropped and the
  // 2 connections stay.
  history.insert(history.begin(), Rec::hoursAgo(1).conns(4).failed());  // 4× half is unhealthy
  TuningDecision off = decide({.history = history, .options = {.explore = false, .sent = twoHalf}});
  EXPECT_EQ(off.profile.key(), "2/0/0/1/0/0/1400/0");
  EXPECT_EQ(off.why,
            "sent 2\u00d7 half (tuner: best 8\u00d7 half score 40.0); no quick test yet: measuring; "
            "half off: fewer than 4 connections allowed; " +
                kRef);
}

TEST(AutoTunerDecide, SentShapeMeasuredWhenNothingRanks) {
  // Half duplex is on by default in a profile, as the 1 in the second field of the key below
  // shows.
  const TuningProfile fourHalf{.maxConnections = 4};
  // Only a UDP-carried test: usable but without an estimate.
  TuningDecision d = decide({.history = {Rec(20).conns(4).down(40).udpActive().overUdp(true).manual()},
                             .options = {.sent = fourHalf}});
  // The record is usable, so the reason is best and not defaults, although a test over UDP gives
  // no estimate to rank by.
  EXPECT_EQ(d.reason, TuningReason::best);
  EXPECT_EQ(d.profile.key(), "4/1/0/1/0/0/1400/0");
  EXPECT_EQ(d.why, "sent 4\u00d7 half (measured; nothing ranks); " + kRef);
}

TEST(AutoTunerDecide, BackToEightWhenNoTcpTestSupportsFewer) {
  History history{Rec(40).conns(4).down(40).udpActive().overUdp(true).manual(),
                  Rec(30).conns(4).down(40).udpActive().overUdp(true).manual(),
                  Rec(20).conns(4).stats(600, 0, 30).manual(), Rec(10).conns(4).stats(600, 0, 30).manual()};
  // No shape is sent here, unlike in the test before, so the tuner may leave 4×. Its draw would
  // win, so a best result shows that this path ends before exploration.
  TuningDecision d = decide(AutoTuner(alwaysZero, false), {.history = history});
  EXPECT_EQ(d.reason, TuningReason::best);  // never explored after this
  EXPECT_EQ(d.profile.key(), "8/1/0/1/0/0/1400/0");
  EXPECT_TRUE(d.unmeasured);
  EXPECT_EQ(d.estimate, std::nullopt);
  EXPECT_EQ(d.why,
            "back to 8\u00d7 half (no quick test over TCP supports 4\u00d7); no quick test yet: measuring; " +
                kRef);
}

TEST(AutoTunerDecide, DegradedShapeIsExploredOneTimeInTwo) {
  // The score of 30.0 is the mean of 40, 40 and 10, and the newest value is far below the earlier
  // 40.0, which marks the shape as degraded.
  History history{Rec(30).down(40), Rec(20).down(40), Rec(10).down(10)};
  std::vector<std::uint32_t> bounds;
  // Builds a random source that notes the bound of each draw and gives a fixed answer. The answer
  // is captured by value because this parameter is gone once the function is returned; bounds is
  // shared by reference.
  auto recording = [&](std::uint32_t answer) {
    return [&bounds, answer](std::uint32_t bound) {
      bounds.push_back(bound);
      return answer;
    };
  };
  TuningDecision kept = decide(AutoTuner(recording(1), false), {.history = history});
  EXPECT_EQ(kept.reason, TuningReason::best);
  EXPECT_TRUE(kept.degraded);
  EXPECT_EQ(kept.why, "best 8\u00d7 half score 30.0; degraded: last 10.0 vs 40.0, re-measuring; " + kRef);
  // A single draw with bound 2: losing it ends exploration before a candidate is drawn.
  EXPECT_EQ(bounds, (std::vector<std::uint32_t>{2}));

  bounds.clear();
  TuningDecision explored = decide(AutoTuner(recording(0), false), {.history = history});
  EXPECT_EQ(explored.reason, TuningReason::explore);
  EXPECT_TRUE(explored.degraded);
  EXPECT_FALSE(explored.unmeasured);
  // The estimate belongs to the best shape, 8× half, and not to the 16× that is being tried.
  EXPECT_EQ(explored.estimate, 30);
  EXPECT_EQ(explored.profile.key(), "16/1/0/1/0/0/1400/0");
  EXPECT_EQ(explored.why,
            "exploring 16\u00d7 half (1 in 2); best 8\u00d7 half score 30.0; degraded: last 10.0 vs "
            "40.0, re-measuring; " +
                kRef);
  EXPECT_EQ(bounds, (std::vector<std::uint32_t>{2, 3}));  // then one of 16×, 4× and 8× without half
}

TEST(AutoTunerDecide, RetriesTheDefaults) {
  History fewer{Rec(20).conns(4).down(40), Rec(10).conns(4).down(40)};
  TuningDecision never = decide({.history = fewer});
  // The draws never win here, so this retry does not depend on chance: the defaults were never
  // measured and are due.
  EXPECT_EQ(never.reason, TuningReason::explore);
  EXPECT_EQ(never.profile.key(), "8/1/0/1/0/0/1400/0");
  EXPECT_EQ(never.why,
            "retrying defaults 8\u00d7 half (never measured); best 4\u00d7 half score 40.0; " + kRef);

  History old = fewer;
  // Put in front as the oldest record, so 4× stays the incumbent. Four days is past the 3 day
  // limit, so 8× is tried again although its one result was 75% lower.
  old.insert(old.begin(), Rec::daysAgo(4).down(10));
  EXPECT_EQ(decide({.history = old}).why,
            "retrying defaults 8\u00d7 half (measured > 3 d ago); best 4\u00d7 half score 40.0 (8\u00d7 half "
            "-75%); " +
                kRef);

  History recent = fewer;
  recent.insert(recent.begin(), Rec::daysAgo(2).down(10));
  // Two days is inside the limit, so the poor result for 8× still stands and 4× is kept.
  EXPECT_EQ(decide({.history = recent}).reason, TuningReason::best);
}

TEST(AutoTunerDecide, CompressionTrialWhateverTheDraw) {
  // 10 Mb/s is below the limit of 20, so the trial starts although this tuner loses its draws. The
  // shape stays as it is and only the compression field changes, so the estimate of 10 still
  // applies.
  TuningDecision d = decide({.history = {Rec(30).down(10).cpu(20), Rec(20).down(10).cpu(20)}});
  EXPECT_EQ(d.reason, TuningReason::explore);
  EXPECT_EQ(d.profile.key(), "8/1/0/1/0/1/1400/0");
  EXPECT_FALSE(d.unmeasured);
  EXPECT_EQ(d.estimate, 10);
  EXPECT_EQ(d.why, "compression trial (download < 20 Mb/s); best 8\u00d7 half score 10.0; " + kRef);

  // The trial also follows a kept shape, and the text then carries the reason for keeping it and
  // the UDP note.
  TuningDecision kept = decide({.history = {Rec(30).down(10).cpu(20).udpActive().overUdp(true)}});
  EXPECT_EQ(kept.reason, TuningReason::explore);
  EXPECT_EQ(kept.why,
            "compression trial (download < 20 Mb/s); kept 8\u00d7 half (UDP carried its last quick "
            "test); UDP is off: measuring over TCP; " +
                kRef);

  // An engine that does not list the compression key gets no trial, though the history is the
  // same.
  Capabilities noCompression = kAllKnobs;
  noCompression.erase("compression");
  EXPECT_EQ(
      decide({.history = {Rec(30).down(10).cpu(20), Rec(20).down(10).cpu(20)}, .caps = noCompression}).reason,
      TuningReason::best);
}

TEST(AutoTunerDecide, ExplorationSkipsWorseNeighboursMeasuredLately) {
  History history{Rec(100).conns(16).down(50), Rec(90).conns(4).down(40), Rec(80).conns(8, false).down(60),
                  Rec(70).down(100), Rec(60).down(100)};
  AutoTuner tuner(alwaysZero, false);
  // The neighbours of 8× half are 16× half, 4× half and 8× without half. They reached 50, 40 and
  // 60 against 100 within the last two hours, so none is left to explore even though the draw
  // wins.
  TuningDecision d = decide(tuner, {.history = history});
  EXPECT_EQ(d.reason, TuningReason::best);
  EXPECT_EQ(d.why, "best 8\u00d7 half score 100 (8\u00d7 -40%); " + kRef);

  // The replaced record is not the last one, so 8× half remains the incumbent. 4× is now the one
  // neighbour open to another try, which is why the pick is certain.
  history[1] = Rec::daysAgo(4).conns(4).down(40);  // measured long enough ago to try again
  TuningDecision again = decide(tuner, {.history = history});
  EXPECT_EQ(again.reason, TuningReason::explore);
  EXPECT_EQ(again.profile.key(), "4/1/0/1/0/0/1400/0");
  EXPECT_EQ(again.why,
            "exploring 4\u00d7 half (1 in 5); best 8\u00d7 half score 100 (8\u00d7 -40%); " + kRef);
}

TEST(AutoTunerDecide, SeededDrawsRepeat) {
  RandomBelow a = seededRandom(42), b = seededRandom(42);
  for (int i = 0; i < 50; ++i) {
    std::uint32_t x = a(5);
    EXPECT_EQ(x, b(5));
    EXPECT_LT(x, 5u);
  }
  // With a bound of 1 there is just one value to return.
  EXPECT_EQ(a(1), 0u);
  // The same history and seed explore the same way.
  History history{Rec(30).down(89), Rec(20).down(89)};
  // Drawing advances a generator, so both sides build a new tuner from the seed instead of sharing
  // one. The whole decisions are compared, whether or not a seed leads to exploring.
  for (std::uint64_t seed : {1u, 2u, 3u, 4u})
    EXPECT_EQ(decide(AutoTuner(seededRandom(seed), false), {.history = history}),
              decide(AutoTuner(seededRandom(seed), false), {.history = history}));
}

}  // namespace
}  // namespace qb
