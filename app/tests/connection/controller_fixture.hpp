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
#include "app/tests/connection/controller_harness.hpp"

namespace qb::app::testing {

class TestController : public ConnectionController {
 public:
  using ConnectionController::ConnectionController;

  using ConnectionController::_publish;
  // The attempt, the session and the intent are the slot's, reached
  // through the test view.
  AttemptRef& _attempt = ControllerTestView(*this).attempt();
  std::shared_ptr<const char>& _connectedIntent = ControllerTestView(*this).connectedIntent();
  std::int64_t& _generation = ControllerTestView(*this).generation();
  std::optional<ConnectOrigin>& _intentOrigin = ControllerTestView(*this).intentOrigin();
  std::shared_ptr<Session>& _session = ControllerTestView(*this).sessionRef();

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
  void _stopPlanDriver(PlanRun&) override { note("stopPlanDriver"); }
  void _endSessionStats(Session&, bool save) override {
    note(save ? "endSessionStats(save)" : "endSessionStats");
  }
  // "recordBand buc-1" for a connect, the outcome added for the others.
  void _recordBand(const DiagnosticsEntry&, BandOutcome outcome,
                   const std::optional<std::string>& serverId) override {
    static constexpr const char* kOutcomes[] = {"", " capacity", " fail", " congested"};
    note("recordBand " + serverId.value_or("-") + kOutcomes[static_cast<int>(outcome)]);
  }
  boost::asio::awaitable<bool> _safeRedecide(std::shared_ptr<Session>, bool) override {
    note("safeRedecide");
    co_return redecideActs;
  }
  void _onEngineError(const std::shared_ptr<Session>&, const VpnStatus& status) override {
    note("onEngineError " + status.errorCode.value_or("-"));
  }
};

class ControllerTest : public ::testing::Test, public ControllerFakes {
 protected:
  // No traffic warm-up holds a session's counters back.
  ControllerTest() { deps.notes.trafficWarmup = std::chrono::milliseconds(0); }

  // The controller over `deps`, built, its first status asked and answered.
  TestController& make() {
    controller = std::make_unique<TestController>(deps);
    controller->build();
    qb::testing::settle(io);
    controller->calls.clear();
    return *controller;
  }

  // Hands one status to the controller's handler, as the stream would.
  void feed(const VpnStatus& status) { controller->pipeline()._onEngineStatus(status); }

  std::vector<std::string> takeCalls() { return std::exchange(controller->calls, {}); }

  std::unique_ptr<TestController> controller;
};

}  // namespace qb::app::testing
