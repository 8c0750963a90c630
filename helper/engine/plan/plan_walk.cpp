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
#include "helper/engine/attempt/session_bridge.hpp"
#include "helper/engine/plan/plan_costs.hpp"
#include "helper/engine/plan/plan_effective.hpp"
#include "helper/engine/plan/plan_profile.hpp"
#include "helper/engine/plan/plan_stage.hpp"
#include "helper/engine/status_publisher.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

using WalkMs = std::chrono::milliseconds;

constexpr const char* kWalkAdapterNotRunning = "the VPN adapter is not running";

// The engine's own attempt over what the run prepared.
asio::awaitable<AttemptResult> walkEngineAttempt(EngineContext& ctx, PlanPrepared& prepared,
                                                 std::shared_ptr<Session> session, ReconnectEndpoint endpoint,
                                                 std::shared_ptr<PlanStep> step, std::int64_t windowMs) {
  AttemptOptions options;
  options.addresses = prepared.resolved;
  options.noteRoute = [&prepared](const PhysicalRoute& route) { prepared.route = route; };
  options.step = std::move(step);
  auto trying = attempt(ctx, std::move(session), std::move(endpoint), prepared.allowed,
                        WalkMs(std::max<std::int64_t>(1, windowMs)), std::move(options));
  co_return co_await std::move(trying);
}

// A failure the walk keeps as its last one: a window that ended is a
// server that did not answer in time, unless the adapter was not there.
AttemptResult walkRecodedFailure(const AttemptResult& result) {
  if (result.code != "window_ended") return result;
  AttemptResult kept = result;
  kept.code = result.message == kWalkAdapterNotRunning ? "internal" : "server_unreachable";
  return kept;
}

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
  std::int64_t now() const { return planMonoNow(_ctx); }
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

  EngineContext& _ctx;
  std::shared_ptr<Session> _session;
  PlanRun& _run;
  PlanPrepared& _prepared;
  PlanHostOps& _host;
  PlanAttemptRunner _runAttempt;
};

