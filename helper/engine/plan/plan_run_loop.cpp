#include "helper/engine/plan/plan_run_loop.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "helper/engine/attempt/attempt.hpp"
#include "helper/engine/attempt/cdn_session.hpp"
#include "helper/engine/kill_switch/kill_switch_keeper.hpp"
#include "helper/engine/plan/plan_stage.hpp"
#include "helper/engine/policy/reconnect_policy.hpp"
#include "helper/engine/policy/server_door.hpp"
#include "helper/engine/process_mono_clock.hpp"
#include "helper/engine/run/reconnect_wait.hpp"
#include "helper/engine/run/run_entries.hpp"
#include "helper/engine/run/run_setup.hpp"
#include "helper/engine/run/session_facts.hpp"
#include "helper/engine/run/supervision.hpp"
#include "helper/engine/status_publisher.hpp"
#include "helper/softether/tunnel_exceptions.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/runtime/when_all.hpp"
#include "qb_core/servers/server_endpoint.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

// The window of the re-attempt of a lost step, and how far its stage's time
// reaches.
constexpr std::int64_t kPlanReattemptWindowMs = 10'000;
constexpr std::int64_t kPlanReattemptStageMs = 30'000;
// The replay backoff stops growing once its base reaches this.
constexpr std::int64_t kPlanReplayBaseCapMs = 180'000;

std::int64_t planRunMono(const EngineContext& ctx) {
  return ctx.deps.monoMs ? ctx.deps.monoMs() : processMonoMs();
}

// How the VPN client's preparation ended: its error as a value, so that
// one nobody waits for any more is not reported as unhandled.
struct PlanRunClientReady {
  std::exception_ptr error;
};

asio::awaitable<PlanRunClientReady> planRunPrepareClient(std::shared_ptr<TunnelBackend> backend) {
  try {
    co_await backend->prepare();
  } catch (...) {
    co_return PlanRunClientReady{std::current_exception()};
  }
  co_return PlanRunClientReady{};
}

// The message of a TunnelException (the VPN client is missing); none for
// any other error.
std::optional<std::string> planRunTunnelError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TunnelException& e) {
    return rt::errorText(e);
  } catch (...) {
  }
  return std::nullopt;
}

std::string planRunSeconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000.0);
  return text;
}

// Sends "planEnded" with `outcome` and the result's code; gives the result.
AttemptResult planRunEnded(PlanHost& host, Session& session, std::string outcome, AttemptResult result) {
  PlanEventArgs args;
  args.outcome = std::move(outcome);
  args.errorCode = result.code;
  host.planEvent(session, "planEnded", std::move(args));
  return result;
}

// How the preparation ended: go on to the walks, or stop with the result
// (none: the session was stopped).
struct PlanRunReady {
  bool goOn = false;
  std::optional<AttemptResult> result;
};

PlanRunReady planRunStop(std::optional<AttemptResult> result = std::nullopt) {
  return PlanRunReady{false, std::move(result)};
}

// The stages that can run here, and whether one of them is the CDN lane's.
struct PlanUsableStages {
  std::vector<const AutoStageV1*> usable;
  bool cdnUsable = false;
};

PlanUsableStages planUsableStages(const EngineContext& ctx, const Session& session, const PlanRun& run) {
  const ConnectRequest& request = session.request;
  const bool transportSelect = ctx.deps.backend->transportSelect();
  PlanUsableStages stages;
  for (const auto& stage : run.plan.stages) {
    if (planStageSkip(stage.lane, request.cdnLane.has_value(), request.proxy.has_value(), run.stale,
                      transportSelect))
      continue;
    stages.usable.push_back(&stage);
    stages.cdnUsable = stages.cdnUsable || stage.lane == AutoLane::cdnWss;
  }
  return stages;
}

