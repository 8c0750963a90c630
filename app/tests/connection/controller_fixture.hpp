#pragma once

// A controller on the manual clock over a scripted engine and stores in
// memory, with the steps the status pipeline calls in other flows recorded
// by name in the order they run, and the controller's own members open to
// the test.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "app/connection/connection_controller.hpp"
#include "app/tests/connection/fingerprint_stand_in.hpp"
#include "app/tests/connection/scripted_engine.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/testing/recording_app_log.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/scripted_connect.hpp"

namespace qb::app::testing {

class TestController : public ConnectionController {
 public:
  using ConnectionController::ConnectionController;

  using ConnectionController::_afterEngineReconnect;
  using ConnectionController::_attempt;
  using ConnectionController::_connectedIntent;
  using ConnectionController::_dir;
  using ConnectionController::_generation;
  using ConnectionController::_intentOrigin;
  using ConnectionController::_isCurrent;
  using ConnectionController::_memory;
  using ConnectionController::_onEngineStatus;
  using ConnectionController::_planRun;
  using ConnectionController::_publish;
  using ConnectionController::_remoteDisconnected;
  using ConnectionController::_servers;
  using ConnectionController::_session;
  using ConnectionController::_sessionSettings;
  using ConnectionController::_statusWaiters;
  using ConnectionController::_sweep;
  using ConnectionController::_terminalStatus;
  using ConnectionController::_track;

  // The current attempt, made when there is none (no session).
  const AttemptRef& currentAttempt() {
    if (!_attempt)
      _attempt = std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, _generation});
    return _attempt;
  }

  // A session launched by the current attempt.
  std::shared_ptr<Session> launch(SessionTuning tuning = {}, DiagnosticsEntry entry = {}) {
    if (!_attempt)
      _attempt = std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, _generation});
    _session = std::make_shared<Session>(std::move(entry), false, std::move(tuning));
    _session->attempt = _attempt;
    _session->generation = _generation;
    return _session;
  }

  std::vector<std::string> calls;
  bool redecideActs = false;

 protected:
  void note(std::string call) { calls.push_back(std::move(call)); }
  void _onSettingsChanged(const AppSettings&, const AppSettings&) override { note("settingsChanged"); }
  void _resumeHeldBlock(const VpnStatus&) override { note("resumeHeldBlock"); }
  void _logSessionEnd(const VpnStatus&) override { note("logSessionEnd"); }
  void _cancelProtectedRefresh() override { note("cancelProtectedRefresh"); }
  void _startAccountRefreshWindow() override { note("startAccountRefreshWindow"); }
  void _refreshWhenProtected() override { note("refreshWhenProtected"); }
  bool _trafficWarming(const VpnStatus&) override {
    note("trafficWarming");
    return false;
  }
  std::optional<std::optional<MtuRetest>> _retestAfterStatus(VpnState) override {
    note("retestAfterStatus");
    return std::nullopt;
  }
  void _noteCpuSample(const CpuSampleV1&, std::optional<bool>) override { note("noteCpuSample"); }
  void _onPlanStatus(PlanRun&, const VpnStatus&) override { note("onPlanStatus"); }
  void _checkPlanEnd(const std::shared_ptr<Session>&, const std::string&, const VpnStatus&) override {
    note("checkPlanEnd");
  }
  void _stopPlanDriver(PlanRun&) override { note("stopPlanDriver"); }
  void _rememberRestricted(Session&, const VpnStatus&) override { note("rememberRestricted"); }
  void _verifyAfterRestricted(Session&, const std::optional<ProxyConfig>&) override {
    note("verifyAfterRestricted");
  }
  void _endSessionStats(Session&, bool save) override {
    note(save ? "endSessionStats(save)" : "endSessionStats");
  }
  void _startSessionStats(Session&) override { note("startSessionStats"); }
  void _stopSessionStats(Session&) override { note("stopSessionStats"); }
  void _startSetup(Session&, const VpnStatus&) override { note("startSetup"); }
  void _replanSetup(Session&, const VpnStatus&) override { note("replanSetup"); }
  void _checkSetup(Session&, const VpnStatus&) override { note("checkSetup"); }
  // "recordBand buc-1" for a connect, the outcome added for the others.
  void _recordBand(const DiagnosticsEntry&, BandOutcome outcome,
                   const std::optional<std::string>& serverId) override {
    static constexpr const char* kOutcomes[] = {"", " capacity", " fail", " congested"};
    note("recordBand " + serverId.value_or("-") + kOutcomes[static_cast<int>(outcome)]);
  }
  void _proxyLaneConnected(bool found) override { note(found ? "proxyLane(found)" : "proxyLane"); }
  void _afterConnected(const std::shared_ptr<Session>&) override { note("afterConnected"); }
  boost::asio::awaitable<bool> _safeRedecide(std::shared_ptr<Session>, bool) override {
    note("safeRedecide");
    co_return redecideActs;
  }
  void _afterEngineReconnectMtu(const std::shared_ptr<Session>&) override { note("afterEngineReconnectMtu"); }
  void _onEngineError(const std::shared_ptr<Session>&, const VpnStatus& status) override {
    note("onEngineError " + status.errorCode.value_or("-"));
  }
};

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

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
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

  // The controller over `deps`, built, its first status asked and answered.
  TestController& make() {
    controller = std::make_unique<TestController>(deps);
    controller->build();
    qb::testing::settle(io);
    controller->calls.clear();
    return *controller;
  }

  // Hands one status to the controller's handler, as the stream would.
  void feed(const VpnStatus& status) { controller->_onEngineStatus(status); }

  std::vector<std::string> takeCalls() { return std::exchange(controller->calls, {}); }
  bool logged(std::string_view line) const {
    return std::find(log->lines.begin(), log->lines.end(), line) != log->lines.end();
  }

  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>(io.get_executor());
  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<qb::testing::RecordingAppLog> log = std::make_shared<qb::testing::RecordingAppLog>();
  qb::testing::ScriptedConnect net;
  ConnectionDeps deps;
  std::unique_ptr<TestController> controller;
};

// A status as the engine sends it.
inline VpnStatus statusOf(VpnState state, std::optional<std::string> serverId = std::nullopt,
                          std::optional<std::string> errorCode = std::nullopt) {
  VpnStatus s;
  s.state = state;
  s.serverId = std::move(serverId);
  s.errorCode = std::move(errorCode);
  return s;
}

// Every timed retry armed through its own handler, for the current attempt
// (the sessions limit right after a session of this run); the shown status
// stays as it was.
inline void armEveryRetry(TestController& ctl) {
  const VpnStatus shown = ctl.state().vpn;
  ErrorRetries& retries = ctl.retries();
  const AttemptRef& attempt = ctl.currentAttempt();
  retries.sawConnected(ctl.deps().now());
  retries.onCapacity(statusOf(VpnState::error, "buc-1", "server_busy"), attempt, "buc-1");
  retries.onSessionsLimit(statusOf(VpnState::error, "buc-1", "sessions_limit"), attempt);
  retries.onInstantDrop(attempt);
  ctl._publish({.vpn = shown});
  ASSERT_TRUE(retries.capacityRetryRunning());
  ASSERT_TRUE(retries.ownLimitRetryRunning());
  ASSERT_TRUE(retries.dropRetryRunning());
}

inline void expectNoRetry(ConnectionController& ctl) {
  EXPECT_FALSE(ctl.retries().capacityRetryRunning());
  EXPECT_FALSE(ctl.retries().ownLimitRetryRunning());
  EXPECT_FALSE(ctl.retries().dropRetryRunning());
}

}  // namespace qb::app::testing
