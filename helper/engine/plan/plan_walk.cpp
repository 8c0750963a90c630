/*
 * Walks the stages of an Automatic plan in order until an attempt connects or something else ends
 * the walk. Each stage is first reduced to the attempts that can run here, which are then taken
 * one at a time, each with a window cut from the stage's clock. An attempt prepares or removes the
 * CDN bridge, calls the injected runner, reports events and cleans up; its result then ends the
 * walk or leads to the next attempt. The run, the prepared data and the engine's attempt records
 * are shared with the caller and changed on the way. An empty WalkAnswer means a stop or a
 * replacement.
 */
#include "helper/engine/plan/plan_walk.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "helper/engine/attempt/attempt.hpp"
#include "helper/engine/attempt/cdn_session.hpp"
#include "helper/engine/plan/plan_effective.hpp"
#include "helper/engine/plan/plan_profile.hpp"
#include "helper/engine/plan/plan_stage.hpp"
#include "helper/engine/ports/session_bridge.hpp"
#include "helper/engine/session/plan_costs.hpp"
#include "helper/engine/status_publisher.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

using WalkMs = std::chrono::milliseconds;

// Compared as text with an attempt's message, so it has to match that wording exactly; otherwise a
// missing adapter would be recorded as server_unreachable.
constexpr const char* kWalkAdapterNotRunning = "the VPN adapter is not running";

// The engine's own attempt over what the run prepared.
asio::awaitable<AttemptResult> walkEngineAttempt(EngineContext& ctx, PlanPrepared& prepared,
                                                 std::shared_ptr<Session> session, ReconnectEndpoint endpoint,
                                                 std::shared_ptr<PlanStep> step, std::int64_t windowMs) {
  AttemptOptions options;
  options.addresses = prepared.resolved;
  // The route the attempt reports is stored in prepared, which is captured by reference and so has
  // to outlive the attempt.
  options.noteRoute = [&prepared](const PhysicalRoute& route) { prepared.route = route; };
  options.step = std::move(step);
  // A window of zero or less is raised to 1 ms, so the attempt gets a positive limit.
  auto trying = attempt(ctx, std::move(session), std::move(endpoint), prepared.allowed,
                        WalkMs(std::max<std::int64_t>(1, windowMs)), std::move(options));
  co_return co_await std::move(trying);
}

// A failure the walk keeps as its last one: a window that ended is a
// server that did not answer in time, unless the adapter was not there.
AttemptResult walkRecodedFailure(const AttemptResult& result) {
  if (result.code != "window_ended") return result;
  // Works on a copy: walkStage goes on testing the code of the original result after it has stored
  // this one.
  AttemptResult kept = result;
  kept.code = result.message == kWalkAdapterNotRunning ? "internal" : "server_unreachable";
  return kept;
}

// A window that ran out is reported as cancelled, although the walk records the same result as
// server_unreachable or internal. A result whose outcome is cancelled does not come here, because
// attempt() returns before its end event.
std::string walkAttemptEndOutcome(const AttemptResult& result) {
  switch (result.outcome) {
    case Outcome::connected:
      return "connected";
    case Outcome::rejected:
      return "terminal";
    default:
      return result.code == "window_ended" ? "cancelled" : "failed";
  }
}

// The fields of one plan event; the rest stay unset.
struct WalkEventFields {
  // Both pointers are borrowed; the callers point them at a stage and a step that stay alive
  // during the call.
  const AutoStageV1* stage = nullptr;
  const PlanAttempt* attempt = nullptr;
  std::optional<std::string> attemptId = std::nullopt;
  std::optional<std::string> outcome = std::nullopt;
  std::optional<std::string> errorCode = std::nullopt;
  std::optional<std::string> reason = std::nullopt;
  std::optional<std::string> nextStageId = std::nullopt;
};

PlanEventArgs walkEventArgs(WalkEventFields f) {
  PlanEventArgs args;
  args.stage = f.stage;
  args.attempt = f.attempt;
  args.attemptId = std::move(f.attemptId);
  args.outcome = std::move(f.outcome);
  args.errorCode = std::move(f.errorCode);
  args.reason = std::move(f.reason);
  args.nextStageId = std::move(f.nextStageId);
  return args;
}

