// The connect road's own cost beside the command-line client's planning, in
// one run, every outside step answered at once:
//  - DesktopRoad: `ConnectionController::connect` to the engine's `connect`
//    (settings, proxy setting, credentials, account check, pick with a race
//    whose every dial answers at once, launch, request built) over a
//    stand-in engine and the controller's own steps, with Automatic tuning (the
//    tuner, the connection probe and the MTU seed answered at once) and, as
//    DesktopRoadManual, without it;
//  - CliPlanning: `planConnect` (account check, directory, port order,
//    ranking, a race whose every dial answers at once, request built).
//
//   qb_app_connection_bench --benchmark_filter='DesktopRoad|CliPlanning'

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>

#include "app/connection/bench/bench_deps.hpp"
#include "app/connection/controller_parts.hpp"
#include "app/tests/connection/fingerprint_stand_in.hpp"
#include "app/tests/connection/scripted_engine.hpp"
#include "qb_core/connection/connect_plan.hpp"
#include "qb_core/settings/preferences.hpp"

namespace {

namespace asio = boost::asio;
using namespace qb;
using namespace qb::app;

class InstantEngine : public qb::app::testing::ScriptedEngine {
 public:
  using ScriptedEngine::ScriptedEngine;
  asio::awaitable<CapabilitySet> capabilities() override { co_return CapabilitySet{"endpoints", "mtu"}; }
  asio::awaitable<void> connect(ConnectRequest request) override {
    ++connects;
    last = std::move(request);
    co_return;
  }
  ConnectRequest last;
};

// Runs what is ready until `done`; the settle timer stays pending.
template <class Done>
void pollUntil(asio::io_context& io, Done done) {
  io.restart();
  while (!done()) io.poll();
}

class InstantAccount : public AccountApi {
 public:
  InstantAccount() : AccountApi(DeviceInfo{}) {}
  asio::awaitable<LoginResult> login(std::string, std::string, std::optional<ProxyConfig>,
                                     std::optional<rt::LoopClock::duration>) override {
    co_return LoginOk{};
  }
};

void desktopRoad(benchmark::State& state, bool automatic) {
  asio::io_context io;
  auto engine = std::make_shared<InstantEngine>(io.get_executor());
  auto settings =
      std::make_shared<SettingsStore>(std::make_shared<MemoryPreferences>(), std::nullopt, nullptr);
  settings->save(settings->load().copyWith({.autoTuning = automatic}));
  auto deps = benchDeps(io.get_executor(), engine, settings);
  deps.credentials->save(Credentials{"alice", "s3cret-pw"});
  // The account check answers at once, as the planning's below.
  deps.accountApi = std::make_shared<InstantAccount>();
  // The road's own cost: no address lookup leaves the machine.
  deps.fingerprints = qb::app::testing::offlineFingerprints();
  // Every dial answers at once, as the planning's below; no proxy lane.
  deps.route.endpointConnect = [](std::string, int, std::optional<ProxyConfig>,
                                  rt::LoopClock::duration) -> asio::awaitable<asio::ip::tcp::socket> {
    auto ex = co_await asio::this_coro::executor;
    co_return asio::ip::tcp::socket(ex);
  };
  deps.route.proxyLane = nullptr;
  // Nothing leaves the process: the measurements answer at once.
  deps.devicePower = std::make_shared<DevicePowerMonitor>(
      io.get_executor(), []() -> asio::awaitable<std::optional<DevicePowerV1>> { co_return std::nullopt; });
  deps.tuning.connectionProbe = [](VpnServer,
                                   std::optional<ProxyConfig>) -> asio::awaitable<ConnectionProbeResult> {
    co_return ConnectionProbeResult(8, {std::chrono::milliseconds(20)});
  };
  deps.tuning.mtuSeedSender = [](int, std::optional<std::string>) -> asio::awaitable<MtuProbeOutcome> {
    co_return MtuProbeOutcome::ok;
  };
  ConnectionController controller(std::move(deps));
  controller.build();
  pollUntil(io, [&] { return engine->currentStatusCalls > 0; });
  for (auto _ : state) {
    bool ended = false;
    asio::co_spawn(io, controller.connect(), [&](std::exception_ptr) { ended = true; });
    pollUntil(io, [&] { return ended; });
  }
  if (engine->connects != static_cast<int>(state.iterations()))
    state.SkipWithError("a connect did not reach the engine");
  controller.tearDown();
}
void BM_DesktopRoad(benchmark::State& state) { desktopRoad(state, true); }
void BM_DesktopRoadManual(benchmark::State& state) { desktopRoad(state, false); }
BENCHMARK(BM_DesktopRoad);
BENCHMARK(BM_DesktopRoadManual);

void BM_CliPlanning(benchmark::State& state) {
  asio::io_context io;
  ConnectRoadDeps deps;
  deps.accountApi = std::make_shared<InstantAccount>();
  deps.connectTcp = [](std::string, int, std::optional<ProxyConfig>,
                       rt::LoopClock::duration) -> asio::awaitable<asio::ip::tcp::socket> {
    auto ex = co_await asio::this_coro::executor;
    co_return asio::ip::tcp::socket(ex);
  };
  deps.now = [] { return std::chrono::system_clock::now(); };
  const CapabilitySet caps{"endpoints", "mtu"};
  const ConnectOptions options;
  int planned = 0;
  for (auto _ : state) {
    bool ended = false;
    asio::co_spawn(io, planConnect(deps, options, std::nullopt, caps, "s3cret-pw", "alice"),
                   [&](std::exception_ptr e, ConnectPlan) {
                     planned += e ? 0 : 1;
                     ended = true;
                   });
    pollUntil(io, [&] { return ended; });
  }
  if (planned != static_cast<int>(state.iterations())) state.SkipWithError("a planning failed");
}
BENCHMARK(BM_CliPlanning);

}  // namespace