// What the usable stages send to their targets' addresses: TCP to the
// targets' ports on the TCP lanes, each stage's R-UDP carrier, the R-UDP
// stages' UDP ports, and UDP for the acceleration of any stage.
void openPlanDoor(PlanPrepared& prepared, const std::vector<const AutoStageV1*>& usable) {
  prepared.door.udp = true;
  for (const AutoStageV1* stage : usable) {
    if (stage->lane == AutoLane::restrictedDns) prepared.door.dns = true;
    if (stage->lane == AutoLane::restrictedIcmp) prepared.door.icmp = true;
    if (stage->lane == AutoLane::restrictedRudp)
      for (const auto& target : stage->targets)
        for (int port : target.ports) openUdp(prepared.door, port);
    if (stage->lane != AutoLane::tcpPrimary && stage->lane != AutoLane::tcpOtherPorts) continue;
    for (const auto& target : stage->targets) {
      if (!target.dial) continue;
      for (int port : target.ports) openTcp(prepared.door, prepared.resolved[*target.dial], port);
    }
  }
}

// The dial names of the usable stages and the proxy's, resolved into what
// the block lets through. A stop ends the preparation here.
asio::awaitable<std::optional<PlanRunReady>> planRunResolve(EngineContext& ctx, PlanHost& host,
                                                            std::shared_ptr<Session> session,
                                                            PlanPrepared& prepared,
                                                            const std::vector<const AutoStageV1*>& usable,
                                                            KillSwitchKeeper::Hosts& namedHosts) {
  const ConnectRequest& request = session->request;
  std::vector<std::string> names;
  for (const AutoStageV1* stage : usable) {
    if (stage->lane == AutoLane::cdnWss) continue;
    for (const auto& target : stage->targets)
      if (target.dial) addDistinct(names, *target.dial);
  }
  if (request.proxy) addDistinct(names, request.proxy->host());
  auto found = co_await resolveNames(ctx, session, names);
  if (!found) co_return planRunStop();
  for (std::size_t i = 0; i < names.size(); ++i) {
    prepared.resolved[names[i]] = (*found)[i];
    if (!(*found)[i].empty() && isNamed(names[i])) namedHosts[names[i]] = (*found)[i];
  }

  if (request.proxy) {
    const auto& proxyAddresses = prepared.resolved[request.proxy->host()];
    if (proxyAddresses.empty())
      co_return planRunStop(
          planRunEnded(host, *session, "exhausted",
                       AttemptResult::failed("proxy_failed", "proxy host cannot be resolved")));
    prepared.allowed.insert(proxyAddresses.begin(), proxyAddresses.end());
    openTcp(prepared.door, proxyAddresses, request.proxy->port());
  } else {
    for (const auto& [name, addresses] : prepared.resolved)
      prepared.allowed.insert(addresses.begin(), addresses.end());
    openPlanDoor(prepared, usable);
  }
  co_return std::nullopt;
}

// The CDN lane's names resolved into the addresses and ports it dials, and
// its dialers made. False when the session was stopped meanwhile.
asio::awaitable<bool> planRunResolveLane(EngineContext& ctx, std::shared_ptr<Session> session,
                                         PlanPrepared& prepared, KillSwitchKeeper::Hosts& namedHosts) {
  const auto& lane = session->request.cdnLane;
  std::vector<std::string> laneNames;
  for (const auto& endpoint : lane->cdnEndpoints)
    for (const auto& name : endpoint.hosts) addDistinct(laneNames, name);
  auto laneFound = co_await resolveNames(ctx, session, laneNames);
  if (!laneFound) co_return false;
  std::map<std::string, std::vector<std::string>> laneResolved;
  for (std::size_t i = 0; i < laneNames.size(); ++i) {
    const auto& addresses = (*laneFound)[i];
    laneResolved[laneNames[i]] = addresses;
    if (addresses.empty()) continue;
    namedHosts[laneNames[i]] = addresses;
    session->cdn.laneIps.insert(addresses.begin(), addresses.end());
  }
  session->cdn.laneIps.insert(lane->cdnEdgeIps.begin(), lane->cdnEdgeIps.end());
  if (lane->cdnRoute && lane->cdnRoute->edge) session->cdn.laneIps.insert(*lane->cdnRoute->edge);
  for (const auto& endpoint : lane->cdnEndpoints) {
    session->cdn.lanePorts.insert(endpoint.ports.begin(), endpoint.ports.end());
    prepared.cdnEndpoints.emplace(endpoint.serverId, endpoint);
  }
  makeCdnDialers(ctx, *session, *lane, laneResolved);
  co_return true;
}