// Holds the context, run, prepared data and host by reference, so all four must outlive it; the
// session is shared and kept alive by the walk. walk() runs its steps through the same public
// attempt() that a holder of the PlanWalk can call for a single step, so both get the same bridge
// handling, events and clean-up.
class StageWalk final : public PlanWalk {
 public:
  StageWalk(EngineContext& ctx, std::shared_ptr<Session> session, PlanRun& run, PlanPrepared& prepared,
            PlanHostOps& host, PlanAttemptRunner runAttempt)
      : _ctx(ctx),
        _session(std::move(session)),
        _run(run),
        _prepared(prepared),
        _host(host),
        _runAttempt(std::move(runAttempt)) {}

  asio::awaitable<WalkAnswer> walk(bool replay) override;
  asio::awaitable<AttemptResult> attempt(std::shared_ptr<PlanStep> step, std::int64_t windowMs) override;

 private:
  // Deadlines and windows are all points on this clock; only the staleness check in walk() uses
  // wall time.
  std::int64_t now() const { return planMonoNow(_ctx); }
  // Asked before each stage and each attempt; a yes ends the walk with an empty answer.
  asio::awaitable<bool> superseded() {
    auto asking = _host.superseded(_session);
    co_return co_await std::move(asking);
  }
  void event(std::string_view kind, WalkEventFields fields) {
    _host.planEvent(*_session, kind, walkEventArgs(std::move(fields)));
  }
  // Readies a lost VPN client again within `limitMs`, cut short by a stop.
  asio::awaitable<void> restartClient(std::int64_t limitMs);
  // Disconnects the account an earlier clean-up left behind; false when
  // that failed too.
  asio::awaitable<bool> cleanUpLeftAccount(const PlanStep& step);

  // What the walk keeps across its stages.
  struct WalkState {
    bool proxied = false;
    std::int64_t deadline = 0;
    // The latest server_busy result; it is preferred to lastFailure when the walk runs out of
    // stages.
    std::optional<AttemptResult> busyResult;
    std::optional<AttemptResult> lastFailure;
    // Set when a stage is skipped because the deadline has passed; it then decides the outcome
    // named in planEnded.
    bool deadlineHit = false;
  };
  // The attempts of a stage that can run, or why the stage is skipped.
  struct StageTargets {
    // Without a reason the list below is not empty, which walkStage relies on when it reads the
    // first attempt.
    std::optional<std::string> reason;
    std::vector<PlanAttempt> attempts;
  };
  // The working values of one stage's attempts.
  struct StageRun {
    const AutoStageV1* stage = nullptr;
    AutoLane lane{};
    HelperApplied applied;
    std::vector<PlanAttempt> attempts;
    // Attempts not yet taken, by server.
    std::map<std::string, std::int64_t> remaining;
    StageClock clock;
    // The clock's servers as a set; nextStep holds time back only for these.
    std::set<std::string> nodeSet;
    // Servers that answered server_busy in this stage: their other attempts are passed over and no
    // time is held back for them.
    std::set<std::string> busy;
    // Turns true after the first attempt that did not end the walk; until then nextStep plans with
    // the default costs.
    bool ranAny = false;
  };
  // The step of one attempt and the window it runs in.
  struct StepStart {
    std::shared_ptr<PlanStep> step;
    std::int64_t startedMs = 0;
    // Already without the clean-up time, which must still fit into the allowance after the window
    // ends.
    std::int64_t windowMs = 0;
  };

  StageTargets stageTargets(const AutoStageV1& stage, WalkState& state);
  // The stage's clock, with the log line of a budget that holds fewer
  // attempts than the stage has.
  StageClock stageClock(const AutoStageV1& stage, const std::vector<PlanAttempt>& attempts,
                        std::int64_t deadline);
  // Runs one stage's attempts; an answer ends the walk.
  asio::awaitable<std::optional<WalkAnswer>> walkStage(const AutoStageV1& stage,
                                                       std::vector<PlanAttempt> attempts, WalkState& state);
  // The step for `tried`; none when it is passed over (its server busy or
  // refused, or too little time left for it).
  std::optional<StepStart> nextStep(StageRun& run, const PlanAttempt& tried);
  // The walk's answer when the attempt's result ends it.
  std::optional<WalkAnswer> attemptAnswer(const AutoStageV1& stage, const std::shared_ptr<PlanStep>& step,
                                          const AttemptResult& result);

