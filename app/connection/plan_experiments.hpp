#pragma once

// The speed experiments of an Automatic plan run: the driver the plan path
// hands a run (experiment_glue.cpp), the host answers it reads, each at the
// moment it asks, the runner adapter that picks the test point, the speed a
// kept test gives the session; and the user's speed test
// (user_speed_measure.cpp): its offer in the view state, its run through the
// run's driver (180 s at most), its refusal, its history record and the
// stall it may show. It owns whether a user test runs; only this class
// writes it. It reads the plan path's run, and reaches the app's own
// measurements (their count, the test points' holds, the stalls) and the
// session record's save through named hooks.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/connection/controller_context.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/experiment_glue.hpp"
#include "qb_core/experiment/auto_experiment_driver.hpp"
#include "qb_core/speed/speed_endpoint.hpp"
#include "qb_core/speed/throughput_run.hpp"

namespace qb::app {

class EndpointPick;
class ConnectTuning;
class MtuWork;
class PlanGate;
class PlanPath;
class StatusDisplay;
class StatusNotes;
class StatusPipeline;

// What the experiments ask of the flows beside them.
struct PlanExperimentsHooks {
  // The app's own measurements running now (they hold a test back).
  std::function<int()> ownTests;
  // The server's in-tunnel point did not answer lately.
  std::function<bool(const std::string& serverId)> nodeMeasureKnownMissing;
  // Why a measurement found nothing, logged; the point's hold kept.
  std::function<void(const std::optional<SpeedEndpoint>&, const std::string& serverId,
                     const std::vector<std::string>& errors, const std::string& label)>
      noteNodePoint;
  // A test with a latency and no download rate counts against the network.
  std::function<void(Session&, const ThroughputResult&)> noteStall;
  // The session's record stored.
  std::function<void(Session&)> save;
};

class PlanExperiments {
 public:
  using Hooks = PlanExperimentsHooks;
  struct Parts {
    const PlanPath& plan;
    StatusDisplay& display;
    StatusNotes& notes;
    ConnectTuning& tuning;
    EndpointPick& pick;
    MtuWork& mtu;
    PlanGate& gate;
    StatusPipeline& pipeline;
  };
  PlanExperiments(const ControllerContext& ctx, Parts parts, Hooks hooks);
  PlanExperiments(const PlanExperiments&) = delete;
  PlanExperiments& operator=(const PlanExperiments&) = delete;

  // ---- the experiment glue (experiment_glue.cpp) -------------------------------
  // The driver of the run's experiment; the caller keeps it in `run.driver`.
  std::shared_ptr<AutoExperimentDriver> experimentDriver(PlanRun& run, ExperimentDriverArgs args);
  // The driver's questions answered from the controller, each read at the
  // moment it is asked, for this run only.
  ExperimentHost experimentHost(std::weak_ptr<PlanRun> run);
  // The run may test now: the plan path's, not stopped, its session
  // connected.
  bool experimentLive(const PlanRun* run) const;
  // The link's data saving as the cost cache knows it; false for a metered
  // run (the day's budget rules it), none without a run.
  std::optional<bool> experimentDataSavingNow(const PlanRun* run);
  // The runner adapter: the node point of the status's server, the hold of
  // a point that did not answer, the providers' runner, the note of what it
  // found.
  ExperimentTestRunner experimentRunner(SpeedEndpoint testPoint, ServerIdSet dialedServerIds);
  // The result hook: a kept automatic test becomes the speed of the
  // session's record, unless the record has one.
  void keepExperimentSpeed(PlanRun& run, const ExperimentRun& experiment,
                           const AutoExperimentRequest& request);

  // ---- the user speed test (user_speed_measure.cpp) -----------------------------
  // The offer of a user test into the view state, when it changed: for a
  // connected plan session whose driver offers one.
  void publishUserTestOffer(PlanRun& run);
  // Runs the user's test through the run's driver, for at most 180 s (the
  // driver stopped then), and ends it with `afterUserTest`. Nothing without
  // a driver, or for a run that is no longer the plan path's.
  boost::asio::awaitable<void> startUserTest(PlanRun& run);
  // The end of a user test: the view's `testing` and refusal, the offer
  // again after a refusal, the stall and the history record of a result.
  void afterUserTest(PlanRun& run, std::optional<ExperimentRun> result);
  // One stalled experiment per session counts against the network.
  void noteExperimentStall(Session& session, const ThroughputResult& stall);
  // A user test runs (the view's `testing` stays while it does).
  bool userTestRunning() const noexcept { return _userTestRunning; }

 private:
  friend class ControllerTestView;

  bool _experimentBusy() const;
  bool _experimentCpuRoom() const;
  std::optional<std::string> _experimentCpuRoomWhyNot() const;
  bool _experimentOtherLoad() const;
  bool _experimentCpuUnattributed() const;
  bool _experimentCpuRefusalIsEvidence() const;
  // Completes at the next engine status, or after `wait`.
  boost::asio::awaitable<void> _experimentNextStatus(std::chrono::milliseconds wait);
  boost::asio::awaitable<ExperimentTestResult> _runExperimentTest(SpeedEndpoint testPoint, ServerIdSet dialed,
                                                                  ExperimentTestPlan plan,
                                                                  ExperimentAbort abort,
                                                                  ExperimentCounterRead counters,
                                                                  ExperimentCarrierRead carrier, bool user);
  // The run is the plan path's run in force.
  bool _current(const PlanRun& run) const;
  // The history record of a finished user test on the session.
  DiagnosticsEntry _userTestEntry(const Session& session, const ExperimentTestResult& result) const;

  void _log(std::string_view line) const { _ctx.log(line); }
  void _publish(const ConnectionViewState::Changes& changes) const { _ctx.publish(changes); }
  bool _mounted() const { return _ctx.mounted(); }

  const ControllerContext& _ctx;
  const PlanPath& _plan;
  StatusDisplay& _display;
  StatusNotes& _notes;
  ConnectTuning& _tuning;
  EndpointPick& _pick;
  MtuWork& _mtu;
  PlanGate& _gate;
  StatusPipeline& _pipeline;
  Hooks _hooks;

  bool _userTestRunning = false;
};

}  // namespace qb::app
