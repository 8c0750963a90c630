// The speed experiment of a plan run (PlanExperiments, plan_experiments.hpp):
// its driver, the host answers it reads, the runner adapter that picks the
// test point, and the speed a kept test gives the session.

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "app/connection/connect_tuning.hpp"
#include "app/connection/endpoint_pick.hpp"
#include "app/connection/mtu_work.hpp"
#include "app/connection/network_cost.hpp"
#include "app/connection/plan_experiments.hpp"
#include "app/connection/plan_gate.hpp"
#include "app/connection/plan_path.hpp"
#include "app/connection/status_display.hpp"
#include "app/connection/status_notes.hpp"
#include "app/connection/status_pipeline.hpp"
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

PlanExperiments::PlanExperiments(const ControllerContext& ctx, Parts parts, Hooks hooks)
    : _ctx(ctx),
      _plan(parts.plan),
      _display(parts.display),
      _notes(parts.notes),
      _tuning(parts.tuning),
      _pick(parts.pick),
      _mtu(parts.mtu),
      _gate(parts.gate),
      _pipeline(parts.pipeline),
      _hooks(std::move(hooks)) {}

bool PlanExperiments::_current(const PlanRun& run) const {
  const PlanRunSlot& slot = _plan.run();
  return slot && &*slot == &run;
}

std::shared_ptr<AutoExperimentDriver> PlanExperiments::experimentDriver(PlanRun& run,
                                                                        ExperimentDriverArgs args) {
  // The host and the hook hold the run weakly: the driver never keeps a run
  // alive, and a run that is no longer the controller's answers "not live".
  std::weak_ptr<PlanRun> weak;
  if (_current(run)) weak = _plan.run().shared();
  const auto life = _ctx.life.view();

  AutoExperimentSetup setup;
  setup.capRevision = args.context.cap.revision;
  setup.context = std::move(args.context);
  setup.host = experimentHost(weak);
  setup.requests = std::move(args.requests);
  setup.learningEpoch = run.learningEpoch;
  setup.updateLearning = [store = _ctx.deps.learning](const LearningChange& change, std::uint64_t since) {
    if (store) store->update(change, since);
  };
  // Without a ledger store no test may spend bytes: the run fails before it
  // reserves any.
  setup.loadLedger = [store = _ctx.deps.ledger](MillisTime now) {
    if (!store) throw UnimplementedError("no experiment ledger");
    return store->load(now);
  };
  setup.saveLedger = [store = _ctx.deps.ledger](const ExperimentLedger& ledger) {
    if (store) store->save(ledger);
  };
  setup.newId = [random = &_plan.planRandom()] { return newExperimentId(*random); };
  setup.clock = _ctx.deps.now;
  setup.onResult = [this, life, weak](const ExperimentRun& experiment, const AutoExperimentRequest& request) {
    if (!life.alive()) return;
    const auto kept = weak.lock();
    if (!kept) return;
    try {
      keepExperimentSpeed(*kept, experiment, request);
    } catch (const std::exception& e) {
      _log("experiment: keeping its speed failed (" + errorTypeName(e) + ")");
    }
  };
  setup.planId = run.id.value_or("");
  setup.request = std::move(args.request);
  setup.runner = experimentRunner(std::move(args.testPoint), std::move(args.dialedServerIds));
  setup.accountScope = std::move(args.accountScope);
  setup.timing = _ctx.deps.tuning.experimentTiming;
  setup.log = [log = _ctx.deps.log](const std::string& line) {
    if (log) log->write(line);
  };
  setup.scrub = [scrub = _ctx.deps.scrub](std::string_view text) {
    return scrub ? scrub(text) : std::string("-");
  };
  return std::make_shared<AutoExperimentDriver>(_ctx.deps.executor, std::move(setup));
}

ExperimentHost PlanExperiments::experimentHost(std::weak_ptr<PlanRun> run) {
  const auto life = _ctx.life.view();
  const auto wait = _ctx.deps.tuning.experimentTiming.statusWait;
  // Every answer is read when the driver asks; once the controller is gone
  // the answers are those that start nothing.
  ExperimentHost host;
  host.dataSavingNow = [this, life, run]() -> std::optional<bool> {
    if (!life.alive()) return std::nullopt;
    return experimentDataSavingNow(run.lock().get());
  };
  host.status = [this, life] { return life.alive() ? _display.status() : disconnectedStatus(); };
  host.live = [this, life, run] { return life.alive() && experimentLive(run.lock().get()); };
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
    return _tuning.powerSaving("auto");
  };
  host.cpuRefusalIsEvidence = [this, life] { return life.alive() && _experimentCpuRefusalIsEvidence(); };
  host.nextStatus = [this, life, wait]() -> asio::awaitable<void> {
    if (!life.alive()) return glueNothing();
    return _experimentNextStatus(wait);
  };
  return host;
}

bool PlanExperiments::experimentLive(const PlanRun* run) const {
  if (!_mounted() || !run || !_current(*run) || run->stopped) return false;
  if (_display.status().state != VpnState::connected) return false;
  return _ctx.session() && run->id && _ctx.session()->planId == run->id;
}

bool PlanExperiments::_experimentBusy() const { return _hooks.ownTests() > 0 || _ctx.view().busy; }

bool PlanExperiments::_experimentCpuRoom() const {
  if (!_notes.cpuSample()) return false;
  return mayStepUp(_notes.cpuAgeNow(), _notes.cpuSamples(), _ctx.deps.tuning.cpuStepUpWithoutMachineLoad);
}