  EngineContext& _ctx;
  std::shared_ptr<Session> _session;
  PlanRun& _run;
  PlanPrepared& _prepared;
  PlanHostOps& _host;
  PlanAttemptRunner _runAttempt;
};

// A skipped stage sends stageSkipped only. A stage that was walked without an answer sends
// stageAdvanced, even if each of its attempts was passed over; after the last stage that event
// carries no next stage.
asio::awaitable<WalkAnswer> StageWalk::walk(bool replay) {
  WalkState state;
  state.proxied = _session->request.proxy.has_value();

  // A replay judges the plan's age again, while the first walk takes the flag as the run carries
  // it. A stale plan can still be walked, since planStageSkip lets its TCP stages through.
  if (replay) _run.stale = _run.plan.isStaleAt(rt::Clock::wallMs());
  // Counted from here, so a replay gets the plan's full deadline again.
  state.deadline = now() + _run.plan.deadlineMs;

  const std::vector<AutoStageV1>& stages = _run.plan.stages;
  for (std::size_t s = 0; s < stages.size(); ++s) {
    const AutoStageV1& stage = stages[s];
    if (co_await superseded()) co_return WalkAnswer{};
    std::optional<std::string> nextStageId;
    if (s + 1 < stages.size()) nextStageId = stages[s + 1].stageId;

    auto targets = stageTargets(stage, state);
    if (targets.reason) {
      event("stageSkipped", WalkEventFields{.stage = &stage, .reason = targets.reason});
      continue;
    }
    auto walking = walkStage(stage, std::move(targets.attempts), state);
    // An empty WalkAnswer is still an answer and ends the walk; only nullopt leads on to the next
    // stage.
    if (auto answer = co_await std::move(walking)) co_return std::move(*answer);
    event("stageAdvanced", WalkEventFields{.stage = &stage, .nextStageId = nextStageId});
  }

  // A busy result wins even over failures that came after it. The fixed text is for a walk in
  // which no attempt left a failure, for instance because every stage was skipped.
  AttemptResult result = state.busyResult ? *state.busyResult
                         : state.lastFailure
                             ? *state.lastFailure
                             : AttemptResult::failed("server_unreachable", "no stage of the plan could run");
  if (!replay) {
    // Passing the deadline outranks staleness: a stale plan whose TCP stage came too late ends as
    // deadline, not plan_stale.
    const char* outcome = state.deadlineHit ? "deadline" : _run.stale ? "plan_stale" : "exhausted";
    event("planEnded", WalkEventFields{.outcome = outcome, .errorCode = result.code});
  }
  co_return WalkAnswer{nullptr, std::move(result)};
}

StageWalk::StageTargets StageWalk::stageTargets(const AutoStageV1& stage, WalkState& state) {
  const AutoLane lane = stage.lane;
  StageTargets targets;
  auto& reason = targets.reason;
  reason = planStageSkip(lane, _session->request.cdnLane.has_value(), state.proxied, _run.stale,
                         _ctx.deps.backend->transportSelect());
  // Checked after the lane rules, so a stage that could not run anyway keeps its own reason and
  // does not set deadlineHit.
  if (!reason && now() >= state.deadline) {
    reason = "deadline";
    state.deadlineHit = true;
  }
  if (!reason) {
    // Attempts without an address or endpoint are dropped before the clock is made, so their
    // servers get no share of the budget through them.
    for (auto& a : planStageAttempts(stage)) {
      if (planAttemptUsable(*_session, _prepared, lane, a)) targets.attempts.push_back(std::move(a));
    }
    if (targets.attempts.empty()) reason = "no_targets";
  }
  return targets;
}

StageClock StageWalk::stageClock(const AutoStageV1& stage, const std::vector<PlanAttempt>& attempts,
                                 std::int64_t deadline) {
  const PlanCosts stageCosts = attemptCosts(_ctx.attempts);
  // With a 20000 ms budget and 6000 ms an attempt, fit is 3, and only the servers of the first
  // three attempts become nodes. Later attempts stay in the list and run if time is left; a server
  // outside the nodes just has no time held back for it.
  const std::int64_t fit = planStageFit(stage.budgetMs, stageCosts.attemptMs(stage.lane));
  const std::vector<std::string> nodes = planStageNodes(attempts, fit);
  if (fit < static_cast<std::int64_t>(attempts.size())) {
    std::string joined;
    for (const auto& node : nodes) joined += (joined.empty() ? "" : ", ") + node;
    _ctx.deps.log.info("plan stage " + stage.stageId + ": " + std::to_string(stage.budgetMs) + " ms hold " +
                       std::to_string(fit) + " of " + std::to_string(attempts.size()) + " attempts here (" +
                       stageCosts.toString() + "); nodes " + joined);
  }

  StageClock clock;
  clock.budgetMs = stage.budgetMs;
  // The budget runs from this moment, so walkStage makes the clock last, right before its loop.
  clock.startedAtMs = now();
  clock.nodes = nodes;
  clock.deadlineAtMs = deadline;
  return clock;
}

