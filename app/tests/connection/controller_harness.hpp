#pragma once

// A real connection controller on the manual clock over fakes: a scripted
// engine whose status stream the test drives, settings and stores in
// memory, an account service that cannot be reached, endpoints that answer
// at once and no measurement that leaves the test. Tests drive it through
// its public face and the engine's stream, and read what it did: the view
// state it publishes, the engine's calls, the log, the records it writes,
// and, through `ControllerTestView`, its session and attempt.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/connection/connection_controller.hpp"
#include "app/tests/connection/controller_test_view.hpp"
#include "app/tests/connection/fingerprint_stand_in.hpp"
#include "app/tests/connection/scripted_engine.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/testing/recording_app_log.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/scripted_connect.hpp"

namespace qb::app::testing {

// An account service that cannot be reached, answering at once: the road
// goes on as it does while the service is down, and no test dials out.
class UnreachableAccountApi : public AccountApi {
 public:
  UnreachableAccountApi() : AccountApi(DeviceInfo{}) {}
  boost::asio::awaitable<LoginResult> login(std::string, std::string, std::optional<ProxyConfig>,
                                            std::optional<rt::LoopClock::duration>) override {
    ++logins;
    co_return AccountUnreachable{AccountFailure{FailureKind::other, "account unreachable"}};
  }
  int logins = 0;
};

// A device power source that answers at once with what `reading` holds
// (none: no reading, the verdict stays free), so that a power check costs
// the manual clock nothing.
inline DevicePowerSource instantPowerSource(std::shared_ptr<std::optional<DevicePowerV1>> reading =
                                                std::make_shared<std::optional<DevicePowerV1>>()) {
  return [reading]() -> boost::asio::awaitable<std::optional<DevicePowerV1>> { co_return *reading; };
}

// No measurement leaves the test: the connection probe answers at once with
// nothing attempted, no pre-connect path probe exists, and the link monitor
// follows the sessions without looking at the host's link.
inline void stillPaths(ConnectionDeps& deps) {
  if (deps.linkMonitor) deps.linkMonitor->dispose();
  deps.linkMonitor = LinkMonitor::create(
      deps.executor, nullptr, [] { return LinkSample::Time{}; }, nullptr, nullptr);
  deps.tuning.connectionProbe =
      [](VpnServer, std::optional<ProxyConfig>) -> boost::asio::awaitable<ConnectionProbeResult> {
    co_return ConnectionProbeResult{};
  };
  deps.tuning.mtuSeedSender.reset();
}

// A status as the engine sends it.
inline VpnStatus statusOf(VpnState state, std::optional<std::string> serverId = std::nullopt,
                          std::optional<std::string> errorCode = std::nullopt) {
  VpnStatus s;
  s.state = state;
  s.serverId = std::move(serverId);
  s.errorCode = std::move(errorCode);
  return s;
}

// The fakes a controller is built over, and what they recorded.
class ControllerFakes {
 public:
  ControllerFakes() { _wire(); }

  // Every fake made anew, over `with` as the engine (a plain scripted one
  // without): a case of a table starts from nothing. No controller may be
  // left over the old ones.
  void fresh(std::shared_ptr<ScriptedEngine> with = nullptr) {
    if (deps.linkMonitor) deps.linkMonitor->dispose();
    engine = with ? std::move(with) : std::make_shared<ScriptedEngine>(io.get_executor());
    prefs = std::make_shared<MemoryPreferences>();
    log = std::make_shared<qb::testing::RecordingAppLog>();
    net = qb::testing::ScriptedConnect{};
    _wire();
  }

 private:
  void _wire() {
    settings = std::make_shared<SettingsStore>(prefs, std::nullopt, nullptr);
    deps = makeConnectionDeps(io.get_executor(), {settings, engine, false, DeviceInfo{}},
                              std::make_shared<MemorySecureStore>(), log,
                              [](std::string_view text) { return "<" + std::string(text) + ">"; });
    deps.fingerprints = offlineFingerprints();
    deps.accountApi = std::make_shared<UnreachableAccountApi>();
    // Every endpoint answers at once, and no proxy lane looks around.
    net.scriptOthers(qb::testing::ScriptedConnect::Answer::connect);
    deps.route.endpointConnect = net.fn();
    deps.route.proxyLane = nullptr;
    // No baseline probe leaves the test either.
    deps.route.baseline = []() -> boost::asio::awaitable<Baseline> { co_return Baseline::failed; };
    deps.devicePower = std::make_shared<DevicePowerMonitor>(io.get_executor(), instantPowerSource());
    stillPaths(deps);
  }