// The kill switch on its chain, beside the VPN client's preparation.
asio::awaitable<PlanRunReady> planRunReadyHost(EngineContext& ctx, PlanHost& host,
                                               std::shared_ptr<Session> session, PlanPrepared& prepared,
                                               bool cdnUsable, KillSwitchKeeper::Hosts namedHosts) {
  const AutoPlanV1& plan = session->plan->plan;
  const ConnectRequest& request = session->request;
  auto& log = ctx.deps.log;
  const auto executor = co_await asio::this_coro::executor;
  std::optional<rt::SharedTask<std::optional<std::string>>> ksJob;
  if (!request.killSwitch) {
    co_await ctx.killSwitch.removeLeftoverKillSwitch();
  } else {
    std::optional<LaneAllow> laneAllow;
    if (cdnUsable && !session->cdn.laneIps.empty())
      laneAllow = LaneAllow{session->cdn.laneIps, session->cdn.lanePorts, ctx.deps.selfPath};
    KillSwitchRules rules{TunnelLink::kTunnelInterface, prepared.allowed, std::move(laneAllow),
                          prepared.door};
    ksJob = rt::SharedTask<std::optional<std::string>>::start(
        executor, killSwitchStep(ctx, session, std::move(rules), std::move(namedHosts)));
  }

  // The VPN client gets the first stage's budget to be ready; a slower one
  // goes on in the background and the attempts wait for it within their
  // windows.
  std::optional<std::string> notReady;
  std::exception_ptr prepareError;
  const auto limit = std::chrono::milliseconds(plan.stages.empty() ? 1 : plan.stages.front().budgetMs);
  auto preparing =
      rt::SharedTask<PlanRunClientReady>::start(executor, planRunPrepareClient(ctx.deps.backend));
  auto untilReady = session->orCancel(preparing.wait());
  auto limited = rt::tryWithTimeout(std::move(untilReady), limit);
  const std::optional<std::optional<PlanRunClientReady>> readiness = co_await std::move(limited);
  if (!readiness) {
    log.warn("vpnclient not ready yet; the attempts wait within their windows");
  } else if (*readiness && (*readiness)->error) {
    notReady = planRunTunnelError((*readiness)->error);
    if (!notReady) prepareError = (*readiness)->error;
  }
  std::optional<std::string> ksError;
  if (ksJob) ksError = co_await ksJob->wait();
  if (prepareError) std::rethrow_exception(prepareError);
  if (ksError)
    co_return planRunStop(planRunEnded(host, *session, "exhausted",
                                       AttemptResult::failed("internal", killSwitchFailure(*ksError))));
  if (notReady)
    co_return planRunStop(
        planRunEnded(host, *session, "exhausted", AttemptResult::failed("engine_missing", *notReady)));
  if (session->cancelled()) co_return planRunStop();
  co_return PlanRunReady{true, std::nullopt};
}

