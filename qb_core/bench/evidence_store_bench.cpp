// The evidence store at its bound: 8 account scopes of 100 rows each, a
// third of them measured. Appending a new session to a full scope (which
// evicts a row and rebuilds the sorted list) and evaluating a journal entry
// against the store (the row check, then the configured-target rule over the
// rows of its context, found among all 800) run once per journal entry of
// the learning intake.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qb_core/optimizer/evidence_store.hpp"
#include "qb_core/optimizer/observation_evaluation.hpp"
#include "qb_core/testing/evidence_fixtures.hpp"
#include "qb_core/testing/evidence_store_test_view.hpp"
#include "qb_core/util/json_write.hpp"

namespace {

namespace fx = qb::evidence_fixtures;
constexpr std::int64_t kBenchNow = fx::kT + 86'400'000;

std::string benchScope(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

qb::QualifiedObservation benchRow(int scope, int n) {
  const std::int64_t id = scope * 1000 + n;
  auto o = fx::observation(id, id, "e1", fx::kT - 86'400'000 + id * 1000, benchScope(scope));
  auto c = fx::context(benchScope(scope));
  return n % 3 == 0 ? fx::measuredRow(o, c) : fx::passiveRow(o, c);
}

const qb::AutoEvidenceStore& fullStore() {
  static const qb::AutoEvidenceStore store = [] {
    qb::AutoEvidenceStore s;
    for (int scope = 1; scope <= 8; ++scope)
      for (int n = 0; n < 100; ++n)
        s = qb::testing::AutoEvidenceStoreTestView::append(s, benchRow(scope, n), kBenchNow).store;
    if (s.rows().size() != 800) std::abort();
    return s;
  }();
  return store;
}

void BM_AppendToFullStore(benchmark::State& state) {
  const auto& store = fullStore();
  const qb::QualifiedObservation next = benchRow(4, 500);
  for (auto _ : state) {
    auto result = qb::testing::AutoEvidenceStoreTestView::append(store, next, kBenchNow);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_AppendToFullStore)->Unit(benchmark::kMicrosecond);

void BM_EvaluateAgainstFullStore(benchmark::State& state) {
  const auto& store = fullStore();
  const auto context = fx::context(benchScope(4));
  const auto entry = fx::observation(9000, 9000, "e1", fx::kT, benchScope(4));
  const qb::EvidenceWitnesses witnesses{true, fx::witness(qb::WitnessDirection::download),
                                        fx::witness(qb::WitnessDirection::upload)};
  for (auto _ : state) {
    auto verdict = qb::evaluateObservation(entry, context, qb::SessionCap{fx::kCapRevision}, witnesses);
    const auto rows = store.query(context.key());
    bool attained = qb::configuredTargetAttained(rows, context, qb::WitnessDirection::download);
    benchmark::DoNotOptimize(verdict);
    benchmark::DoNotOptimize(attained);
  }
}
BENCHMARK(BM_EvaluateAgainstFullStore)->Unit(benchmark::kMicrosecond);

void BM_LoadFullStore(benchmark::State& state) {
  const std::string text = qb::json::write(fullStore().toJson());
  for (auto _ : state) {
    auto store = qb::AutoEvidenceStore::fromJson(std::string_view(text), kBenchNow);
    benchmark::DoNotOptimize(store);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadFullStore)->Unit(benchmark::kMillisecond);

}  // namespace