 public:
  bool logged(std::string_view line) const {
    return std::find(log->lines.begin(), log->lines.end(), line) != log->lines.end();
  }
  std::size_t countLines(std::string_view prefix) const {
    return static_cast<std::size_t>(
        std::count_if(log->lines.begin(), log->lines.end(),
                      [&](const auto& line) { return std::string_view(line).starts_with(prefix); }));
  }
  std::vector<std::string> linesStarting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& line : log->lines)
      if (std::string_view(line).starts_with(prefix)) out.push_back(line);
    return out;
  }

  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>(io.get_executor());
  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<qb::testing::RecordingAppLog> log = std::make_shared<qb::testing::RecordingAppLog>();
  qb::testing::ScriptedConnect net;
  ConnectionDeps deps;
};

class ControllerHarness : public ::testing::Test, public ControllerFakes {
 protected:
  // A controller over `deps`, built, its first status asked and answered.
  ConnectionController& make() {
    controller.reset();
    controller = std::make_unique<ConnectionController>(deps);
    controller->build();
    qb::testing::settle(io);
    return *controller;
  }
  ControllerTestView view() const { return ControllerTestView(*controller); }
  // A case of a table: no controller, every fake anew.
  void fresh(std::shared_ptr<ScriptedEngine> with = nullptr) {
    controller.reset();
    ControllerFakes::fresh(std::move(with));
  }

  // One status through the engine's stream, and what it set going that is
  // ready to run.
  void feed(const VpnStatus& status) {
    engine->emit(status);
    qb::testing::settle(io);
  }
  void wait(rt::LoopClock::duration d) { qb::testing::advance(io, d); }

  // The current attempt, made when there is none (no session).
  const AttemptRef& currentAttempt() {
    auto& attempt = view().attempt();
    if (!attempt)
      attempt = std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, view().generation()});
    return attempt;
  }
  // A session launched by the current attempt, planted as the current one.
  std::shared_ptr<Session> launch(SessionTuning tuning = {}, DiagnosticsEntry entry = {}) {
    const AttemptRef& attempt = currentAttempt();
    auto session = std::make_shared<Session>(std::move(entry), false, std::move(tuning));
    session->attempt = attempt;
    session->generation = view().generation();
    view().setSession(session);
    return session;
  }

  std::unique_ptr<ConnectionController> controller;
};

// Every timed retry armed through its own handler, for the current attempt
// (the sessions limit right after a session of this run); the shown status
// stays as it was.
inline void armEveryRetry(ConnectionController& ctl) {
  const VpnStatus shown = ctl.state().vpn;
  ErrorRetries& retries = partsOf(ctl).retries;
  const ControllerTestView view(ctl);
  if (!view.attempt())
    view.attempt() =
        std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, view.generation()});
  const AttemptRef& attempt = view.attempt();
  retries.sawConnected(ctl.deps().now());
  retries.onCapacity(statusOf(VpnState::error, "buc-1", "server_busy"), attempt, "buc-1");
  retries.onSessionsLimit(statusOf(VpnState::error, "buc-1", "sessions_limit"), attempt);
  retries.onInstantDrop(attempt);
  view.publish({.vpn = shown});
  ASSERT_TRUE(retries.capacityRetryRunning());
  ASSERT_TRUE(retries.ownLimitRetryRunning());
  ASSERT_TRUE(retries.dropRetryRunning());
}

inline void expectNoRetry(ConnectionController& ctl) {
  EXPECT_FALSE(partsOf(ctl).retries.capacityRetryRunning());
  EXPECT_FALSE(partsOf(ctl).retries.ownLimitRetryRunning());
  EXPECT_FALSE(partsOf(ctl).retries.dropRetryRunning());
}

}  // namespace qb::app::testing

namespace qb::app::testing {

// A session launched by `ctl`'s current attempt (made when there is none),
// planted as its current one: for a case that holds the controller only.
inline std::shared_ptr<Session> launchOn(ConnectionController& ctl, SessionTuning tuning = {},
                                         DiagnosticsEntry entry = {}) {
  const ControllerTestView view(ctl);
  if (!view.attempt())
    view.attempt() =
        std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, view.generation()});
  auto session = std::make_shared<Session>(std::move(entry), false, std::move(tuning));
  session->attempt = view.attempt();
  session->generation = view.generation();
  view.setSession(session);
  return session;
}

}  // namespace qb::app::testing

namespace qb::app::testing {

// The plan path's proxy lane as a test scripts it: every run answers
// `finds` and is counted. `use` hands it to `deps`; it must outlive every
// controller built over them.
struct ScriptedPlanLane {
  ProxyLaneResult finds;
  int runs = 0;

  void use(ConnectionDeps& deps) {
    deps.route.planProxyLane = [this](bool, std::string,
                                      ProxyRace) -> boost::asio::awaitable<ProxyLaneResult> {
      ++runs;
      co_return finds;
    };
  }
};

}  // namespace qb::app::testing