// Steps 2 to 14 of a plan run: everything done once before the first walk.
asio::awaitable<PlanRunReady> preparePlanRun(EngineContext& ctx, PlanHost& host,
                                             std::shared_ptr<Session> session, PlanPrepared& prepared) {
  PlanRun& run = *session->plan;
  const AutoPlanV1& plan = run.plan;
  const ConnectRequest& request = session->request;

  if (auto refusal = clientRefusal(ctx))
    co_return planRunStop(planRunEnded(host, *session, "terminal", std::move(*refusal)));

  // The stages that can run here; every other one the walk skips with its reason.
  const PlanUsableStages stages = planUsableStages(ctx, *session, run);
  ctx.attempts.observedSetupMs.reset();
  ctx.attempts.observedCleanupMs.reset();

  // Announced before anything is resolved, with the plan's first target even
  // when its stage cannot run: a client sees the connect begin at once.
  if (!plan.stages.empty() && !plan.stages.front().targets.empty())
    announceEntry(ctx, VpnState::connecting, plan.stages.front().targets.front().serverId);
  else
    announceEntry(ctx, VpnState::connecting, ctx.status.facts().serverId.value_or(""));

  KillSwitchKeeper::Hosts namedHosts;
  auto resolving = planRunResolve(ctx, host, session, prepared, stages.usable, namedHosts);
  if (auto stop = co_await std::move(resolving)) co_return std::move(*stop);

  const auto& lane = request.cdnLane;
  if (stages.cdnUsable && lane) {
    auto resolvingLane = planRunResolveLane(ctx, session, prepared, namedHosts);
    if (!co_await std::move(resolvingLane)) co_return planRunStop();
  }

  auto readying = planRunReadyHost(ctx, host, session, prepared, stages.cdnUsable, std::move(namedHosts));
  co_return co_await std::move(readying);
}

// How a connected period ended: the run ends with `result` (none: without
// one), or goes on with a replay walk.
struct PlanPeriodEnd {
  bool replay = false;
  std::optional<AttemptResult> result;
};

// The connected periods of one connected step and of its re-attempts after
// each loss.
asio::awaitable<PlanPeriodEnd> planRunConnected(EngineContext& ctx, PlanHost& host,
                                                std::shared_ptr<Session> session, PlanWalk& walk,
                                                PlanPrepared& prepared, std::shared_ptr<PlanStep> step) {
  PlanRun& run = *session->plan;
  auto& log = ctx.deps.log;
  for (;;) {
    run.connectedOnce = true;
    run.current = step;
    const auto since = std::chrono::time_point_cast<std::chrono::milliseconds>(rt::Clock::wallNow());
    ctx.status.noteConnected(VpnStatus::Time(since.time_since_epoch()), step->stage.lane == AutoLane::cdnWss);
    step->connectedAtMs = planRunMono(ctx);
    noteSessionInfo(ctx, session, step->sessionInfo);
    // The step's effective profile, into the run and the statuses.
    updatePlanEffective(ctx, *session, step->sessionInfo);
    PlanEventArgs up;
    up.stage = &step->stage;
    up.attemptId = step->attemptId;
    up.outcome = "connected";
    up.state = VpnState::connected;
    host.planEvent(*session, "planEnded", std::move(up));
    session->timeline.connected(ctx.deps.log);

    SupervisionInput watch{step->attempt.target.serverId, prepared.allowed, prepared.route};
    auto watching = supervise(ctx, session, std::move(watch));
    const std::string reason = co_await std::move(watching);

    PlanJournalExtras period;
    period.effective = run.effective;
    period.cpu = run.cpu;
    period.stableMs = planRunMono(ctx) - *step->connectedAtMs;
    host.journalAdd(run, *step, step->attemptId, std::move(period));
    run.current = nullptr;

    if (session->cancelled()) co_return PlanPeriodEnd{};
    if (reason == kRemoteDisconnect)
      co_return PlanPeriodEnd{
          false, planRunEnded(host, *session, "terminal",
                              AttemptResult::rejected("remote_disconnect", "Disconnected remotely"))};
    if (ctx.deps.sessionEnd) ctx.deps.sessionEnd->noteLoss(reason);
    log.warn("plan tunnel lost: " + reason);
    ctx.status.noteTunnelDown();
    session->history.lostAt = rt::BootClock::now();
    co_await afterLoss(ctx);
    run.reconnects += 1;

    // The same target once more, briefly, before any walk.
    auto again = std::make_shared<PlanStep>();
    again->lane = step->lane;
    again->port = step->port;
    again->applied = step->applied;
    again->stage = step->stage;
    again->attempt = step->attempt;
    again->helperApplied = step->helperApplied;
    again->windowEndMs = again->stageEndMs = planRunMono(ctx) + kPlanReattemptStageMs;
    const bool replaced = co_await host.superseded(session);
    if (replaced) co_return PlanPeriodEnd{};
    auto trying = walk.attempt(again, kPlanReattemptWindowMs);
    const AttemptResult tried = co_await std::move(trying);
    const AttemptResult result = ownSessionGrace(log, *session, tried);
    if (session->cancelled() || result.outcome == Outcome::cancelled) co_return PlanPeriodEnd{};
    if (result.outcome == Outcome::connected) {
      step = std::move(again);
      continue;
    }
    if (result.outcome == Outcome::rejected)
      co_return PlanPeriodEnd{
          false, planRunEnded(host, *session, run.cleanupPending ? "cleanup_pending" : "terminal", result)};
    co_return PlanPeriodEnd{true, std::nullopt};
  }
}

}  // namespace

