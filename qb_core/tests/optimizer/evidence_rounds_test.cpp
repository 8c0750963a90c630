#include "qb_core/optimizer/evidence_rounds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "qb_core/testing/evidence_fixtures.hpp"

namespace qb {
namespace {

namespace fx = evidence_fixtures;

// A row that ranks on the TCP primary lane of fx::context(): session `session`
// at `atMs`, its steady rates `down` and `up` in bit/s (8 s of steady time, so
// the steady bytes equal the rate), loaded latency p95 `p95` ms.
QualifiedObservation roundsRow(std::int64_t seq, std::int64_t session, std::int64_t atMs, double down = 40e6,
                               double up = 10e6, double p95 = 50.0) {
  AutoObservation o = fx::observation(seq, session, "e1", atMs);
  o.effective->qosSent = false;
  o.requested->qos = false;
  QualifiedObservation row = fx::measuredRow(o);
  for (auto* w : {&*row.download, &*row.upload}) {
    const double rate = w->direction == WitnessDirection::download ? down : up;
    w->steadyMs = 8'000;
    w->steadyBytes = static_cast<std::int64_t>(rate);
    w->bytes = *w->steadyBytes + 1;
    w->method = "chunked-v1";
    w->rttP95Ms = p95;
  }
  return row;
}

AutoOptimizationInput roundsInput() {
  AutoOptimizationInput in;
  in.context = fx::context();
  in.cap = in.context.cap;
  in.lane = AutoLane::tcpPrimary;
  return in;
}

// The same row as UDP-accelerated, optionally having waited for the UDP path.
QualifiedObservation accelRow(QualifiedObservation row, bool waited) {
  row.observation.effective->dataPath = EffectiveDataPath::udpAccel;
  row.observation.effective->udpActive = true;
  row.observation.effective->udpAccelRequested = true;
  row.observation.requested->udpAccel = true;
  row.download->udpPathWaited = waited;
  row.upload->udpPathWaited = waited;
  return row;
}

TEST(EvidenceRounds, WhichRowsRank) {
  const AutoOptimizationInput in = roundsInput();
  const QualifiedObservation base = roundsRow(1, 1, fx::kT);
  ASSERT_TRUE(optimizer_detail::ranks(base, in));
  struct Case {
    const char* what;
    std::function<void(QualifiedObservation&)> change;
    bool ranks;
  };
  const Case cases[] = {
      {"stable 59,999 ms", [](auto& r) { r.observation.stableMs = 59'999; }, false},
      {"stable 60,000 ms", [](auto& r) { r.observation.stableMs = 60'000; }, true},
      {"no stable time", [](auto& r) { r.observation.stableMs.reset(); }, false},
      {"one flow", [](auto& r) { r.download->flows = 1; }, false},
      {"upload flows are not looked at", [](auto& r) { r.upload->flows = 1; }, true},
      {"upload alone decides the flows", [](auto& r) { r.download.reset(); },
       false},  // and then there is no download rate either
      {"another method", [](auto& r) { r.download->method = "http"; }, false},
      {"no upload rate", [](auto& r) { r.upload->steadyBytes.reset(); }, false},
      {"QoS sent", [](auto& r) { r.observation.effective->qosSent = true; }, false},
      {"an error", [](auto& r) { r.observation.errorCode = "x"; }, false},
      {"a reconnect", [](auto& r) { r.observation.reconnects = 1; }, false},
      {"another lane", [](auto& r) { r.observation.lane = AutoLane::restrictedDns; }, false},
      {"another context", [](auto& r) { r.context.proxy = true; }, false},
      {"another cap revision", [](auto& r) { r.capRevisionAtConnect = "ffffffffffffffff"; }, false},
      {"no cap revision", [](auto& r) { r.capRevisionAtConnect.reset(); }, false},
      {"UDP active", [](auto& r) { r.observation.effective->udpActive = true; }, false},
      {"UDP asked for", [](auto& r) { r.observation.requested->udpAccel = true; }, false},
      {"no requested profile", [](auto& r) { r.observation.requested.reset(); }, true},
      {"another data path", [](auto& r) { r.observation.effective->dataPath = EffectiveDataPath::rudp; },
       false},
      {"passive",
       [](auto& r) {
         r.download.reset();
         r.upload.reset();
       },
       false},
  };
  for (const auto& c : cases) {
    QualifiedObservation row = base;
    c.change(row);
    EXPECT_EQ(optimizer_detail::ranks(row, in), c.ranks) << c.what;
  }

  // A restricted lane ranks rows of its own data path only.
  AutoOptimizationInput rudp = in;
  rudp.lane = AutoLane::restrictedRudp;
  QualifiedObservation rudpRow = base;
  rudpRow.observation.lane = AutoLane::restrictedRudp;
  EXPECT_FALSE(optimizer_detail::ranks(rudpRow, rudp));
  rudpRow.observation.effective->dataPath = EffectiveDataPath::rudp;
  EXPECT_TRUE(optimizer_detail::ranks(rudpRow, rudp));
  AutoOptimizationInput other = in;
  other.lane = AutoLane::tcpOtherPorts;
  QualifiedObservation otherRow = base;
  otherRow.observation.lane = AutoLane::tcpOtherPorts;
  EXPECT_FALSE(optimizer_detail::ranks(otherRow, other));

  // Accelerated rows rank only with accel, and by default only when waited.
  const QualifiedObservation waited = accelRow(base, true);
  const QualifiedObservation unwaited = accelRow(base, false);
  EXPECT_FALSE(optimizer_detail::ranks(waited, in));
  EXPECT_FALSE(optimizer_detail::ranks(base, in, true));
  EXPECT_TRUE(optimizer_detail::ranks(waited, in, true));
  EXPECT_FALSE(optimizer_detail::ranks(unwaited, in, true));
  EXPECT_TRUE(optimizer_detail::ranks(unwaited, in, true, false));
  EXPECT_FALSE(optimizer_detail::waited(fx::passiveRow()));
  QualifiedObservation half = waited;
  half.upload->udpPathWaited = false;
  EXPECT_FALSE(optimizer_detail::waited(half));
}

TEST(EvidenceRounds, NewestRowOfEachSession) {
  // Session 1: two rows at the same time (keys e1:3 and e1:12; "e1:3" sorts
  // after "e1:12"), session 2: an older and a newer row.
  const EvidenceRowList rows = {roundsRow(3, 1, fx::kT + 10), roundsRow(12, 1, fx::kT + 10),
                                roundsRow(5, 2, fx::kT + 50), roundsRow(4, 2, fx::kT + 5)};
  const EvidenceRowList kept = optimizer_detail::newestPerSession(rows);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].key(), "e1:3");
  EXPECT_EQ(kept[1].key(), "e1:5");
  // The order of the input does not matter.
  const EvidenceRowList reversed(rows.rbegin(), rows.rend());
  EXPECT_EQ(optimizer_detail::newestPerSession(reversed), kept);
}

// Side a: 8 connections; side b: 4 connections.
bool roundsOnA(const QualifiedObservation& r) { return optimizer_detail::pairOfRow(r).count == 8; }
bool roundsOnB(const QualifiedObservation& r) { return optimizer_detail::pairOfRow(r).count == 4; }

QualifiedObservation roundsSide(std::int64_t i, int count, std::int64_t mtu = 1400,
                                std::optional<std::string> build = std::nullopt) {
  QualifiedObservation r = roundsRow(i, i, fx::kT + i * 1000);
  r.observation.effective->grantedConnections = count;
  r.observation.effective->mtuApplied = mtu;
  r.context.engineBuild = std::move(build);
  return r;
}

TEST(EvidenceRounds, RoundsOfFiveASide) {
  const EvidenceRowTest a = roundsOnA;
  const EvidenceRowTest b = roundsOnB;
  EvidenceRowList rows;
  for (int i = 1; i <= 6; ++i) rows.push_back(roundsSide(i, 8));  // the sixth a-row is skipped
  for (int i = 7; i <= 10; ++i) rows.push_back(roundsSide(i, 4));
  rows.push_back(roundsSide(11, 2));  // neither side
  auto rounds = optimizer_detail::rounds(rows, a, &b, 0);
  ASSERT_EQ(rounds.size(), 1u);
  EXPECT_EQ(rounds[0].a.size(), 5u);
  EXPECT_EQ(rounds[0].b.size(), 4u);
  EXPECT_FALSE(rounds[0].complete(true));
  EXPECT_TRUE(rounds[0].complete(false));
  EXPECT_EQ(rounds[0].newestMs(), fx::kT + 10'000);
  EXPECT_EQ(rounds[0].mtu, 1400);

  rows.push_back(roundsSide(12, 4));
  rounds = optimizer_detail::rounds(rows, a, &b, 0);
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_TRUE(rounds[0].complete(true));
  EXPECT_TRUE(rounds[1].isEmpty());
  EXPECT_EQ(rounds[0].rows().front().key(), "e1:1");
  EXPECT_EQ(optimizer_detail::keys(rounds[0].rows()).size(), 10u);

  // Unpaired: each five side-a rows make a round.
  rounds = optimizer_detail::rounds(rows, a, nullptr, 0);
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(rounds[1].a.size(), 1u);

  // Rows before sinceMs are skipped.
  rounds = optimizer_detail::rounds(rows, a, &b, fx::kT + 2'000);
  EXPECT_EQ(rounds[0].a.size(), 5u);
  EXPECT_EQ(rounds[0].a.front().key(), "e1:2");
}

TEST(EvidenceRounds, AnEngineBuildOrMtuChangeDropsOnlyTheRoundInProgress) {
  const EvidenceRowTest a = roundsOnA;
  const EvidenceRowTest b = roundsOnB;
  EvidenceRowList complete;
  for (int i = 1; i <= 5; ++i) complete.push_back(roundsSide(i, 8));
  for (int i = 6; i <= 10; ++i) complete.push_back(roundsSide(i, 4));

  // MTU 1400, then a side-a row at 1380: the incomplete round starts over.
  EvidenceRowList rows = complete;
  rows.push_back(roundsSide(11, 8));
  rows.push_back(roundsSide(12, 4));
  rows.push_back(roundsSide(13, 8, 1380));
  auto rounds = optimizer_detail::rounds(rows, a, &b, 0);
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_TRUE(rounds[0].complete(true));  // never touched again
  ASSERT_EQ(rounds[1].a.size(), 1u);
  EXPECT_EQ(rounds[1].a[0].key(), "e1:13");
  EXPECT_TRUE(rounds[1].b.empty());
  EXPECT_EQ(rounds[1].mtu, 1380);

  // An engine build change drops the round in progress whatever the side.
  rows = complete;
  rows.push_back(roundsSide(11, 8));
  rows.push_back(roundsSide(12, 4, 1400, "b2"));
  rounds = optimizer_detail::rounds(rows, a, &b, 0);
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_TRUE(rounds[1].a.empty());
  ASSERT_EQ(rounds[1].b.size(), 1u);
  EXPECT_EQ(rounds[1].engineBuild, "b2");

  // With bAtOrBelowMtu, side-b rows join at or below side a's MTU and never
  // change the round's MTU; on an empty round they are skipped.
  rows = {roundsSide(1, 4, 1380), roundsSide(2, 8, 1400), roundsSide(3, 4, 1380), roundsSide(4, 4, 1420),
          roundsSide(5, 4, 1400)};
  rounds = optimizer_detail::rounds(rows, a, &b, 0, true);
  ASSERT_EQ(rounds.size(), 1u);
  EXPECT_EQ(rounds[0].a.size(), 1u);
  ASSERT_EQ(rounds[0].b.size(), 2u);
  EXPECT_EQ(rounds[0].b[0].key(), "e1:3");
  EXPECT_EQ(rounds[0].b[1].key(), "e1:5");
  EXPECT_EQ(rounds[0].mtu, 1400);
  // Without it, the side-b row at 1380 replaces the round.
  rounds = optimizer_detail::rounds(rows, a, &b, 0);
  ASSERT_EQ(rounds.size(), 1u);
  EXPECT_TRUE(rounds[0].a.empty());  // every MTU change started the round over
  ASSERT_EQ(rounds[0].b.size(), 1u);
  EXPECT_EQ(rounds[0].b.back().key(), "e1:5");
}

// Five rows of distinct sessions with these download rates (upload 10 Mbit/s)
// and latencies.
EvidenceRowList roundsSet(std::int64_t firstSeq, std::initializer_list<double> downs, double p95 = 50.0,
                          double up = 10e6) {
  EvidenceRowList out;
  std::int64_t i = firstSeq;
  for (double d : downs) {
    out.push_back(roundsRow(i, i, fx::kT + i, d, up, p95));
    ++i;
  }
  return out;
}

TEST(EvidenceRounds, NoWorseThroughput) {
  // The cap of the context limits the download at 50 Mbit/s: use rates well
  // below it so the cap rule stays out of the way.
  const EvidenceContext ctx = fx::context();
  const auto ref = roundsSet(1, {10e6, 10e6, 10e6});
  struct Case {
    double challenger, bound;
    bool ok;
  } cases[] = {{9.7e6, 0.03, true}, {9.69e6, 0.03, false}, {9.5e6, 0.05, true}, {9.49e6, 0.05, false}};
  for (const auto& c : cases)
    EXPECT_EQ(optimizer_detail::noWorse(roundsSet(20, {c.challenger}), ref, ctx, {.bound = c.bound}),
              (NoWorse{false, c.ok}))
        << c.challenger;
  // Upload counts the same way.
  EXPECT_EQ(optimizer_detail::noWorse(roundsSet(20, {10e6}, 50.0, 9.6e6), ref, ctx), (NoWorse{false, false}));

  // A reference that reaches the cap (two sessions at 90 % or more of 50 M)
  // may not give way to one under 90 % of it, even inside the bound.
  const auto atCap = roundsSet(1, {50e6, 50e6, 50e6});
  EXPECT_EQ(optimizer_detail::noWorse(roundsSet(20, {44.9e6}), atCap, ctx, {.bound = 0.2}),
            (NoWorse{false, false}));
  EXPECT_EQ(optimizer_detail::noWorse(roundsSet(20, {45e6}), atCap, ctx, {.bound = 0.2}),
            (NoWorse{false, true}));
  // Only one session at the cap: the rule does not apply.
  const auto oneAtCap = roundsSet(1, {50e6, 40e6, 40e6});
  EXPECT_EQ(optimizer_detail::noWorse(roundsSet(20, {44e6}), oneAtCap, ctx, {.bound = 0.2}),
            (NoWorse{false, true}));
}

TEST(EvidenceRounds, NoWorseLatencyAndLoss) {
  const EvidenceContext ctx = fx::context();
  struct Case {
    double reference, challenger;
    bool ok;
  } cases[] = {{200, 240, true}, {200, 240.5, false}, {400, 460, true}, {400, 460.5, false}, {10, 50, true}};
  for (const auto& c : cases)
    EXPECT_EQ(optimizer_detail::noWorse(roundsSet(20, {10e6}, c.challenger),
                                        roundsSet(1, {10e6}, c.reference), ctx),
              (NoWorse{false, c.ok}))
        << c.reference << " " << c.challenger;

  // No known loaded latency on a side: latency missing, not ok.
  auto quiet = roundsSet(20, {10e6});
  quiet[0].download->rttSamples = 0;
  quiet[0].upload->rttSamples = 0;
  EXPECT_EQ(optimizer_detail::noWorse(quiet, roundsSet(1, {10e6}), ctx), (NoWorse{true, false}));
  EXPECT_EQ(optimizer_detail::noWorse(roundsSet(1, {10e6}), quiet, ctx), (NoWorse{true, false}));
  // But a throughput failure comes first.
  EXPECT_EQ(optimizer_detail::noWorse(quiet, roundsSet(1, {20e6}), ctx), (NoWorse{false, false}));

  // Loss: the reference loses 0 of 40 samples; 1 of 40 (2.5 %) is too many,
  // and only when asked.
  auto lossy = roundsSet(20, {10e6});
  lossy[0].download->rttLost = 1;
  lossy[0].download->rttSamples = 19;
  EXPECT_EQ(optimizer_detail::noWorse(lossy, roundsSet(1, {10e6}), ctx), (NoWorse{false, true}));
  EXPECT_EQ(optimizer_detail::noWorse(lossy, roundsSet(1, {10e6}), ctx, {.loss = true}),
            (NoWorse{false, false}));
  EXPECT_DOUBLE_EQ(optimizer_detail::lossShare(lossy), 1.0 / 40.0);
  EXPECT_EQ(optimizer_detail::lossShare(EvidenceRowList{fx::passiveRow()}), 0.0);
}

TEST(EvidenceRounds, NoWorseGainAndNaN) {
  const EvidenceContext ctx = fx::context();
  // Medians 11.5 versus 10: a gain of 10 % passes only when the challenger's
  // lower quartile is above the reference's upper quartile.
  const auto ref = roundsSet(1, {9e6, 10e6, 10e6, 10e6, 10.5e6});
  const auto tight = roundsSet(20, {10.6e6, 11.5e6, 11.5e6, 11.5e6, 12e6});
  const auto wide = roundsSet(20, {9e6, 10e6, 11.5e6, 12e6, 13e6});
  EXPECT_EQ(optimizer_detail::noWorse(tight, ref, ctx, {.minGain = 0.1}), (NoWorse{false, true}));
  EXPECT_EQ(optimizer_detail::noWorse(wide, ref, ctx, {.minGain = 0.1}), (NoWorse{false, false}));
  EXPECT_EQ(optimizer_detail::noWorse(wide, ref, ctx, {.minGain = 0.1, .quartiles = false}),
            (NoWorse{false, true}));
  EXPECT_EQ(
      optimizer_detail::noWorse(roundsSet(20, {10.9e6}), ref, ctx, {.minGain = 0.1, .quartiles = false}),
      (NoWorse{false, false}));
  // Exactly the gain asked passes at every rate, by the download or the
  // upload alone.
  for (const double rate : {20e6, 100e6, 300e6, 999e6}) {
    const auto base = roundsSet(1, {rate}, 50.0, rate);
    const struct {
      double down, up;
      bool ok;
    } gains[] = {
        {rate * 110 / 100, rate, true}, {rate, rate * 110 / 100, true}, {rate * 109 / 100, rate, false}};
    for (const auto& g : gains)
      EXPECT_EQ(optimizer_detail::noWorse(roundsSet(20, {g.down}, 50.0, g.up), base, ctx,
                                          {.bound = 1, .minGain = 0.1})
                    .ok,
                g.ok)
          << g.down << " " << g.up;
  }

  // NaN latencies never fail the comparison.
  auto nan = roundsSet(20, {10e6});
  nan[0].download->rttP95Ms = std::numeric_limits<double>::quiet_NaN();
  nan[0].upload->rttP95Ms = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(nan[0].loadedLatency());
  EXPECT_EQ(optimizer_detail::noWorse(nan, roundsSet(1, {10e6}, 1e9), ctx), (NoWorse{false, true}));
  EXPECT_TRUE(std::isnan(optimizer_detail::median({})));
}

TEST(EvidenceRounds, StatisticsAgreeWithPython) {
  // Expected values computed once with Python 3.11's statistics module:
  // median(d), then quantiles(d, n=4, method="inclusive") [0] and [2] and
  // quantiles(d, n=10, method="inclusive") [0] and [8], which interpolate
  // linearly between order statistics as the optimizer does. The random sets
  // came from random.seed(116), randint(100000, 1000000000). (A set of one
  // is not accepted by quantiles(); its values are the element itself.)
  struct Case {
    std::vector<double> data;
    double median, q25, q75, q10, q90;
  };
  const Case cases[] = {
      {{1.0, 2.0, 3.0, 4.0}, 2.5, 1.75, 3.25, 1.3, 3.7},
      {{5.0, 1.0}, 3.0, 2.0, 4.0, 1.4, 4.6},
      {{2.5, 2.5, 2.5}, 2.5, 2.5, 2.5, 2.5, 2.5},
      {{7.0}, 7.0, 7, 7, 7, 7},
      {{882025934.0, 800585526.0}, 841305730.0, 820945628.0, 861665832.0, 808729566.8, 873881893.2},
      {{644135907.0, 586603179.0, 775485526.0},
       644135907.0,
       615369543.0,
       709810716.5,
       598109724.6,
       749215602.2},
      {{320231554.0, 9473731.0, 808461857.0, 694022987.0, 129415391.0},
       320231554.0,
       129415391.0,
       694022987.0,
       57450395.0,
       762686309.0},
      {{792118106.0, 142028723.0, 516267288.0, 519614166.0, 264186161.0, 294418898.0},
       405343093.0,
       271744345.25,
       518777446.5,
       203107442.0,
       655866136.0},
      {{438025407.0, 947310359.0, 626677111.0, 455025324.0, 929213856.0, 615229081.0, 78690668.0,
        485379807.0},
       550304444.0,
       450775344.75,
       702311297.25,
       330224985.3,
       934642806.9},
      {{68700043.0, 338512981.0, 815491027.0, 554525675.0, 345729810.0, 532912830.0, 61371975.0, 596055470.0,
        869055502.0, 556406827.0, 113063101.0},
       532912830.0,
       225788041.0,
       576231148.5,
       68700043.0,
       815491027.0},
  };
  for (const auto& c : cases) {
    const double scale = std::max(1.0, *std::max_element(c.data.begin(), c.data.end()));
    EXPECT_NEAR(optimizer_detail::median(c.data), c.median, scale * 1e-12) << c.data.size();
    EXPECT_NEAR(optimizer_detail::quantile(c.data, 0.25), c.q25, scale * 1e-12) << c.data.size();
    EXPECT_NEAR(optimizer_detail::quantile(c.data, 0.75), c.q75, scale * 1e-12) << c.data.size();
    EXPECT_NEAR(optimizer_detail::quantile(c.data, 0.1), c.q10, scale * 1e-12) << c.data.size();
    EXPECT_NEAR(optimizer_detail::quantile(c.data, 0.9), c.q90, scale * 1e-12) << c.data.size();
  }
  EXPECT_DOUBLE_EQ(optimizer_detail::quantile({1, 9}, 1.0), 9);
  EXPECT_DOUBLE_EQ(optimizer_detail::quantile({1, 9}, 0.0), 1);
}

TEST(EvidenceRounds, ListHelpers) {
  const std::vector<int> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(optimizer_detail::latest(ten), (std::vector<int>{6, 7, 8, 9, 10}));
  EXPECT_EQ(optimizer_detail::lastOf(ten), (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(optimizer_detail::latest(std::vector<int>{1, 2}), (std::vector<int>{1, 2}));
  const EvidenceRowList rows = {roundsRow(12, 1, fx::kT), roundsRow(3, 2, fx::kT), roundsRow(12, 1, fx::kT)};
  EXPECT_EQ(optimizer_detail::keys(rows), (std::vector<std::string>{"e1:12", "e1:3"}));
  const auto atCap = roundsSet(1, {50e6, 50e6});
  EXPECT_EQ(optimizer_detail::attained(atCap, fx::context()),
            (std::set<WitnessDirection>{WitnessDirection::download}));
  EXPECT_EQ(optimizer_detail::pairOfRow(roundsRow(1, 1, fx::kT)), (AutoCountCandidate{8, true}));
}

}  // namespace
}  // namespace qb
