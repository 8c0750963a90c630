/*
 * Carries one session from its setup to its final status. `runSession` hands a session with a plan
 * to the `runPlan` callback when one is set, and otherwise runs a loop that tries entries in turn.
 * Until the first connection the loop walks `plan.order`; after it, the reconnect policy picks the
 * entry and its backoff. The steps share one `RunLoop` and answer with where to go next. However
 * the run ends, the bridge is stopped first; unless the session was abandoned, the kill switch
 * decision, the teardown and the last status follow in that order.
 */
#include "helper/engine/run/session_run.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/engine/attempt/attempt.hpp"
#include "helper/engine/attempt/cdn_session.hpp"
#include "helper/engine/kill_switch/kill_switch_keeper.hpp"
#include "helper/engine/lifecycle.hpp"
#include "helper/engine/policy/keep_block.hpp"
#include "helper/engine/ports/session_bridge.hpp"
#include "helper/engine/run/reconnect_wait.hpp"
#include "helper/engine/run/run_setup.hpp"
#include "helper/engine/run/session_facts.hpp"
#include "helper/engine/run/supervision.hpp"
#include "helper/engine/run/teardown.hpp"
#include "helper/engine/session/plan_run.hpp"
#include "helper/engine/status_publisher.hpp"
#include "helper/util/run_step.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/util/qb_addr_tag.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

// An end without a code is not published as an error: `runSession` sets the error state only when
// `code` is present.
struct RunEnd {
  std::optional<std::string> code;
  std::optional<std::string> message;
};

RunEnd endOf(const AttemptResult& r) { return RunEnd{r.code, r.message}; }

std::string entryTag(const ReconnectEndpoint& e) {
  return e.serverId + " (" + qbAddrTag(e.dial) + ":" + std::to_string(e.port) + ")";
}

using RunTime = rt::LoopClock::time_point;

// The working values of one run's loop over its entries.
struct RunLoop {
  // `order` must hold at least one entry, since `front()` of an empty one is undefined.
  explicit RunLoop(RunPlan& p) : plan(p), entry(p.order.front()) {}

  // Borrowed from the `RunSetup` in `runInner`'s frame, which has to outlive this loop and the
  // callbacks that capture it.
  RunPlan& plan;
  // The first pass's end (entries only).
  std::optional<RunTime> passEnd;
  ReconnectEndpoint entry;
  bool connectedOnce = false;
  bool noDhcpLogged = false;
  // The route last reported through `noteRoute`. Supervision compares fresh routes with it to
  // notice a changed network; without a value that comparison is skipped.
  std::optional<PhysicalRoute> route;
  // The latest "server_busy" failure of the first pass, kept because it outranks other failures
  // when the pass ends.
  std::optional<AttemptResult> busy;
  // Position in `plan.order`. It moves only during the first pass; reconnects take their entries
  // from the policy and leave it alone.
  std::size_t index = 0;
};

// Where the loop goes after a step: on to the next try, or to the run's
// end (none: stopped).
struct LoopTurn {
  bool done = false;
  std::optional<RunEnd> end;
};

LoopTurn tryNext() { return LoopTurn{}; }
LoopTurn endTheRun(std::optional<RunEnd> end) { return LoopTurn{true, std::move(end)}; }

