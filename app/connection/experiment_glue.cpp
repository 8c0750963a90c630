// The controller's side of the speed experiment: the driver of a plan run,
// the host answers it reads from the controller, the runner adapter that
// picks the test point, and the speed a kept test gives the session.

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "app/connection/connection_controller.hpp"
#include "qb_core/optimizer/cpu_budget.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

asio::awaitable<bool> glueAnswer(bool value) { co_return value; }
asio::awaitable<void> glueNothing() { co_return; }
asio::awaitable<ExperimentTestResult> glueAborted() {
  ExperimentTestResult gone;
  gone.aborted = true;
  co_return gone;
}

std::string glueOneDecimal(double value) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

}  // namespace

std::shared_ptr<AutoExperimentDriver> ConnectionController::_experimentDriver(PlanRun& run,
                                                                              ExperimentDriverArgs args) {
  // The host and the hook hold the run weakly: the driver never keeps a run
  // alive, and a run that is no longer the controller's answers "not live".
  std::weak_ptr<PlanRun> weak;
  if (_planRun && &*_planRun == &run) weak = _planRun.shared();
  const auto life = _life.view();

  AutoExperimentSetup setup;
  setup.capRevision = args.context.cap.revision;
  setup.context = std::move(args.context);
  setup.host = _experimentHost(weak);
  setup.requests = std::move(args.requests);
  setup.learningEpoch = run.learningEpoch;
  setup.updateLearning = [store = _deps.learning](const LearningChange& change, std::uint64_t since) {
    if (store) store->update(change, since);
  };
  // Without a ledger store no test may spend bytes: the run fails before it
  // reserves any.
  setup.loadLedger = [store = _deps.ledger](MillisTime now) {
    if (!store) throw UnimplementedError("no experiment ledger");
    return store->load(now);
  };
  setup.saveLedger = [store = _deps.ledger](const ExperimentLedger& ledger) {
    if (store) store->save(ledger);
  };
  setup.newId = [random = &_planRandom()] { return newExperimentId(*random); };
  setup.clock = _deps.now;
  setup.onResult = [this, life, weak](const ExperimentRun& experiment, const AutoExperimentRequest& request) {
    if (!life.alive()) return;
    const auto kept = weak.lock();
    if (!kept) return;
    try {
      _keepExperimentSpeed(*kept, experiment, request);
    } catch (const std::exception& e) {
      _log("experiment: keeping its speed failed (" + errorTypeName(e) + ")");
    }
  };
  setup.planId = run.id.value_or("");
  setup.request = std::move(args.request);
  setup.runner = _experimentRunner(std::move(args.testPoint), std::move(args.dialedServerIds));
  setup.accountScope = std::move(args.accountScope);
  setup.timing = _deps.tuning.experimentTiming;
  setup.log = [log = _deps.log](const std::string& line) {
    if (log) log->write(line);
  };
  setup.scrub = [scrub = _deps.scrub](std::string_view text) {
    return scrub ? scrub(text) : std::string("-");
  };
  return std::make_shared<AutoExperimentDriver>(_deps.executor, std::move(setup));
}

ExperimentHost ConnectionController::_experimentHost(std::weak_ptr<PlanRun> run) {
  const auto life = _life.view();
  const auto wait = _deps.tuning.experimentTiming.statusWait;
  // Every answer is read when the driver asks; once the controller is gone
  // the answers are those that start nothing.
  ExperimentHost host;
  host.dataSavingNow = [this, life, run]() -> std::optional<bool> {
    if (!life.alive()) return std::nullopt;
    return _experimentDataSavingNow(run.lock().get());
  };
  host.status = [this, life] { return life.alive() ? _display.status() : disconnectedStatus(); };
  host.live = [this, life, run] { return life.alive() && _experimentLive(run.lock().get()); };
  host.busy = [this, life] { return !life.alive() || _experimentBusy(); };
  host.cpuRoom = [this, life] { return life.alive() && _experimentCpuRoom(); };
  host.cpuRoomWhyNot = [this, life]() -> std::optional<std::string> {
    if (!life.alive()) return std::string("no CPU sample");
    return _experimentCpuRoomWhyNot();
  };
  host.otherLoad = [this, life] { return life.alive() && _experimentOtherLoad(); };
  host.cpuUnattributed = [this, life] { return life.alive() && _experimentCpuUnattributed(); };
  host.cpuSampleNotQuiet = [this, life] { return !life.alive() || _notes.cpuSampleQuiet() != true; };
  host.powerSaving = [this, life]() -> asio::awaitable<bool> {
    if (!life.alive()) return glueAnswer(true);
    return _tuning._powerSaving("auto");
  };
  host.cpuRefusalIsEvidence = [this, life] { return life.alive() && _experimentCpuRefusalIsEvidence(); };
  host.nextStatus = [this, life, wait]() -> asio::awaitable<void> {
    if (!life.alive()) return glueNothing();
    return _experimentNextStatus(wait);
  };
  return host;
}

bool ConnectionController::_experimentLive(const PlanRun* run) const {
  if (!mounted() || !run || !_planRun || &*_planRun != run || run->stopped) return false;
  if (_display.status().state != VpnState::connected) return false;
  return _session && run->id && _session->planId == run->id;
}

bool ConnectionController::_experimentBusy() const { return _measures.legacyTests() > 0 || state().busy; }

bool ConnectionController::_experimentCpuRoom() const {
  if (!_notes.cpuSample()) return false;
  return mayStepUp(_notes._cpuAgeNow(), _notes.cpuSamples(), _deps.tuning.cpuStepUpWithoutMachineLoad);
}