asio::awaitable<std::optional<WalkAnswer>> StageWalk::walkStage(const AutoStageV1& stage,
                                                                std::vector<PlanAttempt> attempts,
                                                                WalkState& state) {
  auto& log = _ctx.deps.log;
  TunnelBackend& backend = *_ctx.deps.backend;
  StageRun run;
  run.stage = &stage;
  run.lane = stage.lane;
  run.attempts = std::move(attempts);
  // The first attempt stands for the whole stage: size negotiation is decided once, and the
  // profile that follows from it goes into every step.
  const bool sizes = stageNegotiatesSizes(_ctx, *_session, stage, run.attempts.front());
  run.applied =
      applyStageProfile(stage.profile, run.lane, sizes, state.proxied, backend.supportsNoSoftEtherCloud());
  // A server with two ports starts at 2; nextStep takes one off for each attempt it looks at.
  for (const auto& a : run.attempts) ++run.remaining[a.target.serverId];
  run.clock = stageClock(stage, run.attempts, state.deadline);
  run.nodeSet = std::set<std::string>(run.clock.nodes.begin(), run.clock.nodes.end());

  // The index moves on when an attempt is passed over or has failed, but not after a client
  // restart, so that the same attempt is taken again.
  for (std::size_t i = 0; i < run.attempts.size();) {
    if (co_await superseded()) co_return WalkAnswer{};
    // The reference stays valid across the awaits below because run.attempts does not change
    // inside the loop.
    const PlanAttempt& tried = run.attempts[i];
    const std::string server = tried.target.serverId;
    const auto next = nextStep(run, tried);
    // An attempt passed over sends no event and records no failure. The loop goes on, as another
    // server may still have enough time.
    if (!next) {
      ++i;
      continue;
    }
    const auto& step = next->step;

    auto running = attempt(step, next->windowMs);
    AttemptResult ran = co_await std::move(running);
    const AttemptResult result = ownSessionGrace(log, *_session, std::move(ran));
    // Charges the whole attempt, clean-up included, so that less of the share is held back for
    // this server later.
    run.clock.spentMs[server] += std::max<std::int64_t>(0, now() - next->startedMs);
    // A stop during the attempt outweighs its result, even a connected one.
    if (_session->cancelled()) co_return WalkAnswer{};
    if (auto answer = attemptAnswer(stage, step, result)) co_return std::move(*answer);

    state.lastFailure = walkRecodedFailure(result);
    run.ranAny = true;
    // Tested before the lost client: a busy server is not tried again, even if the client went
    // away meanwhile.
    if (result.code == "server_busy") {
      run.busy.insert(server);
      state.busyResult = result;
    } else if (backend.clientLost() && !_run.clientRestarted) {
      // The flag belongs to the run and is set before the wait, so a restart that fails is not
      // repeated; the next loss counts as an ordinary failure.
      _run.clientRestarted = true;
      log.warn("vpnclient was lost during " + step->attemptId.value_or("") + ": starting it again, then " +
               tried.toString() + " once more");
      auto restarting =
          restartClient(std::max<std::int64_t>(1, std::min(state.deadline, run.clock.endMs()) - now()));
      co_await std::move(restarting);
      if (_session->cancelled()) co_return WalkAnswer{};
      // Gives back the count nextStep took off, because the same attempt is taken again. Otherwise
      // the server would seem to have one attempt fewer, which changes the time held back for it
      // and its answer window.
      run.remaining[server] += 1;
      continue;
    }
    ++i;
  }
  co_return std::nullopt;
}

