// The cost of one counters status: the engine's once-a-second status of a
// connected session, from `onEngineStatus` to the published view state
// (one listener, as the screens would hold), beside a bare Observable set of
// a view state with the same status, and of the status alone.
//
//   qb_app_connection_bench --benchmark_filter=Counters

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <memory>

#include "app/connection/bench/bench_deps.hpp"
#include "app/connection/controller_parts.hpp"
#include "app/tests/connection/controller_test_view.hpp"
#include "app/tests/connection/scripted_engine.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/testing/run_for.hpp"

namespace {

namespace asio = boost::asio;
using namespace qb;
using namespace qb::app;

// A session planted as the current one, as a connect leaves it.
void launch(ConnectionController& controller) {
  const ControllerTestView view(controller);
  DiagnosticsEntry entry;
  auto session = std::make_shared<Session>(entry, false);
  session->generation = view.generation();
  view.setSession(std::move(session));
}

VpnStatus countersStatus(std::int64_t n) {
  VpnStatus s;
  s.state = VpnState::connected;
  s.serverId = "buc-1";
  s.bytesIn = 48000 * n;
  s.bytesOut = 9000 * n;
  s.sampledAt = VpnStatus::Time(std::chrono::milliseconds(1'767'225'600'000 + 1000 * n));
  s.connections = 8;
  s.udpActive = true;
  s.transport = "tcp";
  return s;
}

void BM_CountersThroughPipeline(benchmark::State& state) {
  asio::io_context io;
  auto engine = std::make_shared<qb::app::testing::ScriptedEngine>(io.get_executor());
  auto deps = benchDeps(io.get_executor(), engine);
  ConnectionController controller(std::move(deps));
  std::int64_t published = 0;
  auto sub = controller.listen([&](const auto&, const auto&) { ++published; });
  controller.build();
  qb::testing::settle(io);
  launch(controller);
  partsOf(controller).pipeline.onEngineStatus(countersStatus(0));  // the first connect, once
  std::int64_t n = 1;
  for (auto _ : state) {
    partsOf(controller).pipeline.onEngineStatus(countersStatus(n++));
  }
  benchmark::DoNotOptimize(published);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountersThroughPipeline);

void BM_CountersBareObservableSet(benchmark::State& state) {
  rt::Observable<ConnectionViewState> observable;
  std::int64_t published = 0;
  auto sub = observable.listen([&](const auto&, const auto&) { ++published; });
  std::int64_t n = 1;
  for (auto _ : state) {
    observable.set(observable.value().copyWith({.vpn = countersStatus(n++)}));
  }
  benchmark::DoNotOptimize(published);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountersBareObservableSet);

// The floor: the status alone set on an Observable, no view state around it.
void BM_CountersBareObservableSetStatusOnly(benchmark::State& state) {
  rt::Observable<VpnStatus> observable;
  std::int64_t published = 0;
  auto sub = observable.listen([&](const auto&, const auto&) { ++published; });
  std::int64_t n = 1;
  for (auto _ : state) {
    observable.set(countersStatus(n++));
  }
  benchmark::DoNotOptimize(published);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountersBareObservableSetStatusOnly);

}  // namespace
