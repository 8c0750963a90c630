// The controller's side of the speed experiment: the driver of a plan run,
// the host answers it reads from the controller, the runner adapter that
// picks the test point, and the speed a kept test gives the session.

#include "app/connection/connection_controller.hpp"

namespace qb::app {

namespace asio = boost::asio;

std::shared_ptr<AutoExperimentDriver> ConnectionController::_experimentDriver(PlanRun& /*run*/,
                                                                              ExperimentDriverArgs /*args*/) {
  return nullptr;
}

ExperimentHost ConnectionController::_experimentHost(std::weak_ptr<PlanRun> /*run*/) { return {}; }

bool ConnectionController::_experimentLive(const PlanRun* /*run*/) const { return false; }
bool ConnectionController::_experimentBusy() const { return true; }
bool ConnectionController::_experimentCpuRoom() const { return false; }
std::optional<std::string> ConnectionController::_experimentCpuRoomWhyNot() const { return std::nullopt; }
bool ConnectionController::_experimentOtherLoad() const { return false; }
bool ConnectionController::_experimentCpuUnattributed() const { return false; }
std::optional<bool> ConnectionController::_experimentDataSavingNow(const PlanRun* /*run*/) { return std::nullopt; }
bool ConnectionController::_experimentCpuRefusalIsEvidence() const { return true; }

asio::awaitable<void> ConnectionController::_experimentNextStatus(std::chrono::milliseconds /*wait*/) { co_return; }

ExperimentTestRunner ConnectionController::_experimentRunner(SpeedEndpoint /*testPoint*/,
                                                             ServerIdSet /*dialedServerIds*/) {
  return {};
}

asio::awaitable<ExperimentTestResult> ConnectionController::_runExperimentTest(
    SpeedEndpoint /*testPoint*/, ServerIdSet /*dialed*/, ExperimentTestPlan /*plan*/, ExperimentAbort /*abort*/,
    ExperimentCounterRead /*counters*/, ExperimentCarrierRead /*carrier*/, bool /*user*/) {
  co_return ExperimentTestResult::only("noTestPoint");
}

void ConnectionController::_keepExperimentSpeed(PlanRun& /*run*/, const ExperimentRun& /*experiment*/,
                                                const AutoExperimentRequest& /*request*/) {}

void ConnectionController::_stopPlanDriver(PlanRun& run) {
  if (run.driver) run.driver->stop();
}

// ---- the free functions -----------------------------------------------------

DiagnosticsEntry ExperimentSessionSpeed::apply(const DiagnosticsEntry& record) const { return record; }

std::optional<ExperimentSessionSpeed> experimentSessionSpeed(
    const ExperimentRun& /*run*/, const AutoExperimentRequest& /*request*/, const TuningProfile& /*profile*/,
    const std::function<void(const std::string& why)>& /*noSpeed*/) {
  return std::nullopt;
}

ConnectExperimentRequests connectExperimentRequests(
    const std::vector<std::pair<AutoLane, AutoDecision>>& /*perLane*/, const std::optional<AutoDecision>& /*tcp*/,
    const std::optional<AutoExperimentRequest>& userTest) {
  return {{}, userTest};
}

std::string newExperimentId(RandomSource& /*random*/) { return "x000000000000000"; }

AutoExperimentTiming autoExperimentTimingProvider() { return AutoExperimentTiming{}; }

}  // namespace qb::app