// The callbacks hold references into `run`, so the options must not outlive it. The deadline and
// the floor apply only until the first connection.
AttemptOptions entryOptions(RunLoop& run) {
  RunPlan& plan = run.plan;
  AttemptOptions options;
  options.addresses = plan.resolved;
  options.noteRoute = [&route = run.route](const PhysicalRoute& r) { route = r; };
  if (!run.connectedOnce) options.until = run.passEnd;
  // The plan's route is moved out, so it serves the first try alone and no later try starts from
  // an outdated one.
  if (run.index == 0 && !run.connectedOnce && plan.route)
    options.route = std::exchange(plan.route, std::nullopt);
  // Restarts a short pass's budget at `t`. It writes through to `run.passEnd` so that
  // `nextFirstPassEntry` measures against the same deadline as the attempt: with a 20 s budget and
  // `t` 4 s into the pass, the pass now ends at 24 s.
  options.raceAfterDirect = [&plan, &passEnd = run.passEnd,
                             &connectedOnce = run.connectedOnce](RunTime t) -> std::optional<RunTime> {
    if (!plan.shortPass || connectedOnce) return std::nullopt;
    passEnd = t + plan.passBudget;
    return passEnd;
  };
  options.floor = plan.shortPass && !run.connectedOnce;
  // Counts the current entry too: with 5 entries and `index` 2, 3 are left.
  options.entriesLeft = static_cast<int>(plan.order.size() - run.index);
  return options;
}

// Announces `next` and waits its backoff before the loop tries it.
asio::awaitable<void> reconnectTo(EngineContext& ctx, std::shared_ptr<Session> session, RunLoop& run,
                                  ReconnectStep next) {
  auto restart = [&plan = run.plan] { plan.policy.restartBackoff(); };
  // Overwrites the entry that the callers hold by reference, so after this call their `entry`
  // names the next server, not the lost one.
  run.entry = next.endpoint;
  if (ctx.deps.sessionEnd) ctx.deps.sessionEnd->noteNextDelay(next.delay);
  announceEntry(ctx, VpnState::reconnecting, run.entry.serverId);
  co_await reconnectWait(ctx, session, next.delay, restart);
}

// The tunnel is up: published as connected and supervised until it is
// lost, then the next entry after its backoff.
asio::awaitable<LoopTurn> superviseTunnel(EngineContext& ctx, std::shared_ptr<Session> session, RunLoop& run,
                                          const AttemptResult& result) {
  RunPlan& plan = run.plan;
  auto& log = ctx.deps.log;
  const ReconnectEndpoint& entry = run.entry;
  run.connectedOnce = true;
  plan.policy.reset(plan.endpointMode ? std::optional<ReconnectEndpoint>(entry) : std::nullopt);
  const auto since = std::chrono::time_point_cast<std::chrono::milliseconds>(rt::Clock::wallNow());
  ctx.status.noteConnected(VpnStatus::Time(since.time_since_epoch()), plan.cdn);
  // Taken in before the status goes out, so the facts are already in place when clients hear of
  // the connection.
  noteSessionInfo(ctx, session, result.info);
  VpnStatus up;
  up.state = VpnState::connected;
  up.serverId = entry.serverId;
  // Read back from the facts, as the supervision's ticks do, so that the connected statuses agree
  // on the start time.
  up.connectedSince = ctx.status.facts().connectedSince;
  ctx.status.emit(std::move(up));
  session->timeline.connected(ctx.deps.log);

  SupervisionInput watch{entry.serverId, plan.allowed, run.route};
  auto watching = supervise(ctx, session, std::move(watch));
  const std::string reason = co_await std::move(watching);
  // Checked before the reason is looked at: a stop must not be logged as a loss or lead to a
  // reconnect.
  if (session->cancelled()) co_return endTheRun(std::nullopt);
  if (reason == kRemoteDisconnect) co_return endTheRun(RunEnd{"remote_disconnect", "Disconnected remotely"});
  if (ctx.deps.sessionEnd) ctx.deps.sessionEnd->noteLoss(reason);
  log.warn("tunnel lost: " + reason);
  ctx.status.noteTunnelDown();
  session->history.lostAt = rt::BootClock::now();
  co_await afterLoss(ctx);
  co_await reconnectTo(ctx, session, run, plan.policy.nextEndpoint());
  co_return tryNext();
}