std::int64_t nextPlanReplayCount(std::int64_t count) noexcept {
  return count < 62 && (std::int64_t{1000} << count) < kPlanReplayBaseCapMs ? count + 1 : count;
}

asio::awaitable<std::optional<AttemptResult>> runPlan(EngineContext& ctx, PlanHost& host,
                                                      std::shared_ptr<Session> session) {
  // The run lives as long as this coroutine holds it.
  const std::shared_ptr<PlanRun> run = session->plan;
  PlanPrepared prepared;
  const PlanRunReady ready = co_await preparePlanRun(ctx, host, session, prepared);
  if (!ready.goOn) co_return ready.result;

  std::unique_ptr<PlanWalk> walk = host.makeWalk(session, *run, prepared);
  auto& log = ctx.deps.log;
  bool replay = false;
  std::int64_t replayCount = 0;
  while (!session->cancelled()) {
    auto walking = walk->walk(replay);
    WalkAnswer answer = co_await std::move(walking);
    if (answer.step) {
      replayCount = 0;
      auto period = planRunConnected(ctx, host, session, *walk, prepared, std::move(answer.step));
      const PlanPeriodEnd end = co_await std::move(period);
      if (!end.replay) co_return end.result;
      // The first replay after a loss starts at once.
      replay = true;
      continue;
    }
    if (!replay || !answer.result || answer.result->outcome != Outcome::failed) co_return answer.result;

    const double jitter = ctx.deps.jitter ? ctx.deps.jitter() : randomJitter();
    const std::int64_t delayMs = retryDelayMs(replayCount, jitter);
    replayCount = nextPlanReplayCount(replayCount);
    log.warn("plan replay found no route (" + answer.result->code.value_or("") + "): next replay in " +
             planRunSeconds(delayMs) + " s");
    ctx.status.noteTunnelDown();
    if (ctx.deps.sessionEnd) ctx.deps.sessionEnd->noteNextDelay(std::chrono::milliseconds(delayMs));
    VpnStatus waiting;
    waiting.state = VpnState::reconnecting;
    waiting.serverId = ctx.status.facts().serverId;
    ctx.status.emit(std::move(waiting));
    co_await reconnectWait(ctx, session, std::chrono::milliseconds(delayMs),
                           [&replayCount] { replayCount = 0; });
    if (session->cancelled()) co_return std::nullopt;
    const bool replaced = co_await host.superseded(session);
    if (replaced) co_return std::nullopt;
    replay = true;
  }
  co_return std::nullopt;
}

}  // namespace qb::helper