std::optional<StageWalk::StepStart> StageWalk::nextStep(StageRun& run, const PlanAttempt& tried) {
  const AutoLane lane = run.lane;
  const std::string server = tried.target.serverId;
  // The servers that time must be held back for: attempts left, not busy, and among the clock's
  // nodes. The server of this attempt may be in the set; allowanceMs leaves it out.
  std::set<std::string> others;
  for (const auto& [id, left] : run.remaining) {
    if (left > 0 && !run.busy.contains(id) && run.nodeSet.contains(id)) others.insert(id);
  }
  // Taken off before the checks below, so that an attempt passed over counts as used and does not
  // hold time back for its server.
  run.remaining[server] -= 1;
  // planAttemptUsable ran before the stage began, so a refusal recorded by an earlier attempt of
  // this stage has to be noticed here.
  if (run.busy.contains(server) || (lane == AutoLane::cdnWss && _session->cdn.refused.contains(server)))
    return std::nullopt;

  const std::int64_t allowance = run.clock.allowanceMs(server, now(), others);
  // The stage's first attempt is planned with the default costs: what
  // was observed before belongs to another lane or network.
  const PlanCosts costs = run.ranAny ? attemptCosts(_ctx.attempts) : PlanCosts{};
  const std::int64_t setup = costs.setupMs;
  const std::int64_t cleanup = costs.cleanupMs;
  const std::int64_t connect = costs.laneConnectMs(lane);
  // The least time a complete attempt needs. With setup 1000, connect 6000 and clean-up 1000 it is
  // 8000, and an allowance of 7999 passes the attempt over.
  const std::int64_t one = setup + connect + cleanup;
  if (allowance < one) return std::nullopt;
  std::optional<std::int64_t> answerWindow;
  // Limits the wait for an answer when the same server has another attempt left and time for two,
  // so that one silent port does not use up the allowance. With the costs above, an allowance of
  // 20000 and one attempt left, m is 2 and the window is max(6000, (20000 - 2 * 2000) / 2) = 8000.
  if (usesPorts(lane) && run.remaining[server] >= 1 && allowance >= 2 * one) {
    const std::int64_t m = run.remaining[server] + 1;
    answerWindow = std::max(connect, (allowance - m * (setup + cleanup)) / m);
  }

  StepStart next;
  next.startedMs = now();
  next.windowMs = allowance - cleanup;
  auto step = std::make_shared<PlanStep>();
  step->lane = lane;
  step->port = tried.port;
  step->applied = run.applied.tuning;
  // The same window as windowMs, here as a point on the clock.
  step->windowEndMs = next.startedMs + allowance - cleanup;
  step->stageEndMs = run.clock.endMs();
  step->answerWindowMs = answerWindow;
  // The step gets its own copies of the stage and the attempt, so it stays usable after the walk
  // has handed it out in its answer.
  step->stage = *run.stage;
  step->attempt = tried;
  step->helperApplied = run.applied;
  next.step = std::move(step);
  return next;
}

// A connected result answers with the step, a cancelled one with nothing, a rejected one with the
// result itself; nullopt lets the walk try the next attempt.
std::optional<WalkAnswer> StageWalk::attemptAnswer(const AutoStageV1& stage,
                                                   const std::shared_ptr<PlanStep>& step,
                                                   const AttemptResult& result) {
  if (result.outcome == Outcome::connected) return WalkAnswer{step, std::nullopt};
  if (result.outcome == Outcome::cancelled) return WalkAnswer{};
  if (result.outcome == Outcome::rejected) {
    // Sent on a replay too, unlike the planEnded at the end of walk(). The outcome is
    // cleanup_pending once attempt() has failed to disconnect an account left behind.
    event("planEnded", WalkEventFields{.stage = &stage,
                                       .attemptId = step->attemptId,
                                       .outcome = _run.cleanupPending ? "cleanup_pending" : "terminal",
                                       .errorCode = result.code});
    return WalkAnswer{nullptr, result};
  }
  return std::nullopt;
}

asio::awaitable<void> StageWalk::restartClient(std::int64_t limitMs) {
  std::optional<std::string> error;
  // Errors and a timeout are only logged. The caller repeats its attempt either way, and that
  // attempt shows whether the client is back.
  try {
    auto preparing = rt::tryWithTimeout(_session->orCancel(_ctx.deps.backend->prepare()), WalkMs(limitMs));
    auto ready = co_await std::move(preparing);
    if (!ready) error = "no answer within " + std::to_string(limitMs) + " ms";
  } catch (const std::exception& e) {
    error = rt::errorText(e);
  }
  if (error) _ctx.deps.log.warn("vpnclient not ready again: " + *error);
}