// A failed try, logged; a CDN that refuses the server's lane makes it a
// server that cannot be reached.
AttemptResult failedTry(EngineContext& ctx, Session& session, const RunLoop& run,
                        const AttemptResult& result) {
  auto& log = ctx.deps.log;
  const ReconnectEndpoint& entry = run.entry;
  log.warn("attempt on " + entryTag(entry) + " failed: " + result.message.value_or(""));
  // A copy, because the code may be replaced below while the caller still needs the original
  // result for its `noDhcp`.
  AttemptResult failure = result;
  if (run.plan.cdn && session.cdn.bridge) {
    // The CDN refuses this server's lane: it will not take it later either.
    const auto laneError = session.cdn.bridge->lastLaneError();
    // Only these two answers rule the server out for the session; after any other lane error, such
    // as 503, it stays eligible.
    if (laneError && (laneError->status() == 403 || laneError->status() == 404)) {
      session.cdn.refused.insert(entry.serverId);
      log.warn(entry.serverId + ": " + laneError->message() + "; not tried again");
      failure = AttemptResult::failed("server_unreachable", laneError->message());
    }
  }
  return failure;
}

// A failed try after the tunnel was up once: the next entry after its
// backoff, unless every server left refuses the lane.
asio::awaitable<LoopTurn> retryAfterFailure(EngineContext& ctx, std::shared_ptr<Session> session,
                                            RunLoop& run, const AttemptResult& result,
                                            AttemptResult failure) {
  RunPlan& plan = run.plan;
  auto& log = ctx.deps.log;
  const ReconnectEndpoint& entry = run.entry;
  co_await afterLoss(ctx);
  // The delay chosen here stays; the skips below replace only the endpoint.
  ReconnectStep next = plan.policy.nextEndpoint();
  // No lease from this server: prefer another one, without growing the
  // backoff, but never skip forever.
  if (result.noDhcp) {
    // The bound keeps a lone server usable: with `fullCount` 3 and all entries on the same server,
    // three skips pass and that server is tried again.
    const std::size_t skips = plan.endpointMode ? plan.fullCount : 1;
    for (std::size_t i = 0; i < skips && next.endpoint.serverId == entry.serverId; ++i) {
      if (!run.noDhcpLogged) log.info("no DHCP on " + entry.serverId + ": trying the other server now");
      run.noDhcpLogged = true;
      next.endpoint = plan.policy.skipEndpoint();
    }
  }
  for (std::size_t i = 0; i < plan.fullCount && session->cdn.refused.contains(next.endpoint.serverId); ++i)
    next.endpoint = plan.policy.skipEndpoint();
  // Still refused after `fullCount` skips, so the run ends with the failure instead of circling
  // among refused servers.
  if (session->cdn.refused.contains(next.endpoint.serverId)) co_return endTheRun(endOf(failure));
  co_await reconnectTo(ctx, session, run, std::move(next));
  co_return tryNext();
}

// The first pass: the next entry while the budget lasts, else the run's
// end with the failure that counts.
std::optional<RunEnd> nextFirstPassEntry(EngineContext& ctx, const Session& session, RunLoop& run,
                                         const AttemptResult& failure) {
  RunPlan& plan = run.plan;
  auto& log = ctx.deps.log;
  if (failure.code == "server_busy") run.busy = failure;
  const RunTime now = rt::LoopClock::now();
  const bool inTime = !run.passEnd || now < *run.passEnd;
  // Both the number of entries started and the index of the next one: at `index` 2 of 5, three
  // were started, `order[3]` is next, and a timeout now leaves two untried.
  const std::size_t n = run.index + 1;
  if (!inTime && n < plan.order.size())
    log.warn("first pass took " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(plan.passBudget).count()) +
             " s: " + std::to_string(plan.order.size() - run.index - 1) + " entries not tried");
  // The least time worth starting another entry with, derived from the last setup when one was
  // measured, else 3 s.
  const std::chrono::nanoseconds floor =
      session.history.lastSetup ? std::chrono::nanoseconds(ctx.timings.floorFor(*session.history.lastSetup))
                                : std::chrono::nanoseconds(std::chrono::seconds(3));
  // Applies to a short pass with a deadline: with 2 s left and the 3 s default, the pass ends
  // early rather than starting a try that is likely cut off.
  const bool roomy = !(plan.shortPass && run.passEnd) || (*run.passEnd - now) >= floor;
  if (n >= plan.order.size() || !inTime || !roomy) {
    if (plan.shortPass)
      log.info("short pass over: " + std::to_string(n) + " of " + std::to_string(plan.order.size()) +
               " entries started");
    // A busy server wins over later failures: busy first and unreachable second still ends the run
    // as "server_busy".
    return endOf(run.busy.value_or(failure));
  }
  run.entry = plan.order[n];
  run.index = n;
  announceEntry(ctx, VpnState::connecting, run.entry.serverId);
  return std::nullopt;
}

