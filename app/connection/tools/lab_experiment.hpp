#pragma once

// The speed experiment side of qb-connection-lab. So that a test runs when
// asked, whatever the optimizer would ask for, the lab makes the plan
// session itself rather than through the plan path: the plan built on the
// core's builder over the account service's directory and the controller's
// ranking, handed to the helper, and the session and plan run recorded
// around it as the plan path records them. The run's driver is the
// controller's own (`PlanExperiments::experimentDriver`), fed each status of the session
// here as the plan status road feeds it in the app, with the lab's timing.
//
// Commands:
//   experiment auto [SECONDS]   a plan session whose driver runs an automatic
//                               test once the session is SECONDS up (60 by
//                               default) and quiet
//   experiment user             a plan session whose request only a user may
//                               start, then the user's test on it
//   ledger                      the experiment ledger's entries
// Output:
//   plan PLANID                 the helper took the plan
//   usertest done [REFUSAL]     the user's test ended; the driver's refusal
//                               when it refused
//   ledger N [KIND STATE DOWN UP]...   N entries: kind, state, bytes down and
//                               up (used once settled, reserved while open)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/connection/session.hpp"
#include "app/connection/tools/lab_account.hpp"
#include "qb_core/auto/auto_events.hpp"
#include "qb_core/auto/auto_observation.hpp"
#include "qb_core/engine/plan_request.hpp"
#include "qb_core/experiment/auto_experiment_driver.hpp"
#include "qb_core/optimizer/optimizer_input.hpp"

namespace qb::app::tools {

// The lab's tests: the profile the plan's first stage carries (8
// connections, half duplex, no UDP acceleration), with rates that size the
// automatic test well inside the day's automatic bytes. The user's test asks
// more than the day allows, so only the user may start it.
inline AutoExperimentRequest labExperimentRequest(bool userOnly) {
  AutoExperimentRequest request;
  request.purpose = AutoExperimentPurpose::challenger;
  request.pair = AutoCountCandidate{.count = kDefaultStageProfile.count, .half = kDefaultStageProfile.half};
  request.rates = AutoRates{.down = 40'000'000, .up = 20'000'000, .floor = false};
  request.dailyBytes = kAutoDailyBytes;
  request.bytes = userOnly ? kAutoDailyBytes * 2 : 22'500'000;
  request.userOnly = userOnly;
  request.lane = AutoLane::tcpPrimary;
  return request;
}

class ExperimentLabController : public LabController {
 public:
  // The plan sessions this tool makes take their statuses here, through the
  // plan status seam of `deps`; the road's own plans keep the plan path's.
  explicit ExperimentLabController(ConnectionDeps deps)
      : LabController(_withPlanStatus(std::move(deps), this)) {}

  // Connects the lab's plan session with a driver for `request`; ends once
  // the helper took the plan. Throws when no plan can be made or sent.
  boost::asio::awaitable<void> connectPlan(AutoExperimentRequest request, AutoExperimentTiming timing);
  // The user's test on the lab's plan session: "usertest done [REFUSAL]".
  boost::asio::awaitable<void> userTest();
  std::string ledgerLine() const;

 private:
  static ConnectionDeps _withPlanStatus(ConnectionDeps deps, ExperimentLabController* self) {
    deps.planStatusFirst = [self](PlanRun& run, const VpnStatus& status) {
      return self->_takePlanStatus(run, status);
    };
    return deps;
  }
  // A status of a plan this tool made, fed to its driver; false for the
  // road's own plans.
  bool _takePlanStatus(PlanRun& run, const VpnStatus& status);
  boost::asio::awaitable<std::string> _scopeOf(helper::HelperClient& client, const std::string& user);
  std::shared_ptr<Session> _labSession(const AutoPlanV1& plan, const ConnectRequest& request,
                                       const NetworkFingerprint& fingerprint, const std::string& scope);
  // The current run's driver heard of its connect.
  bool _sawConnected = false;
  // The plan this tool made itself; the road's own plans are not its.
  std::optional<std::string> _labPlanId;
};

}  // namespace qb::app::tools
