#pragma once

// The controller's side of the speed experiment that carries no controller
// state: what a kept experiment says about the session's speed, the sorting
// of the optimizer's experiment requests by lane, the experiment id, the
// driver's fixed timing, and the window-on-screen flag the desktop shell
// feeds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/engine/tuning_profile.hpp"
#include "qb_core/experiment/auto_experiment_driver.hpp"
#include "qb_core/experiment/experiment_lifecycle.hpp"
#include "qb_core/optimizer/evidence_context.hpp"
#include "qb_core/optimizer/optimizer_input.hpp"
#include "qb_core/speed/speed_endpoint.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"
#include "qb_core/util/secure_random.hpp"

namespace qb::app {

// What a kept experiment says about the session it ran on.
struct ExperimentSessionSpeed {
  double downMbps = 0;
  double upMbps = 0;
  std::optional<std::chrono::microseconds> latency;
  std::optional<int> flows;  // 1 or 8
  bool measuredOverUdp = false;

  // The record with this speed ("speedSource" "experiment"); an absent
  // latency or flow count keeps the record's.
  DiagnosticsEntry apply(const DiagnosticsEntry& record) const;
};

// The session's speed from a finished test, or none after telling
// `noSpeed` why not.
std::optional<ExperimentSessionSpeed> experimentSessionSpeed(
    const ExperimentRun& run, const AutoExperimentRequest& request, const TuningProfile& profile,
    const std::function<void(const std::string& why)>& noSpeed);

struct ConnectExperimentRequests {
  std::map<AutoLane, AutoExperimentRequest> perLane;
  std::optional<AutoExperimentRequest> request;
};

// The session's request (the user test's, else the TCP decision's) and each
// lane's own request, in the order of `perLane`.
ConnectExperimentRequests connectExperimentRequests(
    const std::vector<std::pair<AutoLane, AutoDecision>>& perLane, const std::optional<AutoDecision>& tcp,
    const std::optional<AutoExperimentRequest>& userTest);

// What the plan path hands the driver of a run.
struct ExperimentDriverArgs {
  std::optional<AutoExperimentRequest> request;
  std::map<AutoLane, AutoExperimentRequest> requests;
  EvidenceContext context;
  std::string accountScope;
  SpeedEndpoint testPoint;
  ServerIdSet dialedServerIds;
};

// "x" and 15 lower-case hex digits.
std::string newExperimentId(RandomSource& random);

// The driver's timing: one constant (60 s, 10 s, 5 s, 600 s, 10 s, 2 s, 12 s).
AutoExperimentTiming autoExperimentTimingProvider();

// Whether the app's window is being drawn. The desktop shell sets it from
// its own thread on show, hide and minimise; the controller reads it on the
// core thread. True until the shell says otherwise (not known yet).
class AppUiDrawing {
 public:
  void set(bool drawing) noexcept { _drawing.store(drawing, std::memory_order_relaxed); }
  bool operator()() const noexcept { return _drawing.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> _drawing{true};
};

}  // namespace qb::app