// The run without its end: none when it was stopped, else the error that
// ended it.
asio::awaitable<std::optional<RunEnd>> runInner(EngineContext& ctx, std::shared_ptr<Session> session) {
  RunSetup setup = co_await setUpRun(ctx, session);
  if (setup.end) co_return endOf(*setup.end);
  if (!setup.plan || session->cancelled()) co_return std::nullopt;
  RunPlan& plan = *setup.plan;
  auto& log = ctx.deps.log;

  RunLoop run(plan);
  // Without endpoint mode there is no deadline, and the first pass is bounded by the length of
  // `order` alone.
  if (plan.endpointMode) run.passEnd = rt::LoopClock::now() + plan.passBudget;

  while (!session->cancelled()) {
    AttemptOptions options = entryOptions(run);
    std::optional<AttemptResult> bridgeEnd;
    if (plan.cdn) {
      // The bridge is rebuilt for each try because it is started for one particular entry.
      co_await stopBridge(ctx, session);
      bridgeEnd = co_await startBridge(ctx, session, run.entry);
      // Before the first connection a bridge failure ends the run without trying further entries;
      // afterwards it counts as a failed try and goes through the backoff.
      if (bridgeEnd && !run.connectedOnce) co_return endOf(*bridgeEnd);
    }
    AttemptResult tried = AttemptResult::cancelled();
    if (bridgeEnd) {
      tried = *bridgeEnd;
    } else {
      auto trying = attempt(ctx, session, run.entry, plan.allowed, plan.window, std::move(options));
      tried = co_await std::move(trying);
    }
    if (session->cancelled()) co_return std::nullopt;
    const AttemptResult result = ownSessionGrace(log, *session, std::move(tried));
    if (result.outcome == Outcome::cancelled) co_return std::nullopt;
    // A rejection ends the run even after an earlier connection; no other entry is tried.
    if (result.outcome == Outcome::rejected) co_return endOf(result);

    if (result.outcome == Outcome::connected) {
      auto supervising = superviseTunnel(ctx, session, run, result);
      LoopTurn turn = co_await std::move(supervising);
      if (turn.done) co_return std::move(turn.end);
      continue;
    }

    // A failed try.
    AttemptResult failure = failedTry(ctx, *session, run, result);
    if (run.connectedOnce) {
      auto retrying = retryAfterFailure(ctx, session, run, result, std::move(failure));
      LoopTurn turn = co_await std::move(retrying);
      if (turn.done) co_return std::move(turn.end);
      continue;
    }

    // The first pass: the next entry while the budget lasts.
    if (auto end = nextFirstPassEntry(ctx, *session, run, failure)) co_return std::move(*end);
  }
  co_return std::nullopt;
}

// The plan run in place of the ordinary one.
asio::awaitable<std::optional<RunEnd>> runPlanned(RunCallbacks& callbacks, std::shared_ptr<Session> session) {
  auto running = callbacks.runPlan(session);
  const std::optional<AttemptResult> result = co_await std::move(running);
  if (!result) co_return std::nullopt;
  co_return endOf(*result);
}

}  // namespace