asio::awaitable<WalkAnswer> StageWalk::walk(bool replay) {
  auto& log = _ctx.deps.log;
  TunnelBackend& backend = *_ctx.deps.backend;
  const ConnectRequest& request = _session->request;
  const bool proxied = request.proxy.has_value();

  if (replay) _run.stale = _run.plan.isStaleAt(rt::Clock::wallMs());
  const std::int64_t deadline = now() + _run.plan.deadlineMs;
  std::optional<AttemptResult> busyResult;
  std::optional<AttemptResult> lastFailure;
  bool deadlineHit = false;

  const std::vector<AutoStageV1>& stages = _run.plan.stages;
  for (std::size_t s = 0; s < stages.size(); ++s) {
    const AutoStageV1& stage = stages[s];
    const AutoLane lane = stage.lane;
    if (co_await superseded()) co_return WalkAnswer{};
    std::optional<std::string> nextStageId;
    if (s + 1 < stages.size()) nextStageId = stages[s + 1].stageId;

    auto reason =
        planStageSkip(lane, request.cdnLane.has_value(), proxied, _run.stale, backend.transportSelect());
    if (!reason && now() >= deadline) {
      reason = "deadline";
      deadlineHit = true;
    }
    std::vector<PlanAttempt> attempts;
    if (!reason) {
      for (auto& a : planStageAttempts(stage)) {
        if (planAttemptUsable(*_session, _prepared, lane, a)) attempts.push_back(std::move(a));
      }
      if (attempts.empty()) reason = "no_targets";
    }
    if (reason) {
      event("stageSkipped", WalkEventFields{.stage = &stage, .reason = reason});
      continue;
    }

    const bool sizes = stageNegotiatesSizes(_ctx, *_session, stage, attempts.front());
    const HelperApplied applied =
        applyStageProfile(stage.profile, lane, sizes, proxied, backend.supportsNoSoftEtherCloud());
    std::map<std::string, std::int64_t> remaining;
    for (const auto& a : attempts) ++remaining[a.target.serverId];

    const PlanCosts stageCosts = attemptCosts(_ctx.attempts);
    const std::int64_t fit = planStageFit(stage.budgetMs, stageCosts.attemptMs(lane));
    const std::vector<std::string> nodes = planStageNodes(attempts, fit);
    if (fit < static_cast<std::int64_t>(attempts.size())) {
      std::string joined;
      for (const auto& node : nodes) joined += (joined.empty() ? "" : ", ") + node;
      log.info("plan stage " + stage.stageId + ": " + std::to_string(stage.budgetMs) + " ms hold " +
               std::to_string(fit) + " of " + std::to_string(attempts.size()) + " attempts here (" +
               stageCosts.toString() + "); nodes " + joined);
    }

    StageClock clock;
    clock.budgetMs = stage.budgetMs;
    clock.startedAtMs = now();
    clock.nodes = nodes;
    clock.deadlineAtMs = deadline;
    const std::set<std::string> nodeSet(nodes.begin(), nodes.end());
    std::set<std::string> busy;
    bool ranAny = false;

    for (std::size_t i = 0; i < attempts.size();) {
      if (co_await superseded()) co_return WalkAnswer{};
      const PlanAttempt& tried = attempts[i];
      const std::string server = tried.target.serverId;
      std::set<std::string> others;
      for (const auto& [id, left] : remaining) {
        if (left > 0 && !busy.contains(id) && nodeSet.contains(id)) others.insert(id);
      }
      remaining[server] -= 1;
      if (busy.contains(server) || (lane == AutoLane::cdnWss && _session->cdn.refused.contains(server))) {
        ++i;
        continue;
      }

      const std::int64_t allowance = clock.allowanceMs(server, now(), others);
      // The stage's first attempt is planned with the default costs: what
      // was observed before belongs to another lane or network.
      const PlanCosts costs = ranAny ? attemptCosts(_ctx.attempts) : PlanCosts{};
      const std::int64_t setup = costs.setupMs;
      const std::int64_t cleanup = costs.cleanupMs;
      const std::int64_t connect = costs.laneConnectMs(lane);
      const std::int64_t one = setup + connect + cleanup;
      if (allowance < one) {
        ++i;
        continue;
      }
      std::optional<std::int64_t> answerWindow;
      if (usesPorts(lane) && remaining[server] >= 1 && allowance >= 2 * one) {
        const std::int64_t m = remaining[server] + 1;
        answerWindow = std::max(connect, (allowance - m * (setup + cleanup)) / m);
      }

      const std::int64_t started = now();
      auto step = std::make_shared<PlanStep>();
      step->lane = lane;
      step->port = tried.port;
      step->applied = applied.tuning;
      step->windowEndMs = started + allowance - cleanup;
      step->stageEndMs = clock.endMs();
      step->answerWindowMs = answerWindow;
      step->stage = stage;
      step->attempt = tried;
      step->helperApplied = applied;

      auto running = attempt(step, allowance - cleanup);
      AttemptResult ran = co_await std::move(running);
      const AttemptResult result = ownSessionGrace(log, *_session, std::move(ran));
      clock.spentMs[server] += std::max<std::int64_t>(0, now() - started);
      if (_session->cancelled()) co_return WalkAnswer{};

      if (result.outcome == Outcome::connected) co_return WalkAnswer{step, std::nullopt};
      if (result.outcome == Outcome::cancelled) co_return WalkAnswer{};
      if (result.outcome == Outcome::rejected) {
        event("planEnded", WalkEventFields{.stage = &stage,
                                           .attemptId = step->attemptId,
                                           .outcome = _run.cleanupPending ? "cleanup_pending" : "terminal",
                                           .errorCode = result.code});
        co_return WalkAnswer{nullptr, result};
      }

      lastFailure = walkRecodedFailure(result);
      ranAny = true;
      if (result.code == "server_busy") {
        busy.insert(server);
        busyResult = result;
      } else if (backend.clientLost() && !_run.clientRestarted) {
        _run.clientRestarted = true;
        log.warn("vpnclient was lost during " + step->attemptId.value_or("") + ": starting it again, then " +
                 tried.toString() + " once more");
        auto restarting = restartClient(std::max<std::int64_t>(1, std::min(deadline, clock.endMs()) - now()));
        co_await std::move(restarting);
        if (_session->cancelled()) co_return WalkAnswer{};
        remaining[server] += 1;
        continue;
      }
      ++i;
    }
    event("stageAdvanced", WalkEventFields{.stage = &stage, .nextStageId = nextStageId});
  }

  AttemptResult result = busyResult ? *busyResult
                         : lastFailure
                             ? *lastFailure
                             : AttemptResult::failed("server_unreachable", "no stage of the plan could run");
  if (!replay) {
    const char* outcome = deadlineHit ? "deadline" : _run.stale ? "plan_stale" : "exhausted";
    event("planEnded", WalkEventFields{.outcome = outcome, .errorCode = result.code});
  }
  co_return WalkAnswer{nullptr, std::move(result)};
}

asio::awaitable<void> StageWalk::restartClient(std::int64_t limitMs) {
  std::optional<std::string> error;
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
    _ctx.attempts.disconnectFailed = false;
    co_return true;
  }
  _ctx.deps.log.error("plan attempt " + step.attemptId.value_or("") + " not cleaned up: " + *error);
  co_return false;
}