std::optional<std::string> ConnectionController::_experimentCpuRoomWhyNot() const {
  if (!_notes.cpuSample()) return std::string("no CPU sample");
  return stepUpRefusal(_notes._cpuAgeNow(), _notes.cpuSamples(), _deps.tuning.cpuStepUpWithoutMachineLoad);
}

bool ConnectionController::_experimentOtherLoad() const {
  return _notes.cpuSample() &&
         otherLoadNow(_notes._cpuAgeNow(), _notes.cpuSamples(), _notes.cpuSampleQuiet());
}

bool ConnectionController::_experimentCpuUnattributed() const {
  return _notes.cpuSample() && cpuPressureSource(_notes._cpuAgeNow(), _notes.cpuSamples(),
                                                 _notes.cpuSampleQuiet()) == CpuPressureSource::tunnelTraffic;
}

std::optional<bool> ConnectionController::_experimentDataSavingNow(const PlanRun* run) {
  if (!run) return std::nullopt;
  // A metered run's bytes are the day's metered budget's concern.
  if (run->metered) return false;
  return _planGating.gateCache().savingNow(run->fingerprint ? _costNetOf(*run->fingerprint) : std::nullopt);
}

bool ConnectionController::_experimentCpuRefusalIsEvidence() const {
  // Where the CPU may step up without a machine-load reading, a window on
  // screen may be what kept the CPU busy: only a refusal while it is not
  // drawn counts against UDP acceleration.
  if (!_deps.tuning.cpuStepUpWithoutMachineLoad) return true;
  return _deps.appUiDrawingProvider && !(*_deps.appUiDrawingProvider)();
}

asio::awaitable<void> ConnectionController::_experimentNextStatus(std::chrono::milliseconds wait) {
  const auto life = _life.view();
  rt::Completer<void> waiter;
  _pipeline.addStatusWaiter(waiter);
  bool released = false;
  try {
    co_await rt::withTimeout(waiter.wait(), wait);
    released = true;
  } catch (const rt::TimeoutError&) {
  }
  // A waiter the time ran out on leaves the list, so it never grows.
  if (!released && life.alive()) _pipeline.dropStatusWaiter(waiter);
}

ExperimentTestRunner ConnectionController::_experimentRunner(SpeedEndpoint testPoint,
                                                             ServerIdSet dialedServerIds) {
  return [this, life = _life.view(), testPoint = std::move(testPoint), dialed = std::move(dialedServerIds)](
             ExperimentTestPlan plan, ExperimentAbort abort, ExperimentCounterRead counters,
             ExperimentCarrierRead carrier, bool user) -> asio::awaitable<ExperimentTestResult> {
    if (!life.alive()) return glueAborted();
    return _runExperimentTest(testPoint, dialed, std::move(plan), std::move(abort), std::move(counters),
                              std::move(carrier), user);
  };
}

asio::awaitable<ExperimentTestResult> ConnectionController::_runExperimentTest(
    SpeedEndpoint testPoint, ServerIdSet dialed, ExperimentTestPlan plan, ExperimentAbort abort,
    ExperimentCounterRead counters, ExperimentCarrierRead carrier, bool user) {
  const auto life = _life.view();
  const std::optional<std::string> serverId = _display.status().serverId;
  if (testPoint.isNode()) {
    if (!serverId) co_return ExperimentTestResult::only("noTestPoint");
    if (!user && _measures.nodeMeasureKnownMissing(*serverId)) {
      _log("auto experiment: the measurement endpoint of " + *serverId +
           " did not answer lately; no test on this connection");
      co_return ExperimentTestResult::only("noTestPoint");
    }
    // The node the session runs on now, which may not be the plan's first;
    // the plan chose a node point, so node measuring is on for it.
    if (auto own = nodeMeasureEndpointFor(serverId, true, _road._registry())) testPoint = std::move(*own);
  }
  // The runner stays in this frame while it runs.
  const ExperimentRunnerFn runner = _deps.tuning.experimentRunner;
  if (!runner) co_return ExperimentTestResult::only("noTestPoint");
  // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
  ExperimentRunArgs args{std::move(abort), std::move(carrier), std::move(counters), std::move(dialed)};
  ExperimentTestResult result = co_await runner(testPoint, std::move(plan), std::move(args));
  if (!life.alive()) co_return result;
  _measures.noteNodePoint(testPoint, serverId.value_or(""), result.issues,
                          user ? "test now" : "auto experiment");
  co_return result;
}

void ConnectionController::_keepExperimentSpeed(PlanRun& run, const ExperimentRun& experiment,
                                                const AutoExperimentRequest& request) {
  if (!mounted() || !_session || !_planRun || &*_planRun != &run || !run.id || _session->planId != run.id)
    return;
  const std::shared_ptr<Session> session = _session;
  if (const auto stall = experimentStallInput(experiment)) {
    _noteExperimentStall(*session, *stall);
    // A user's test running now holds the re-probe back.
    if (!state().testing) _mtu._reprobeIfWanted(session);
  }
  const auto speed = experimentSessionSpeed(
      experiment, request, session->entry.profile, [this, &experiment](const std::string& why) {
        if (experiment.result) _log("experiment: the session keeps no speed of it (" + why + ")");
      });
  if (!speed) return;
  // A speed the session measured otherwise (the quick test) stays.
  if (session->entry.hasMeasuredSpeed()) return;
  session->entry = speed->apply(session->entry);
  _save(*session);
  _log("experiment: the session's speed " + glueOneDecimal(speed->downMbps) + " / " +
       glueOneDecimal(speed->upMbps) + " Mbit/s (from the " +
       (request.purpose == AutoExperimentPurpose::discovery ? "discovery sample" : "kept test") + ")");
}

void ConnectionController::_stopPlanDriver(PlanRun& run) {
  if (run.driver) run.driver->stop();
}

}  // namespace qb::app