std::optional<std::string> PlanExperiments::_experimentCpuRoomWhyNot() const {
  if (!_notes.cpuSample()) return std::string("no CPU sample");
  return stepUpRefusal(_notes.cpuAgeNow(), _notes.cpuSamples(), _ctx.deps.tuning.cpuStepUpWithoutMachineLoad);
}

bool PlanExperiments::_experimentOtherLoad() const {
  return _notes.cpuSample() && otherLoadNow(_notes.cpuAgeNow(), _notes.cpuSamples(), _notes.cpuSampleQuiet());
}

bool PlanExperiments::_experimentCpuUnattributed() const {
  return _notes.cpuSample() && cpuPressureSource(_notes.cpuAgeNow(), _notes.cpuSamples(),
                                                 _notes.cpuSampleQuiet()) == CpuPressureSource::tunnelTraffic;
}

std::optional<bool> PlanExperiments::experimentDataSavingNow(const PlanRun* run) {
  if (!run) return std::nullopt;
  // A metered run's bytes are the day's metered budget's concern.
  if (run->metered) return false;
  return _gate.gateCache().savingNow(run->fingerprint ? costNetOf(*run->fingerprint) : std::nullopt);
}

bool PlanExperiments::_experimentCpuRefusalIsEvidence() const {
  // Where the CPU may step up without a machine-load reading, a window on
  // screen may be what kept the CPU busy: only a refusal while it is not
  // drawn counts against UDP acceleration.
  if (!_ctx.deps.tuning.cpuStepUpWithoutMachineLoad) return true;
  return _ctx.deps.appUiDrawingProvider && !(*_ctx.deps.appUiDrawingProvider)();
}

asio::awaitable<void> PlanExperiments::_experimentNextStatus(std::chrono::milliseconds wait) {
  const auto life = _ctx.life.view();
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

ExperimentTestRunner PlanExperiments::experimentRunner(SpeedEndpoint testPoint, ServerIdSet dialedServerIds) {
  return
      [this, life = _ctx.life.view(), testPoint = std::move(testPoint), dialed = std::move(dialedServerIds)](
          ExperimentTestPlan plan, ExperimentAbort abort, ExperimentCounterRead counters,
          ExperimentCarrierRead carrier, bool user) -> asio::awaitable<ExperimentTestResult> {
        if (!life.alive()) return glueAborted();
        return _runExperimentTest(testPoint, dialed, std::move(plan), std::move(abort), std::move(counters),
                                  std::move(carrier), user);
      };
}

asio::awaitable<ExperimentTestResult> PlanExperiments::_runExperimentTest(
    SpeedEndpoint testPoint, ServerIdSet dialed, ExperimentTestPlan plan, ExperimentAbort abort,
    ExperimentCounterRead counters, ExperimentCarrierRead carrier, bool user) {
  const auto life = _ctx.life.view();
  const std::optional<std::string> serverId = _display.status().serverId;
  if (testPoint.isNode()) {
    if (!serverId) co_return ExperimentTestResult::only("noTestPoint");
    if (!user && _hooks.nodeMeasureKnownMissing(*serverId)) {
      _log("auto experiment: the measurement endpoint of " + *serverId +
           " did not answer lately; no test on this connection");
      co_return ExperimentTestResult::only("noTestPoint");
    }
    // The node the session runs on now, which may not be the plan's first;
    // the plan chose a node point, so node measuring is on for it.
    if (auto own = nodeMeasureEndpointFor(serverId, true, _pick.registry())) testPoint = std::move(*own);
  }
  // The runner stays in this frame while it runs.
  const ExperimentRunnerFn runner = _ctx.deps.tuning.experimentRunner;
  if (!runner) co_return ExperimentTestResult::only("noTestPoint");
  // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
  ExperimentRunArgs args{std::move(abort), std::move(carrier), std::move(counters), std::move(dialed)};
  ExperimentTestResult result = co_await runner(testPoint, std::move(plan), std::move(args));
  if (!life.alive()) co_return result;
  _hooks.noteNodePoint(testPoint, serverId.value_or(""), result.issues,
                       user ? "test now" : "auto experiment");
  co_return result;
}

void PlanExperiments::keepExperimentSpeed(PlanRun& run, const ExperimentRun& experiment,
                                          const AutoExperimentRequest& request) {
  if (!_mounted() || !_ctx.session() || !_current(run) || !run.id || _ctx.session()->planId != run.id) return;
  const std::shared_ptr<Session> session = _ctx.session();
  if (const auto stall = experimentStallInput(experiment)) {
    noteExperimentStall(*session, *stall);
    // A user's test running now holds the re-probe back.
    if (!_ctx.view().testing) _mtu.reprobeIfWanted(session);
  }
  const auto speed = experimentSessionSpeed(
      experiment, request, session->entry.profile, [this, &experiment](const std::string& why) {
        if (experiment.result) _log("experiment: the session keeps no speed of it (" + why + ")");
      });
  if (!speed) return;
  // A speed the session measured otherwise (the quick test) stays.
  if (session->entry.hasMeasuredSpeed()) return;
  session->entry = speed->apply(session->entry);
  _hooks.save(*session);
  _log("experiment: the session's speed " + glueOneDecimal(speed->downMbps) + " / " +
       glueOneDecimal(speed->upMbps) + " Mbit/s (from the " +
       (request.purpose == AutoExperimentPurpose::discovery ? "discovery sample" : "kept test") + ")");
}

}  // namespace qb::app