asio::awaitable<AttemptResult> StageWalk::attempt(std::shared_ptr<PlanStep> step, std::int64_t windowMs) {
  const AutoLane lane = step->stage.lane;
  _run.attemptSeq += 1;
  const std::string attemptId = "a" + std::to_string(_run.attemptSeq);
  step->attemptId = attemptId;
  _session->planStep.applied = step->applied;
  _session->planStep.lane = lane;
  event("attemptStart",
        WalkEventFields{.stage = &step->stage, .attempt = &step->attempt, .attemptId = attemptId});

  std::optional<AttemptResult> result;
  const auto endpoint = planTargetOf(_prepared, *step);
  if (lane != AutoLane::cdnWss) {
    if (_session->cdn.bridge) {
      co_await stopBridge(_ctx, _session);
      _ctx.status.facts().laneTarget = std::nullopt;
      try {
        co_await _ctx.deps.hostRoutes->unrouteLaneDials();
      } catch (const std::exception& e) {
        _ctx.deps.log.warn("lane routes not removed: " + rt::errorText(e));
      }
    }
  } else {
    co_await stopBridge(_ctx, _session);
    if (endpoint) result = co_await startBridge(_ctx, _session, *endpoint);
  }
  if (!endpoint && !result)
    result = AttemptResult::failed("server_unreachable", "WSS CDN: no endpoint for this server");
  if (!result) {
    auto trying = _runAttempt(_session, *endpoint, step, windowMs);
    result = co_await std::move(trying);
  }
  if (_session->cancelled() || result->outcome == Outcome::cancelled) co_return *result;
  step->sessionInfo = result->info;

  if (lane == AutoLane::cdnWss && result->outcome == Outcome::failed && _session->cdn.bridge) {
    // The CDN refuses this server's lane: it will not take it later either.
    const auto laneError = _session->cdn.bridge->lastLaneError();
    if (laneError && (laneError->status() == 403 || laneError->status() == 404)) {
      _session->cdn.refused.insert(step->attempt.target.serverId);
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
  if (connected) co_return *result;

  if (_run.failuresJournaled < PlanRun::kMaxFailuresJournaled) {
    ++_run.failuresJournaled;
    PlanJournalExtras extras;
    extras.errorCode = result->code;
    _host.journalAdd(_run, *step, attemptId, std::move(extras));
  }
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
  if (lane == AutoLane::cdnWss)
    return prepared.cdnEndpoints.contains(server) && !session.cdn.refused.contains(server);
  if (isTcp(lane) && session.request.proxy) return true;
  if (!attempt.target.dial) return false;
  const auto found = prepared.resolved.find(*attempt.target.dial);
  return found != prepared.resolved.end() && !found->second.empty();
}

std::optional<ReconnectEndpoint> planTargetOf(const PlanPrepared& prepared, const PlanStep& step) {
  const AutoTargetV1& target = step.attempt.target;
  if (step.stage.lane == AutoLane::cdnWss) {
    const auto found = prepared.cdnEndpoints.find(target.serverId);
    if (found == prepared.cdnEndpoints.end()) return std::nullopt;
    return ReconnectEndpoint{target.serverId, found->second.tlsName, found->second.tlsName, 443, false};
  }
  const int port = isTcp(step.stage.lane) ? step.attempt.port.value_or(443) : 443;
  return ReconnectEndpoint{target.serverId, target.dial.value_or(""), target.tlsName.value_or(""), port,
                           false};
}

std::unique_ptr<PlanWalk> makePlanWalk(EngineContext& ctx, std::shared_ptr<Session> session, PlanRun& run,
                                       PlanPrepared& prepared, PlanHostOps& host,
                                       PlanAttemptRunner runAttempt) {
  return std::make_unique<StageWalk>(ctx, std::move(session), run, prepared, host, std::move(runAttempt));
}

std::unique_ptr<PlanWalk> makePlanWalk(EngineContext& ctx, std::shared_ptr<Session> session, PlanRun& run,
                                       PlanPrepared& prepared, PlanHostOps& host) {
  PlanAttemptRunner engineAttempt = [&ctx, &prepared](std::shared_ptr<Session> s, ReconnectEndpoint endpoint,
                                                      std::shared_ptr<PlanStep> step, std::int64_t windowMs) {
    return walkEngineAttempt(ctx, prepared, std::move(s), std::move(endpoint), std::move(step), windowMs);
  };
  return makePlanWalk(ctx, std::move(session), run, prepared, host, std::move(engineAttempt));
}

}  // namespace qb::helper