asio::awaitable<bool> StageWalk::cleanUpLeftAccount(const PlanStep& step) {
  std::optional<std::string> error;
  try {
    co_await _ctx.deps.backend->disconnectAccount(planCleanupWindow(_ctx, step), false);
  } catch (const std::exception& e) {
    error = rt::errorText(e);
  }
  if (!error) {
    // Cleared only after a disconnect that worked; while it is set, attempt() tries the clean-up
    // again after a failure.
    _ctx.attempts.disconnectFailed = false;
    co_return true;
  }
  _ctx.deps.log.error("plan attempt " + step.attemptId.value_or("") + " not cleaned up: " + *error);
  co_return false;
}

asio::awaitable<AttemptResult> StageWalk::attempt(std::shared_ptr<PlanStep> step, std::int64_t windowMs) {
  const AutoLane lane = step->stage.lane;
  // The counter belongs to the run, so the ids a1, a2 and so on continue from stage to stage.
  _run.attemptSeq += 1;
  const std::string attemptId = "a" + std::to_string(_run.attemptSeq);
  step->attemptId = attemptId;
  // Set on the session before the bridge and the runner are started, since both are given the
  // session.
  _session->planStep.applied = step->applied;
  _session->planStep.lane = lane;
  event("attemptStart",
        WalkEventFields{.stage = &step->stage, .attempt = &step->attempt, .attemptId = attemptId});

  std::optional<AttemptResult> result;
  // Empty only on the CDN lane, when the server has no prepared endpoint. That case gets a failed
  // result below, so the runner is not called and the endpoint is not dereferenced.
  const auto endpoint = planTargetOf(_prepared, *step);
  if (lane != AutoLane::cdnWss) {
    // A bridge left by an earlier CDN attempt goes before another lane dials: first the bridge,
    // then the lane in the status, then its host routes. Routes that cannot be removed are only
    // logged, and the attempt goes on.
    if (_session->cdn.bridge) {
      co_await stopBridge(_ctx, _session);
      _ctx.status.noteLane(std::nullopt);
      try {
        co_await _ctx.deps.hostRoutes->unrouteLaneDials();
      } catch (const std::exception& e) {
        _ctx.deps.log.warn("lane routes not removed: " + rt::errorText(e));
      }
    }
  } else {
    // Each CDN attempt begins by stopping the previous bridge, as a bridge is started for one
    // endpoint. A result from startBridge stands as the attempt's result, and the runner is not
    // called.
    co_await stopBridge(_ctx, _session);
    if (endpoint) result = co_await startBridge(_ctx, _session, *endpoint);
  }
  if (!endpoint && !result)
    result = AttemptResult::failed("server_unreachable", "WSS CDN: no endpoint for this server");
  if (!result) {
    auto trying = _runAttempt(_session, *endpoint, step, windowMs);
    result = co_await std::move(trying);
  }
  // A cancelled attempt leaves here without an attemptEnd event, a journal entry or the clean-up
  // below.
  if (_session->cancelled() || result->outcome == Outcome::cancelled) co_return *result;
  // Kept on the step because a connected answer hands out the step and not the result.
  step->sessionInfo = result->info;

  if (lane == AutoLane::cdnWss && result->outcome == Outcome::failed && _session->cdn.bridge) {
    // The CDN refuses this server's lane: it will not take it later either.
    const auto laneError = _session->cdn.bridge->lastLaneError();
    // Only the statuses 403 and 404 count as a refusal; after another lane error the server may be
    // tried again.
    if (laneError && (laneError->status() == 403 || laneError->status() == 404)) {
      // Stored on the session, where planAttemptUsable and nextStep look it up, so later stages
      // leave this server out as well.
      _session->cdn.refused.insert(step->attempt.target.serverId);
      // Replaces the attempt's own code, so a window_ended or server_busy caused by the refusal is
      // reported as server_unreachable with the lane's message.
      result = AttemptResult::failed("server_unreachable", laneError->message());
    }
  }
  const bool connected = result->outcome == Outcome::connected;
  if (!connected) {
    _ctx.deps.log.warn("plan attempt " + attemptId + " on " + step->attempt.toString() + " (" +
                       std::string(wireName(lane)) + ") failed: " + result->message.value_or(""));
  }
  event("attemptEnd", WalkEventFields{.stage = &step->stage,
                                      .attempt = &step->attempt,
                                      .attemptId = attemptId,
                                      .outcome = walkAttemptEndOutcome(*result),
                                      .errorCode = result->code});
  // A connected attempt keeps its account and bridge; what follows is for failed and rejected
  // ones.
  if (connected) co_return *result;

  // The limit counts over the whole run, not by stage. Failures beyond it still send attemptEnd
  // but are not journaled.
  if (_run.failuresJournaled < PlanRun::kMaxFailuresJournaled) {
    ++_run.failuresJournaled;
    PlanJournalExtras extras;
    extras.errorCode = result->code;
    _host.journalAdd(_run, *step, attemptId, std::move(extras));
  }
  // Gives a failed disconnect a second try. If that fails too, the result becomes a rejection,
  // which ends the walk, so no further attempt starts while the old account may still be up.
  if (_ctx.attempts.disconnectFailed) {
    auto cleaning = cleanUpLeftAccount(*step);
    if (!co_await std::move(cleaning)) {
      _run.cleanupPending = true;
      co_return AttemptResult::rejected("internal", "the last attempt could not be cleaned up");
    }
  }
  co_return *result;
}

}  // namespace

