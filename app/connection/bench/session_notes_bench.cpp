// The CPU cost of the session notes and the speed controller: 100,000
// recorded engine statuses of one connected session (counters once a
// second, a new CPU sample every third status, sizes, the effective profile,
// a reconnect every 5,000) decoded from their JSON text alone; decoded and
// handed to the status notes alone (warm-up, UDP watch, sizes) over a
// stand-in for the controller; run through the controller's pipeline with its
// own notes (session end, CPU samples, setup, lane notes) held inert through
// the pipeline's hooks; then
// through the pipeline with every note and a speed controller at work. All
// in one run, each timed on the process's CPU clock, best of 5.
//
//   qb_app_connection_notes_bench [statuses]

#include <time.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/connection/attempt_slot.hpp"
#include "app/connection/bench/bench_deps.hpp"
#include "app/connection/controller_parts.hpp"
#include "app/connection/speed_controller.hpp"
#include "app/connection/status_notes.hpp"
#include "app/tests/connection/context_stand.hpp"
#include "app/tests/connection/controller_test_view.hpp"
#include "app/tests/connection/scripted_engine.hpp"
#include "app/tests/connection/status_samples.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/testing/run_for.hpp"

namespace {

namespace asio = boost::asio;
using namespace qb;
using namespace qb::app;

std::vector<std::string> recordStatuses(int n) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(n));
  const std::int64_t t0 = 1'767'225'600'000;
  for (int i = 0; i < n; ++i) {
    VpnStatus s;
    const bool reconnecting = i % 5000 == 4999;
    s.state = reconnecting ? VpnState::reconnecting : VpnState::connected;
    s.serverId = "buc-1";
    s.connectedSince = VpnStatus::Time(std::chrono::milliseconds(t0));
    s.sampledAt = VpnStatus::Time(std::chrono::milliseconds(t0 + 1000LL * i));
    s.bytesIn = 4'800'000LL * i;
    s.bytesOut = 900'000LL * i;
    if (!reconnecting) {
      s.connections = std::min(8, 1 + i);
      s.udpActive = i > 3;
      s.transport = "tcp";
      s.mtuApplied = 1400;
      s.sizes = qb::app::testing::negotiatedSizes();
      EffectiveTunnelProfile e;
      e.grantedConnections = 8;
      e.udpActive = s.udpActive;
      e.dataPath = EffectiveDataPath::udpAccel;
      s.effective = e;
    }
    if (i % 3 == 0) s.cpu = qb::app::testing::machineSample(1000LL * i, 0.2, 0.1);
    lines.push_back(boost::json::serialize(s.toMap()));
  }
  return lines;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double bestOf(int rounds, const std::function<void()>& run) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const double start = cpuSeconds();
    run();
    best = std::min(best, cpuSeconds() - start);
  }
  return best;
}

VpnStatus decode(const std::string& line) { return VpnStatus::fromMap(boost::json::parse(line).as_object()); }

DiagnosticsEntry benchEntry() {
  DiagnosticsEntry entry;
  entry.automatic = false;
  entry.transport = "tcp";
  entry.fingerprint.publicPrefix = "198.51.100.0/24";
  return entry;
}

// A connected session planted as the current one, as a connect leaves it.
void launch(ConnectionController& controller) {
  const ControllerTestView view(controller);
  auto session = std::make_shared<Session>(benchEntry(), false);
  session->generation = view.generation();
  session->sizesAsked = true;
  view.setSession(std::move(session));
  partsOf(controller).launch.keepCapabilities(CapabilitySet{"maxConnections", "udpAcceleration"});
}

