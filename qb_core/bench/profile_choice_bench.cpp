// One Automatic decision per connect over a full context: 100 rows (the
// store's bound for one account scope), plain sessions of the incumbent and
// its challenger one rung down with accelerated ones among them, an
// incumbent running with UDP acceleration, CPU-refusal outcomes on record.
// The store query that finds the context's rows runs first, as on connect.

#include <benchmark/benchmark.h>

#include <vector>

#include "qb_core/optimizer/evidence_store.hpp"
#include "qb_core/optimizer/profile_choice.hpp"
#include "qb_core/testing/evidence_fixtures.hpp"
#include "qb_core/testing/evidence_store_test_view.hpp"

namespace {

namespace cbx = qb::evidence_fixtures;
// Ten days after the base time, while the last row is dated 100 minutes after it, so all rows lie
// in the past.
constexpr std::int64_t kChoiceBenchNow = cbx::kT + 10 * 86'400'000LL;

// Count alternates with n and each fifth row is accelerated. Over n = 1..100 each pair gets 50
// rows, 10 of them accelerated: n = 10 is an accelerated 8, n = 5 an accelerated 4.
qb::QualifiedObservation choiceBenchRow(const qb::EvidenceContext& context, int n) {
  const qb::AutoCountCandidate pair{n % 2 == 0 ? 8 : 4, true};
  const bool accel = n % 5 == 0;
  qb::AutoObservation o = cbx::observation(n, n, "e1", cbx::kT + n * 60'000LL);
  o.requested->count = pair.count;
  o.requested->half = pair.half;
  o.requested->udpAccel = accel;
  auto& e = *o.effective;
  e.qosSent = false;
  // The effective values mirror the request, so rows differ by profile and not by deviations.
  e.grantedConnections = e.liveConnections = pair.count;
  e.halfActive = pair.half;
  e.udpAccelRequested = accel;
  e.udpActive = accel;
  e.dataPath = accel ? qb::EffectiveDataPath::udpAccel : qb::EffectiveDataPath::tcp;
  qb::QualifiedObservation row = cbx::measuredRow(o, context);
  for (auto* w : {&*row.download, &*row.upload}) {
    // Spreads the rates by 0 to 6 percent: n = 3 gives about 103e6 down and 20.6e6 up.
    const double rate =
        (w->direction == qb::WitnessDirection::download ? 100e6 : 20e6) * (1 + (n % 7) * 0.01);
    // Over 8 seconds the byte count equals the rate in bits per second: 100e6 bytes * 8 / 8 s is
    // 100 Mbit/s. Changing the duration alone would change the speed.
    w->steadyMs = 8'000;
    w->steadyBytes = static_cast<std::int64_t>(rate);
    w->bytes = *w->steadyBytes + 1;
    w->method = "chunked-v1";
    w->udpPathWaited = n % 3 == 0;
    w->udpActive = accel;
    w->dataPath = e.dataPath;
  }
  return row;
}

void BM_DecisionOverFullContext(benchmark::State& state) {
  qb::AutoOptimizationInput in;
  in.context = cbx::context();
  // Must be set before the rows are built and the key is taken, as both use this context. The
  // download rates reach about half of the 200 Mbit/s limit.
  in.context.cap = qb::EvidenceCap{cbx::kCapRevision, qb::DirectionalLimit::limitedTo(200'000'000),
                                   qb::DirectionalLimit::unknownLimit()};
  in.cap = in.context.cap;
  in.laneCaps.supported = true;
  in.laneCaps.candidates = {{8, true}, {4, true}, {8, false}, {4, false}};
  in.laneCaps.udpAccel = true;
  in.udpStartsOn = true;
  in.experimentsEnabled = true;
  in.ledger = qb::AutoLedgerView{3, 10'000'000'000, std::nullopt, std::nullopt};
  in.budgetSignals = qb::AutoBudgetSignals{false, false, false};
  in.nowMs = kChoiceBenchNow;
  qb::AutoIncumbentRecord incumbent;
  incumbent.pair = {8, true};
  incumbent.sinceMs = cbx::kT;
  qb::AutoUdpState udp;
  udp.on = true;
  udp.pair = incumbent.pair;
  udp.sinceMs = cbx::kT;
  incumbent.udp = udp;
  in.incumbent = incumbent;
  qb::AutoUdpStability stability;
  // Of the 40 outcomes, the 8 with i divisible by 5 are unstable. The result of with is assigned
  // back to accumulate them.
  for (int i = 0; i < 40; ++i)
    stability = stability.with(
        "s" + std::to_string(i),
        {i % 2 == 0, cbx::kT + i, i % 5 == 0 ? qb::AutoUdpOutcome::unstable : qb::AutoUdpOutcome::stable});
  in.udpStability = stability;

  qb::AutoEvidenceStore store;
  for (int n = 1; n <= 100; ++n)
    store =
        qb::testing::AutoEvidenceStoreTestView::append(store, choiceBenchRow(in.context, n), in.nowMs).store;
  const std::string key = in.context.key();
  // Stops the run if rows were evicted or filed under another key, as the timing would then cover
  // a smaller context.
  if (store.query(key).size() != 100) std::abort();

  in.rows = store.query(key);
  // Decides once outside the timed loop, so the report shows which decision was measured.
  state.SetLabel(qb::chooseAutoProfile(in).toString());
  for (auto _ : state) {
    // The query and the copy of its rows are timed together with the decision.
    const auto rows = store.query(key);
    in.rows.assign(rows.begin(), rows.end());
    auto d = qb::chooseAutoProfile(in);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecisionOverFullContext)->Unit(benchmark::kMicrosecond);

}  // namespace