asio::awaitable<void> runSession(EngineContext& ctx, std::shared_ptr<Session> session,
                                 RunCallbacks callbacks) {
  std::optional<RunEnd> end;
  try {
    if (session->plan && callbacks.runPlan)
      end = co_await runPlanned(callbacks, session);
    else
      end = co_await runInner(ctx, session);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary "internal" end, so the block decision and the teardown
    // below still happen.
    ctx.deps.log.error("engine failure: " + rt::errorText(e));
    end = RunEnd{"internal", rt::errorText(e)};
  }
  // Done before the abandoned check, so an abandoned session also gives up its bridge, though it
  // skips the teardown and the final status.
  co_await stopBridge(ctx, session);
  if (session->end.abandoned) co_return;

  // Sampled before the waits below; comparing it with a later reading reveals a stop that arrived
  // during them.
  const bool cancelled = session->cancelled();
  const bool withCode = end && end->code;
  RunEndFacts facts;
  facts.flags = ctx.killSwitch.flags();
  facts.intentSaved = session->end.intentSaved;
  facts.stopping = ctx.lifecycle.stopping();
  facts.endedWithCode = withCode;
  facts.cancelled = cancelled;
  facts.keepBlock = session->end.keepBlock;
  facts.planCleanupPending = session->plan && session->plan->cleanupPending;
  // Stays empty when no check was needed, which `holdVerdict` receives as such.
  std::optional<KillSwitchState> checked;
  if (checkHoldAtRunEnd(facts)) checked = co_await ctx.killSwitch.blockState();
  HoldVerdict verdict = holdVerdict(holdAtRunEnd(facts), checked, ctx.killSwitch.blockOn());
  if (verdict.unverified)
    ctx.deps.log.warn("the kill switch block cannot be checked: kept, not reported as held");
  if (verdict.dropIntent) {
    ctx.deps.log.warn("the kill switch block is not on: nothing is held");
    session->end.intentSaved = false;
    co_await ctx.killSwitch.removeLeftoverKillSwitch();
  }

  co_await teardown(ctx, verdict.keep, session->runsPlan());
  // A stop that came while the run was ending has published disconnecting
  // and waits for this end: the run ends as a stop, and a block kept only
  // for the error end goes as the user asked.
  const bool stoppedAtEnd = !cancelled && session->cancelled();
  if (stoppedAtEnd) {
    ctx.deps.log.info("stopped while the run was ending: disconnected rather than in error");
    // The hold is decided again with the stop taken into account; a block is lifted here only if
    // the first verdict kept it and the new one does not.
    facts.cancelled = true;
    facts.stopping = ctx.lifecycle.stopping();
    if (verdict.keep && !holdAtRunEnd(facts)) {
      verdict.keep = verdict.held = false;
      if (ctx.killSwitch.active() || ctx.killSwitch.intentStored())
        co_await runStep(ctx.deps.log, "teardown kill switch", ctx.killSwitch.removeKillSwitch());
    }
  }
  if (callbacks.forget) callbacks.forget(session);
  // Copied before the session's facts are cleared, since the error status still has to name the
  // server.
  const auto serverId = ctx.status.facts().serverId;
  ctx.status.clearSession();
  ctx.killSwitch.noteNoSession(verdict.held);

  if (ctx.deps.sessionEnd)
    ctx.deps.sessionEnd->noteRunEnd(cancelled || stoppedAtEnd, ctx.lifecycle.stopping());
  VpnStatus last;
  if (withCode && !cancelled && !stoppedAtEnd) {
    last.state = VpnState::error;
    last.serverId = serverId;
    last.errorCode = end->code;
    last.errorMessage = end->message;
  }
  // Published last, when the session is forgotten and the kill switch state is settled, so a
  // client acting on it does not meet the old run.
  ctx.status.emit(std::move(last));
}

}  // namespace qb::helper