// The controller's own notes of the session steps made to do nothing (the
// status notes stay at work, the traffic watch of the CPU notes with them).
void holdOwnNotesInert(ConnectionController& controller) {
  StatusPipeline::Hooks& hooks = ControllerTestView(controller).pipelineHooks();
  hooks.logSessionEnd = [](const VpnStatus&) {};
  StatusNotes& notes = partsOf(controller).notes;
  hooks.noteCpuStatus = [&notes](const VpnStatus& status) { notes.observeTraffic(status); };
  hooks.startSetup = [](Session&, const VpnStatus&) {};
  hooks.replanSetup = [](Session&, const VpnStatus&) {};
  hooks.checkSetup = [](Session&, const VpnStatus&) {};
  hooks.publishLaneNotes = [](Session&, const VpnStatus&) {};
}

// The status notes alone, over a stand-in for the controller: each status's
// warm-up, and for a connected one its UDP watch and sizes, as the pipeline
// hands them over.
double throughStatusNotes(const std::vector<std::string>& lines) {
  return bestOf(5, [&] {
    asio::io_context io;
    auto engine = std::make_shared<qb::app::testing::ScriptedEngine>(io.get_executor());
    auto deps = benchDeps(io.get_executor(), engine);
    qb::app::testing::ContextStand stand;
    stand.session = std::make_shared<Session>(benchEntry(), false);
    stand.session->sizesAsked = true;
    const ControllerContext ctx = stand.context(deps);
    StatusNotes::Hooks hooks;
    hooks.save = [](Session&) {};
    AttemptSlot slot([] { return true; });
    StatusNotes notes(ctx, slot, std::move(hooks));
    Session& session = *stand.session;
    for (const auto& line : lines) {
      const VpnStatus status = decode(line);
      stand.status = status;
      notes.trafficWarming(status);
      if (status.state == VpnState::connected) {
        if (status.udpActive)
          notes.trackUdp(session, *status.udpActive, status.sampledAt.value_or(deps.now()));
        notes.noteSizes(session, status);
        notes.recordSizes(session, status);
      }
      session.lastState = status.state;
    }
  });
}

double throughPipeline(const std::vector<std::string>& lines, bool ownNotes, bool withSpeed) {
  return bestOf(5, [&] {
    asio::io_context io;
    auto engine = std::make_shared<qb::app::testing::ScriptedEngine>(io.get_executor());
    auto deps = benchDeps(io.get_executor(), engine);
    ConnectionController controller(std::move(deps));
    if (!ownNotes) holdOwnNotesInert(controller);
    controller.build();
    qb::testing::settle(io);
    launch(controller);
    std::unique_ptr<SpeedController> speed;
    if (withSpeed) speed = std::make_unique<SpeedController>(controller);
    for (const auto& line : lines) partsOf(controller).pipeline.onEngineStatus(decode(line));
    controller.tearDown();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100'000;
  const auto lines = recordStatuses(n);
  std::int64_t sink = 0;
  const double decodeOnly = bestOf(5, [&] {
    for (const auto& line : lines) sink += decode(line).bytesIn;
  });
  const double statusNotes = throughStatusNotes(lines);
  const double inert = throughPipeline(lines, false, false);
  const double notes = throughPipeline(lines, true, true);
  std::printf("%d statuses, CPU time, best of 5 (sink %lld)\n", n, static_cast<long long>(sink % 7));
  std::printf("  decode alone:                         %8.1f ms  %6.2f us/status\n", decodeOnly * 1e3,
              decodeOnly * 1e6 / n);
  std::printf("  the status notes alone:               %8.1f ms  %6.2f us/status\n",
              (statusNotes - decodeOnly) * 1e3, (statusNotes - decodeOnly) * 1e6 / n);
  std::printf("  decode + pipeline, own notes inert:   %8.1f ms  %6.2f us/status\n", inert * 1e3,
              inert * 1e6 / n);
  std::printf("  decode + pipeline + notes + speed:    %8.1f ms  %6.2f us/status\n", notes * 1e3,
              notes * 1e6 / n);
  std::printf("  own notes and the speed controller:   %8.1f ms  %6.2f us/status\n", (notes - inert) * 1e3,
              (notes - inert) * 1e6 / n);
  return 0;
}
