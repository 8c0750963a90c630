// The Automatic plan send's own cost beside the plan build alone, in one
// run, every outside step answered at once:
//  - PlanSend: `PlanPath::sendPlan` from its start to the host
//    link's `connectPlan` (fingerprint, capabilities, account scope, the
//    journal ingest of an empty page, the evidence context, power and cost,
//    the preliminary plan of the test gate, the plan, its request, the
//    session and the run recorded), timed by hand up to that call;
//  - PlanBuild: `buildAutoPlan` of the same directory, capabilities and
//    ranking.
//
//   qb_app_connection_bench --benchmark_filter='Plan(Send|Build)'

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>

#include "app/connection/bench/bench_deps.hpp"
#include "app/connection/controller_parts.hpp"
#include "app/tests/connection/controller_test_view.hpp"
#include "app/tests/connection/scripted_engine.hpp"
#include "qb_core/engine/plan_request.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/settings/preferences.hpp"

namespace {

namespace asio = boost::asio;
using namespace qb;
using namespace qb::app;
using SteadyClock = std::chrono::steady_clock;

// Answers everything at once and notes when the plan reached it.
class InstantPlanLink : public AutoHostLink {
 public:
  asio::awaitable<void> dispose() override { co_return; }
  asio::awaitable<std::optional<AutoJournalPage>> journal(std::optional<AutoJournalCursor>,
                                                          std::int64_t) override {
    co_return AutoJournalPage{};
  }
  asio::awaitable<std::optional<std::string>> accountScope(std::string) override {
    co_return std::string("0123456789abcdef0123456789abcdef");
  }
  asio::awaitable<AutoConnectReply> connectPlan(ConnectRequest request) override {
    reachedAt = SteadyClock::now();
    ++plans;
    co_return AutoAccepted{request.autoPlan->planId, AutoIntent{"bench", plans}};
  }
  SteadyClock::time_point reachedAt;
  std::int64_t plans = 0;
};

class InstantDigests : public EvidenceDigests {
 public:
  asio::awaitable<std::optional<EvidenceDigestPair>> digests(NetworkFingerprint, std::string, std::string,
                                                             std::string) override {
    co_return EvidenceDigestPair{"11111111111111111111111111111111", "22222222222222222222222222222222"};
  }
};

template <class Done>
void pollUntil(asio::io_context& io, Done done) {
  io.restart();
  while (!done()) io.poll();
}

// Every lane, as a helper with transport selection announces them.
const AutoCapsV1& benchCaps() {
  static const AutoCapsV1 caps = [] {
    AutoCapsV1 c;
    c.engineBuild = 20;
    for (AutoLane lane : kAutoLanes) {
      c.lanes[lane].supported = true;
      c.lanes[lane].maxConnections = 32;
      c.lanes[lane].udpAccel = true;
    }
    return c;
  }();
  return caps;
}

void BM_PlanSend(benchmark::State& state) {
  asio::io_context io;
  auto engine = std::make_shared<qb::app::testing::ScriptedEngine>(io.get_executor());
  auto settings =
      std::make_shared<SettingsStore>(std::make_shared<MemoryPreferences>(), std::nullopt, nullptr);
  auto deps = benchDeps(io.get_executor(), engine, settings);
  auto link = std::make_shared<InstantPlanLink>();
  deps.hostLink = link;
  deps.tuning.evidenceDigests = std::make_shared<InstantDigests>();
  // A network with a public address, so the evidence context is made.
  deps.fingerprints = fingerprintProvidersOver(
      []() -> asio::awaitable<std::vector<std::string>> { co_return std::vector<std::string>{"eth0"}; },
      [](std::optional<ProxyConfig>) -> asio::awaitable<std::optional<std::string>> {
        co_return std::string("203.0.113.7");
      });
  deps.networkCost = []() -> asio::awaitable<std::optional<NetworkCost>> { co_return std::nullopt; };
  deps.devicePower = std::make_shared<DevicePowerMonitor>(
      io.get_executor(), []() -> asio::awaitable<std::optional<DevicePowerV1>> { co_return std::nullopt; });
  ConnectionController controller(std::move(deps));
  const ControllerTestView view(controller);
  controller.build();
  pollUntil(io, [&] { return engine->currentStatusCalls > 0; });
  const AppSettings loaded = settings->load();
  const Credentials credentials{"alice", "s3cret-pw"};
  for (auto _ : state) {
    const AttemptRef attempt = view.beginAttempt(ConnectOrigin::manual);
    PlanPath::PlanCancelled cancelled = [] { return false; };
    PlanPath::SendPlanOptions options;
    bool ended = false;
    const auto start = SteadyClock::now();
    asio::co_spawn(io,
                   partsOf(controller)
                       .planPath.sendPlan(loaded, benchCaps(), credentials, std::nullopt, attempt,
                                          view.generation(), std::move(cancelled), std::move(options)),
                   [&](std::exception_ptr, bool) { ended = true; });
    pollUntil(io, [&] { return ended; });
    state.SetIterationTime(std::chrono::duration<double>(link->reachedAt - start).count());
  }
  if (link->plans != static_cast<std::int64_t>(state.iterations()))
    state.SkipWithError("a plan did not reach the link");
  controller.tearDown();
}
BENCHMARK(BM_PlanSend)->UseManualTime();

void BM_PlanBuild(benchmark::State& state) {
  const ServerDirectory directory = planDirectory(std::nullopt, true);
  const EndpointMemory memory;
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const std::vector<Candidate> ranked =
      rankDirect(std::nullopt, ServerChoice::automatic, directory, "bench-net", memory, now, 443);
  const std::vector<int> ports = AppSettings{}.allowedPorts();
  int built = 0;
  for (auto _ : state) {
    auto plan = buildAutoPlan(autoPlanInput({.caps = benchCaps(),
                                             .directory = directory,
                                             .nowMs = now.time_since_epoch().count(),
                                             .planId = "12345678-1234-4234-8234-123456789abc",
                                             .ports = ports,
                                             .ranked = ranked}));
    built += plan.plan ? 1 : 0;
    benchmark::DoNotOptimize(plan);
  }
  if (built != static_cast<int>(state.iterations())) state.SkipWithError("a build gave no plan");
}
BENCHMARK(BM_PlanBuild);

}  // namespace
