#pragma once

// What tests read and plant of a connection controller beyond its public
// face: the current attempt and session, the generation, the connected
// intent, the plan run. Production code reaches none of this; the
// controller and its attempt slot name the view their friend.

#include <memory>
#include <optional>
#include <vector>

#include "app/connection/controller_parts.hpp"

namespace qb::app {

class ControllerTestView {
 public:
  explicit ControllerTestView(ConnectionController& controller) noexcept : _c(controller) {}

  // The controller's components, each under its name in the parts
  // (controller_parts.hpp): `parts().road`, `parts().planPath`.
  ConnectionController::Parts& parts() const noexcept { return *_c._parts; }

  // The current session, or null; a session planted as the current one.
  const std::shared_ptr<Session>& session() const noexcept { return slot()._session; }
  void setSession(std::shared_ptr<Session> session) const { slot()._session = std::move(session); }
  // The current attempt, or null.
  AttemptRef& attempt() const noexcept { return slot()._attempt; }
  std::int64_t& generation() const noexcept { return slot()._generation; }
  bool isCurrent(const AttemptRef& attempt) const { return slot().isCurrent(attempt); }

  // The user's standing wish to be connected, and the origin it came from.
  std::shared_ptr<const char>& connectedIntent() const noexcept { return slot()._connectedIntent; }
  std::optional<ConnectOrigin>& intentOrigin() const noexcept { return slot()._intentOrigin; }
  // A remote disconnect latched: statuses no longer count until a connect.
  bool& remoteDisconnected() const noexcept { return parts().pipeline._remoteDisconnected; }
  // Why the session ends, and when it came up (the session end line's).
  std::optional<SessionStop>& endedBy() const noexcept { return slot()._endedBy; }
  std::optional<MillisTime>& sessionUpAt() const noexcept { return slot()._sessionUpAt; }

  // The Automatic plan run, when one is current.
  PlanRunSlot& planRun() const noexcept { return parts().planPath._run; }
  // The settings the running session took.
  const std::optional<AppSettings>& sessionSettings() const noexcept {
    return parts().pipeline._sessionSettings;
  }
  // The waiters of the next engine status.
  std::vector<rt::Completer<void>>& statusWaiters() const noexcept { return parts().pipeline._statusWaiters; }
  // The CPU readings of a sampled action, while one runs.
  std::shared_ptr<std::vector<double>>& cpuPercents() const noexcept { return parts().pipeline._cpuPercents; }
  // The passive sweep's scheduler, once built.
  SweepScheduler* sweep() const noexcept { return parts().sweeps.scheduler(); }
  // The servers of the directory, or the two built-in ones.
  std::vector<VpnServer> servers() const { return parts().directories.servers(); }
  EndpointMemoryStore& endpointMemory() const { return *_c._deps.endpointMemory; }
  // A change of the view state, published as the controller would.
  void publish(const ConnectionViewState::Changes& changes) const { _c._publish(changes); }
  // The controller's own collaborators, for a test that swaps one (the
  // connect function, the proxy lane, a random source) while it runs.
  ConnectionDeps& deps() const noexcept { return _c._deps; }
  // The user test a reconnect was made for (the plan path's), planted.
  std::optional<UserTestReconnect>& userTestReconnect() const noexcept {
    return parts().planPath._userTestReconnect;
  }
  // A user test runs (the plan experiments'), planted.
  bool& userTestRunning() const noexcept { return parts().experiments._userTestRunning; }
  // The kill switch the running session was launched with.
  std::optional<bool>& sessionKillSwitch() const noexcept { return slot()._sessionKillSwitch; }
  // The held-block resume's answer to one status, outside the stream (whose
  // other steps would move the state the case arranged).
  void resumeHeldBlock(const VpnStatus& status) const { parts().ends.resumeHeldBlock(status); }

  // The passive sweep's rule of when it may run, and one sweep, as its
  // scheduler runs them.
  bool sweepIdle() const { return parts().sweeps.sweepIdle(); }
  boost::asio::awaitable<void> passiveSweep() const { return parts().sweeps.passiveSweep(); }
  // The plan send's take of the user test waiting for the next plan.
  std::optional<AutoExperimentRequest> takeUserTestReconnect(const std::optional<EvidenceContext>& context,
                                                             MillisTime now) const {
    return parts().planPath.takeUserTestReconnect(context, now);
  }
  // The current session itself, for a fixture that plants it by
  // assignment.
  std::shared_ptr<Session>& sessionRef() const noexcept { return slot()._session; }

  // The reconnect for a learned MTU (a trial's when `trial`), as the MTU
  // work starts it.
  boost::asio::awaitable<void> reconnectForMtu(bool trial = false) const {
    return parts().ends.reconnectForMtu(trial);
  }

  // The steps the status pipeline hands a status to, for a bench that holds
  // some of them inert.
  StatusPipeline::Hooks& pipelineHooks() const noexcept { return parts().pipeline._hooks; }
  // A new attempt begun as a connect begins one, for a bench that sends
  // plans without the road.
  AttemptRef beginAttempt(ConnectOrigin origin) const { return slot().beginAttempt(origin); }

 private:
  AttemptSlot& slot() const noexcept { return parts().slot; }

  ConnectionController& _c;
};

// The components of `controller`, for a case that holds the controller only.
inline auto& partsOf(ConnectionController& controller) noexcept {
  return ControllerTestView(controller).parts();
}

}  // namespace qb::app