bool planAttemptUsable(const Session& session, const PlanPrepared& prepared, AutoLane lane,
                       const PlanAttempt& attempt) {
  const std::string& server = attempt.target.serverId;
  // The CDN lane dials its prepared endpoint, so the target's own address does not matter here.
  if (lane == AutoLane::cdnWss)
    return prepared.cdnEndpoints.contains(server) && !session.cdn.refused.contains(server);
  // Behind a proxy a TCP target needs no address resolved here.
  if (isTcp(lane) && session.request.proxy) return true;
  if (!attempt.target.dial) return false;
  // A name that resolved to an empty list is as unusable as one that was not resolved.
  const auto found = prepared.resolved.find(*attempt.target.dial);
  return found != prepared.resolved.end() && !found->second.empty();
}

std::optional<ReconnectEndpoint> planTargetOf(const PlanPrepared& prepared, const PlanStep& step) {
  const AutoTargetV1& target = step.attempt.target;
  if (step.stage.lane == AutoLane::cdnWss) {
    const auto found = prepared.cdnEndpoints.find(target.serverId);
    if (found == prepared.cdnEndpoints.end()) return std::nullopt;
    // The endpoint's TLS name serves both as the host to dial and as the name for TLS; the
    // target's own dial and tlsName are not used.
    return ReconnectEndpoint{target.serverId, found->second.tlsName, found->second.tlsName, 443, false};
  }
  // Only the TCP lanes put the attempt's port into the endpoint: 8443 stays 8443, and no port
  // means 443. On the other lanes the endpoint says 443, and a port of the attempt is found in the
  // step.
  const int port = isTcp(step.stage.lane) ? step.attempt.port.value_or(443) : 443;
  return ReconnectEndpoint{target.serverId, target.dial.value_or(""), target.tlsName.value_or(""), port,
                           false};
}

// The runner replaces only the connection attempt itself; stage order, windows, bridge handling
// and events stay the same.
std::unique_ptr<PlanWalk> makePlanWalk(EngineContext& ctx, std::shared_ptr<Session> session, PlanRun& run,
                                       PlanPrepared& prepared, PlanHostOps& host,
                                       PlanAttemptRunner runAttempt) {
  return std::make_unique<StageWalk>(ctx, std::move(session), run, prepared, host, std::move(runAttempt));
}

std::unique_ptr<PlanWalk> makePlanWalk(EngineContext& ctx, std::shared_ptr<Session> session, PlanRun& run,
                                       PlanPrepared& prepared, PlanHostOps& host) {
  // The context and prepared data are captured by reference and must outlive the walk; the session
  // comes in with each call.
  PlanAttemptRunner engineAttempt = [&ctx, &prepared](std::shared_ptr<Session> s, ReconnectEndpoint endpoint,
                                                      std::shared_ptr<PlanStep> step, std::int64_t windowMs) {
    return walkEngineAttempt(ctx, prepared, std::move(s), std::move(endpoint), std::move(step), windowMs);
  };
  return makePlanWalk(ctx, std::move(session), run, prepared, host, std::move(engineAttempt));
}

}  // namespace qb::helper
