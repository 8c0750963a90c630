/*
 * Brings the tunnel to one endpoint up, or says in an AttemptResult why it did not come up. With a
 * PlanStep the step's own limits on the monoNow clock bound the work; without one, pollWindowEnd
 * sets the end and direct R-UDP may go ahead of the transport race. Both modes share attemptSteps:
 * client, MAC, routes, account, polling, tunnel set-up. PollEnd carries what polling saw into the
 * choice of result, while ctx.attempts keeps measured setup and cleanup times for later cost
 * estimates. Exceptions end in `attempt`, which cleans up before it maps them.
 */
#include "helper/engine/attempt/attempt.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "helper/engine/attempt/attempt_account.hpp"
#include "helper/engine/attempt/attempt_up.hpp"
#include "helper/engine/attempt/direct_rudp.hpp"
#include "helper/engine/kill_switch/kill_switch_keeper.hpp"
#include "helper/engine/mtu/frag_memory.hpp"
#include "helper/engine/mtu/tunnel_mtu.hpp"
#include "helper/engine/policy/request_tuning.hpp"
#include "helper/engine/process_mono_clock.hpp"
#include "helper/platform/network_errors.hpp"
#include "helper/softether/tunnel_exceptions.hpp"
#include "helper/softether/vpncmd.hpp"
#include "helper/util/qb_addr_tag.hpp"
#include "helper/util/run_step.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/runtime/when_all.hpp"

namespace qb::helper {

namespace asio = boost::asio;
using attempt_parts::cleanupWindow;
using attempt_parts::monoNow;

namespace {

using Ms = std::chrono::milliseconds;
using TimePoint = rt::LoopClock::time_point;

// The most a plan step's cleanup gets, unless the estimated cleanup cost is higher.
constexpr Ms kCleanupWindowCap{5'000};
// The most lastLook waits for its single poll.
constexpr Ms kLastLookCap{1'500};
// How long after a lost session a session limit is still put down to that session.
constexpr std::chrono::seconds kOwnSessionGrace{60};
// Added to the time that pollWindowEnd holds back for the next entry.
constexpr std::chrono::seconds kReserveExtra{1};

// What is left of the step's window, at least 1 ms.
Ms stepLeft(const EngineContext& ctx, const PlanStep& step) {
  // With windowEndMs at 1000 and the clock at 1200 the difference is -200; the call gets 1 ms and
  // runs out almost at once.
  return Ms(std::max<std::int64_t>(1, step.windowEndMs - monoNow(ctx)));
}

AttemptResult fromError(const std::exception_ptr& error, bool inPlan) {
  try {
    std::rethrow_exception(error);
  } catch (const TunnelTimeoutException&) {
    return AttemptResult::failed("window_ended", "the attempt's time ran out in a vpncmd call");
  } catch (const ClientRefusedException& e) {
    return AttemptResult::rejected("internal", e.message());
  } catch (const NetworkSetupException& e) {
    return AttemptResult::rejected("internal", e.message());
  } catch (const NetworkStepFailed& e) {
    return AttemptResult::failed("internal", e.message());
  } catch (const TunnelException& e) {
    // In a plan an account guard error counts as time that ran out. Outside one it goes on to the
    // proxy test below like other client errors.
    if (inPlan && isAccountGuardError(e.message())) return AttemptResult::failed("window_ended", e.message());
    const bool proxy = e.message().find("AccountProxy") != std::string::npos;
    return AttemptResult::failed(proxy ? "proxy_failed" : "internal", e.message());
  } catch (...) {
    return AttemptResult::failed("internal", rt::errorText(error));
  }
}

// The result of a session that did not come up, from the failure the
// client reported (none: it just did not come up).
AttemptResult notUp(const std::optional<TunnelFailure>& failure, bool proxied) {
  const std::string code = errorCodeForFailure(failure, proxied);
  // Here the code decides, not whether the failure is terminal: these four are rejected, and one
  // without a cause gets the general login text.
  if (code == "remote_disconnect" || code == "auth_failed" || code == "access_denied" ||
      code == "sessions_limit") {
    const bool withCause = failure && !failure->cause.empty();
    return AttemptResult::rejected(code, withCause ? failure->cause : "login refused by the server");
  }
  return AttemptResult::failed(code, failure ? failure->contractMessage() : "connection timed out");
}

// One poll raced against the session's cancel (none: cancelled). With a
// limit, a poll that outlasts it reads as a live client still connecting.
asio::awaitable<std::optional<TunnelStatus>> pollOnce(EngineContext& ctx, std::shared_ptr<Session> session,
                                                      std::optional<Ms> limit) {
  if (!limit) co_return co_await session->orCancel(ctx.deps.backend->poll());
  auto got = co_await rt::tryWithTimeout(session->orCancel(ctx.deps.backend->poll()), *limit);
  // The outer optional is empty when the limit ran out, the inner one when the session was
  // cancelled; the inner one is passed on as it is.
  if (got) co_return std::move(*got);
  // An empty result would read as a cancel and end the polling, so a made-up status takes its
  // place. Connecting with a live client meets none of the end conditions on the status in
  // pollSession.
  TunnelStatus waiting;
  waiting.phase = TunnelPhase::connecting;
  waiting.clientAlive = true;
  co_return waiting;
}

// The attempt's own step decides first, then the session's plan step, and the request only for a
// session without a plan. routeStep has no step to pass and so depends on the last two.
bool onCdnLane(const Session& session, const PlanStep* step) {
  if (step) return step->lane == AutoLane::cdnWss;
  if (session.runsPlan()) return session.planStep.lane == AutoLane::cdnWss;
  return session.request.cdnLane.has_value();
}

asio::awaitable<std::optional<PhysicalRoute>> routeAttempt(EngineContext& ctx,
                                                           std::shared_ptr<Session> session,
                                                           std::set<std::string> pinAddresses,
                                                           std::shared_ptr<PlanStep> step) {
  const auto start = rt::LoopClock::now();
  auto route = co_await ctx.deps.hostRoutes->physicalRoute();
  if (!route) co_return std::nullopt;
  if (!onCdnLane(*session, step.get())) {
    co_await ctx.deps.hostRoutes->pinHostRoutes(std::move(pinAddresses), *route);
  } else {
    // On the CDN lane `pinAddresses` is not used: the lane's own addresses are routed, and the
    // source this returns goes to the handoff.
    const std::string source = co_await ctx.deps.hostRoutes->routeLaneDials(session->cdn.laneIps, *route);
    ctx.attempts.handoff->laneSource(*session, source);
  }
  session->timeline.step(ctx.deps.log, "host routes", start);
  co_return route;
}

// The MAC of the virtual adapter, with the once-per-engine warnings about
// the install id. False when the session was cancelled meanwhile.
asio::awaitable<bool> setAdapterMac(EngineContext& ctx, std::shared_ptr<Session> session,
                                    std::shared_ptr<PlanStep> step) {
  auto& policy = session->macPolicy;
  const auto mac = policy.mac();
  // Both warnings share one flag kept in the engine context, so whichever comes first silences the
  // other too.
  if (!ctx.attempts.macWarned && policy.installIdUnreadable()) {
    ctx.attempts.macWarned = true;
    ctx.deps.log.warn(
        "the install id of the virtual MAC cannot be read or created; the adapter keeps its address");
  } else if (!ctx.attempts.macWarned && policy.randomFallback()) {
    ctx.attempts.macWarned = true;
    ctx.deps.log.warn("the install id of the virtual MAC is unusable; this connect uses a random address");
  }
  // Without an address from the policy the adapter keeps the one it has, and the attempt goes on.
  if (!mac) co_return true;
  if (policy.oneOff())
    ctx.deps.log.info("virtual MAC: one-off random address (no lease before in this connect)");
  std::optional<std::chrono::nanoseconds> limit;
  // Only a plan step bounds the MAC change; otherwise the call gets no limit.
  if (step) limit = stepLeft(ctx, *step);
  co_await session->orCancel(ctx.deps.backend->ensureAdapterMac(*mac, limit));
  co_return !session->cancelled();
}

// What the DNS step finds out first, found out while the VPN client dials.
// A failed plan only leaves that to the step itself.
asio::awaitable<void> planDns(std::shared_ptr<DnsConfig> dns, std::shared_ptr<Session> session, Log log) {
  // Arguments are taken by value because this runs as a task of its own, beside the coroutine that
  // started it.
  const auto start = rt::LoopClock::now();
  try {
    co_await dns->planDns();
  } catch (const std::exception& e) {
    log.debug("DNS plan failed, the DNS step works it out: " + rt::errorText(e));
    co_return;
  }
  session->timeline.step(log, "DNS plan", start);
}

// What polling has seen so far. It goes by value through pollSession and lastLook, and endNotUp
// picks the result from it.
struct PollEnd {
  bool up = false;
  // Set when the client reported the session offline: its failure, if any.
  std::optional<std::optional<TunnelFailure>> kept;
  // Set once a status says the server answered, and not cleared again; it moves a step's deadline
  // from answerEnd to windowEndMs.
  bool answered = false;
  int polls = 0;
  // On the monoNow clock, as accountUpAtMs is, so that one can be subtracted from the other.
  std::int64_t endedAtMs = 0;
};

asio::awaitable<PollEnd> pollSession(EngineContext& ctx, std::shared_ptr<Session> session,
                                     std::shared_ptr<PlanStep> step, TimePoint windowEnd, PollEnd end) {
  const PlanStep* s = step.get();
  // Worked out anew at each use, because `answered` can change during the loop and with it the
  // deadline. Only valid with a step, since it dereferences `s`.
  auto stepEnd = [&] { return end.answered ? s->windowEndMs : s->answerEnd(); };
  // A tunnel that direct R-UDP already brought up enters with `up` set and is not polled at all.
  while (!session->cancelled() && !end.up) {
    std::optional<Ms> limit;
    if (s) limit = Ms(std::max<std::int64_t>(1, stepEnd() - monoNow(ctx)));
    const auto polling = rt::LoopClock::now();
    const auto status = co_await pollOnce(ctx, session, limit);
    if (!status) break;
    ++end.polls;
    session->timeline.step(ctx.deps.log, "poll " + std::to_string(end.polls), polling);
    if (status->phase == TunnelPhase::connected) {
      end.up = true;
      break;
    }
    if (status->answered) end.answered = true;
    if (status->phase == TunnelPhase::offline && (!status->clientAlive || status->failure)) {
      // Sets `kept` even when the failure is empty. That keeps a client that died without a reason
      // apart from a session still on its way, which endNotUp treats differently.
      end.kept = status->failure;
      break;
    }
    if (!s && rt::LoopClock::now() > windowEnd) break;
    if (s && monoNow(ctx) >= stepEnd()) break;
    Ms pause = ctx.timings.poll;
    // The pause stops at the deadline: with a 500 ms pause and 200 ms left it sleeps 200 ms, and
    // the next poll then gets the 1 ms minimum.
    if (s) pause = std::min(pause, Ms(std::max<std::int64_t>(0, stepEnd() - monoNow(ctx))));
    co_await session->sleep(pause);
  }
  end.endedAtMs = monoNow(ctx);
  co_return end;
}

// The host check, then the VPN client ready again. A result ends the
// attempt.
asio::awaitable<std::optional<AttemptResult>> readyClient(EngineContext& ctx,
                                                          std::shared_ptr<Session> session,
                                                          std::shared_ptr<PlanStep> step, TimePoint start) {
  auto& deps = ctx.deps;
  auto& timeline = session->timeline;
  co_await deps.dnsConfig->checkSetup();
  timeline.step(deps.log, "host check", start);
  // Without a step `prepare` may take as long as it needs. A step has a fixed end, so there the
  // call is raced with the cancel and with what is left of the window.
  if (!step) {
    const TimePoint preparing = rt::LoopClock::now();
    co_await deps.backend->prepare();
    timeline.step(deps.log, "client ready again", preparing);
  } else {
    auto ready =
        co_await rt::tryWithTimeout(session->orCancel(deps.backend->prepare()), stepLeft(ctx, *step));
    if (!ready)
      co_return AttemptResult::failed("engine_missing", "vpnclient not ready within the attempt's window");
  }
  if (session->cancelled()) co_return AttemptResult::cancelled();
  co_return std::nullopt;
}

// The route the run started early, else this attempt's own route step.
asio::awaitable<std::optional<PhysicalRoute>> attemptRoute(EngineContext& ctx,
                                                           std::shared_ptr<Session> session,
                                                           const std::set<std::string>& pinAddresses,
                                                           const AttemptOptions& options) {
  std::optional<PhysicalRoute> route;
  const TimePoint routeWait = rt::LoopClock::now();
  if (options.route) {
    route = co_await options.route->wait();
    session->timeline.step(ctx.deps.log, "host routes wait", routeWait);
  }
  // Also reached when the early route task found no route, so its miss is not final: the attempt
  // looks once more for itself.
  if (!route) route = co_await routeAttempt(ctx, session, pinAddresses, options.step);
  co_return route;
}

// How the account dials `entry`: its addresses, and the bridge's or the
// request's proxy.
AttemptRoute attemptHow(EngineContext& ctx, Session& session, const ReconnectEndpoint& entry,
                        const AttemptOptions& options) {
  AttemptRoute how;
  how.entry = entry;
  // An entry missing from the map leaves `resolved` empty, which attemptSteps turns into
  // server_unreachable unless a proxy takes the dial.
  if (auto found = options.addresses.find(entry.dial); found != options.addresses.end())
    how.resolved = found->second;
  how.proxy = ctx.attempts.handoff->bridgeProxy(session);
  // Read before the request's proxy is filled in below, so it is true for the bridge only. The
  // bridge also goes before that proxy.
  how.viaBridge = how.proxy.has_value();
  if (!how.proxy && session.request.proxy) {
    const auto& p = *session.request.proxy;
    // The proxy is dialled by its first known address; without one its host stays as the request
    // gave it.
    auto found = options.addresses.find(p.host());
    const std::string host =
        found != options.addresses.end() && !found->second.empty() ? found->second.front() : p.host();
    how.proxy = ProxyConfig(host, p.port(), p.username(), p.password());
  }
  return how;
}

// The account of a plan step, connected within the step's window; the
// setup time it took goes into the attempt facts.
asio::awaitable<void> connectStepAccount(EngineContext& ctx, std::shared_ptr<Session> session,
                                         const AttemptRoute& how, std::shared_ptr<PlanStep> step) {
  auto& deps = ctx.deps;
  const std::int64_t connectStart = monoNow(ctx);
  auto account = planAccount(*session, *deps.backend, how, *step, deps.log, deps.fragMemory);
  try {
    const TimePoint accountStart = rt::LoopClock::now();
    co_await connectAccount(ctx, std::move(account), stepLeft(ctx, *step));
    session->timeline.step(deps.log, "account", accountStart);
  } catch (const TunnelTimeoutException&) {
    // A setup that ran out of time still counts as a measured cost, so later estimates take it
    // into account. Other exceptions leave the earlier value as it was.
    ctx.attempts.observedSetupMs = monoNow(ctx) - connectStart;
    throw;
  }
  // Also the point from which endNotUp counts how long the lane had to connect.
  step->accountUpAtMs = monoNow(ctx);
  ctx.attempts.observedSetupMs = *step->accountUpAtMs - connectStart;
}

// What the account stage hands to the polling: an early end, a tunnel already up, or a new time
// limit.
struct RaceConnect {
  // Set when the attempt ends here.
  std::optional<AttemptResult> end;
  bool up = false;
  // True once direct R-UDP was tried, even if it failed; pollWindowEnd then holds nothing back for
  // later entries.
  bool directPort = false;
  std::optional<TimePoint> until;
};

// Outside a plan: direct R-UDP first where it applies, else (or after it
// failed) the race of the selected transports.
asio::awaitable<RaceConnect> connectRaceAccount(EngineContext& ctx, std::shared_ptr<Session> session,
                                                const AttemptRoute& how, const AttemptOptions& options,
                                                bool proxied, RaceConnect race) {
  auto& deps = ctx.deps;
  if (const auto port = ctx.attempts.handoff->directRudpPort(*session, how.entry, how.resolved)) {
    race.directPort = true;
    auto account = raceAccount(*session, *deps.backend, how, *port, deps.log, deps.fragMemory);
    const auto tried = co_await ctx.attempts.handoff->tryDirectRudp(session, std::move(account));
    // A terminal failure ends the attempt here, without trying the other transports.
    if (tried.terminal) {
      race.end = AttemptResult::rejected(errorCodeForFailure(tried.terminal, proxied), tried.terminal->cause);
      co_return race;
    }
    if (session->cancelled()) {
      race.end = AttemptResult::cancelled();
      co_return race;
    }
    race.up = tried.up;
  }
  if (race.up) co_return race;
  // With no transport to race and no proxy there is nothing left to dial.
  if (how.raceMask == 0 && !how.proxy) {
    race.end =
        AttemptResult::failed("server_unreachable", "direct R-UDP failed; no other selected transport");
    co_return race;
  }
  // The direct try has used up time, so the caller may set a new limit counted from now. An empty
  // answer keeps the one from the options.
  if (race.directPort && options.raceAfterDirect) {
    if (auto later = options.raceAfterDirect(rt::LoopClock::now())) race.until = later;
  }
  const TimePoint connectStart = rt::LoopClock::now();
  auto account = raceAccount(*session, *deps.backend, how, std::nullopt, deps.log, deps.fragMemory);
  co_await connectAccount(ctx, std::move(account), std::nullopt);
  session->timeline.step(deps.log, "account", connectStart);
  // pollUntilUp derives the floor of the window from this, so it has to be set before the polling
  // starts.
  session->history.lastSetup =
      std::chrono::duration_cast<std::chrono::microseconds>(rt::LoopClock::now() - connectStart);
  co_return race;
}

// The session polled until it is up, offline or its window ends.
asio::awaitable<PollEnd> pollUntilUp(EngineContext& ctx, std::shared_ptr<Session> session,
                                     std::chrono::nanoseconds window, const AttemptOptions& options,
                                     const RaceConnect& race, TimePoint pollStart) {
  // Gathers the limits for pollWindowEnd. With a step the end worked out here has no effect, as
  // pollSession then goes by the step's own limits.
  PollWindow pw;
  pw.now = pollStart;
  pw.window = window;
  pw.until = race.until;
  pw.floor = options.floor;
  pw.floorWindow = ctx.timings.floorFor(session->history.lastSetup.value_or(std::chrono::microseconds(0)));
  pw.entriesLeft = options.entriesLeft;
  pw.directPort = race.directPort;
  PollEnd polled;
  polled.up = race.up;
  polled = co_await pollSession(ctx, session, options.step, pollWindowEnd(pw), polled);
  co_return polled;
}

// A plan step's last look at a session still on its way when the window
// ended.
asio::awaitable<PollEnd> lastLook(EngineContext& ctx, std::shared_ptr<Session> session, PollEnd polled) {
  // The wait is the estimated cleanup cost, capped: an estimate of 900 ms waits 900 ms, one of
  // 4000 ms waits 1500 ms.
  const Ms limit{std::min<std::int64_t>(attemptCosts(ctx.attempts).cleanupMs, kLastLookCap.count())};
  auto last = co_await rt::tryWithTimeout(session->orCancel(ctx.deps.backend->poll()), limit);
  if (last && *last) {
    const TunnelStatus& status = **last;
    if (status.phase == TunnelPhase::connected) {
      ctx.deps.log.info("plan attempt: the session came up at the window end");
      polled.up = true;
    } else if (status.phase == TunnelPhase::offline) {
      // Offline is enough here, even with a live client and no failure, because no further poll
      // follows that could show a change.
      polled.kept = status.failure;
    } else if (status.answered) {
      polled.answered = true;
    }
  }
  co_return polled;
}

// The result of a session that did not come up, after the cleanup.
asio::awaitable<AttemptResult> endNotUp(EngineContext& ctx, std::shared_ptr<PlanStep> step, PollEnd polled,
                                        std::optional<std::chrono::nanoseconds> cleanup, bool proxied) {
  // A step that was never reported offline may just have had too little time, and window_ended
  // says so. If the lane needs 3000 ms, an end after 1200 ms without an answer gives window_ended;
  // from 3000 ms on it falls through to notUp.
  if (step && !polled.kept) {
    if (polled.answered) {
      co_await quietCleanup(ctx, cleanup);
      co_return AttemptResult::failed("window_ended", "the window ended after the server answered");
    }
    const std::int64_t elapsed = step->accountUpAtMs ? polled.endedAtMs - *step->accountUpAtMs : 0;
    const std::int64_t need = attemptCosts(ctx.attempts).laneConnectMs(step->lane);
    if (elapsed < need) {
      co_await quietCleanup(ctx, cleanup);
      co_return AttemptResult::failed("window_ended", "the window ended after " + std::to_string(elapsed) +
                                                          " ms of the " + std::to_string(need) +
                                                          " ms the lane needs (no answer yet)");
    }
  }
  co_await quietCleanup(ctx, cleanup);
  // Not reported offline and offline without a failure both reach notUp as no failure.
  co_return notUp(polled.kept.value_or(std::nullopt), proxied);
}

asio::awaitable<AttemptResult> attemptSteps(EngineContext& ctx, std::shared_ptr<Session> session,
                                            ReconnectEndpoint entry, std::set<std::string> pinAddresses,
                                            std::chrono::nanoseconds window, AttemptOptions options) {
  auto& deps = ctx.deps;
  const auto step = options.step;
  const bool proxied = session->request.proxy.has_value();
  AttemptTimes times;
  times.start = rt::LoopClock::now();

  if (auto end = co_await readyClient(ctx, session, step, times.start)) co_return std::move(*end);

  const TimePoint macStart = rt::LoopClock::now();
  if (!co_await setAdapterMac(ctx, session, step)) co_return AttemptResult::cancelled();
  session->timeline.step(deps.log, "virtual MAC", macStart);

  auto route = co_await attemptRoute(ctx, session, pinAddresses, options);
  if (!route) co_return AttemptResult::failed("server_unreachable", "no network (no default route)");
  // Tells the caller which route was used, before anything is dialled over it.
  if (options.noteRoute) options.noteRoute(*route);
  session->mtu.fragNetwork = fragNetworkOf(route);
  times.routesDone = rt::LoopClock::now();

  AttemptRoute how = attemptHow(ctx, *session, entry, options);
  // With a proxy the attempt can go on without the server's addresses, so their lack ends it only
  // when there is none.
  if (how.resolved.empty() && !how.proxy)
    co_return AttemptResult::failed("server_unreachable", "server cannot be resolved");
  how.raceMask = natFreeRace(session->transports, deps.backend->transportSelect());
  const auto executor = co_await asio::this_coro::executor;
  // Started before the dial so that both overlap; tunnelSetUp gets the task once the tunnel is up.
  const auto dnsPlan = rt::SharedTask<void>::start(executor, planDns(deps.dnsConfig, session, deps.log));

  RaceConnect race;
  race.until = options.until;
  if (step) {
    co_await connectStepAccount(ctx, session, how, step);
  } else {
    race = co_await connectRaceAccount(ctx, session, how, options, proxied, race);
    if (race.end) co_return std::move(*race.end);
  }

  times.pollStart = rt::LoopClock::now();
  PollEnd polled = co_await pollUntilUp(ctx, session, window, options, race, times.pollStart);
  // Only a session still on its way gets the last look; one that is up, cancelled or offline
  // already has its answer.
  if (step && !polled.up && !session->cancelled() && !polled.kept)
    polled = co_await lastLook(ctx, session, polled);
  times.polls = polled.polls;

  // Tested before `up`, so a session cancelled while it connected gets no DHCP, routes or DNS.
  if (session->cancelled()) co_return AttemptResult::cancelled();
  const auto cleanup = cleanupWindow(ctx, step.get());
  if (!polled.up) co_return co_await endNotUp(ctx, step, polled, cleanup, proxied);

  // The tunnel is up: DHCP, then the set-up steps side by side.
  times.dhcpStart = rt::LoopClock::now();
  co_return co_await tunnelSetUp(ctx, session, std::move(entry), step, cleanup, dnsPlan, times);
}

}  // namespace

// The limits of a plan step are compared with this clock, so they must be taken from the same one.
std::int64_t attempt_parts::monoNow(const EngineContext& ctx) {
  return ctx.deps.monoMs ? ctx.deps.monoMs() : processMonoMs();
}

std::optional<std::chrono::nanoseconds> attempt_parts::cleanupWindow(const EngineContext& ctx,
                                                                     const PlanStep* step) {
  // Without a limit quietCleanup also leaves the measured cleanup time as it was.
  if (!step) return std::nullopt;
  return planCleanupWindow(ctx, *step);
}

asio::awaitable<std::optional<PhysicalRoute>> routeStep(EngineContext& ctx, std::shared_ptr<Session> session,
                                                        std::set<std::string> pinAddresses) {
  auto route = co_await routeAttempt(ctx, std::move(session), std::move(pinAddresses), nullptr);
  co_return route;
}

std::chrono::milliseconds planCleanupWindow(const EngineContext& ctx, const PlanStep& step) {
  // With an estimate of 800 ms, 300 ms left gives 800, 2000 gives 2000 and 9000 gives 5000. An
  // estimate of 6000 gives 6000 whatever is left: the max keeps the upper bound from falling below
  // the lower one, which std::clamp does not allow.
  const std::int64_t least = attemptCosts(ctx.attempts).cleanupMs;
  const std::int64_t left = step.stageEndMs - monoNow(ctx);
  return Ms(std::clamp<std::int64_t>(left, least, std::max<std::int64_t>(least, kCleanupWindowCap.count())));
}

PlanCosts attemptCosts(const AttemptFacts& facts) {
  return PlanCosts::observed(facts.observedCleanupMs, facts.observedSetupMs);
}

// Picks the end of the polling from the window, the limit `until` and the floor, which is the
// least time an entry should get. Without `until` the window stands; without a floor the earlier
// of the two ends wins, even one already past.
TimePoint pollWindowEnd(const PollWindow& w) {
  const TimePoint end0 = w.now + w.window;
  if (!w.until) return end0;
  if (!w.floor) return std::min(end0, *w.until);
  // The floor is never longer than the window itself.
  const TimePoint least = w.now + std::min<std::chrono::nanoseconds>(w.window, w.floorWindow);
  const TimePoint last = std::min(*w.until, end0);
  TimePoint end = last;
  if (w.entriesLeft > 1 && !w.directPort) {
    // Holds time back for the next entry. With now 0, window 20 s, until 25 s, floor 8 s and a
    // reserveMin of at most 8 s, the reserve is 9 s and the cut 16 s, which becomes the end.
    const auto reserve =
        std::max<std::chrono::nanoseconds>(w.floorWindow, kEngineTimings.reserveMin) + kReserveExtra;
    const TimePoint cut = *w.until - reserve;
    // The cut counts only if this entry keeps its floor. With until at 15 s in the same example
    // the cut is 6 s, below the floor of 8 s, so the end stays at 15 s.
    if (least <= cut && cut < last) end = cut;
  }
  // The floor goes before `until`: a limit 5 s away with a floor of 8 s still gives 8 s.
  return std::max(end, least);
}

// Turns a rejected session limit into a plain failure while our lost session may still be counted:
// lost 20 s ago it becomes failed, from 60 s on it stays rejected. Other results pass through
// unchanged.
AttemptResult ownSessionGrace(const Log& log, const Session& session, AttemptResult result) {
  if (result.outcome != Outcome::rejected || result.code != "sessions_limit" || !session.history.lostAt)
    return result;
  const auto ago = rt::BootClock::now() - *session.history.lostAt;
  if (ago >= kOwnSessionGrace) return result;
  const auto n = std::chrono::duration_cast<std::chrono::seconds>(ago).count();
  log.warn("session limit " + std::to_string(n) +
           " s after our own session was lost: the server still counts it, retrying");
  return AttemptResult::failed(*result.code, result.message.value_or(""));
}

asio::awaitable<void> quietCleanup(EngineContext& ctx, std::optional<std::chrono::nanoseconds> limit) {
  const std::int64_t start = monoNow(ctx);
  co_await runStep(ctx.deps.log, "stopDhcp", ctx.deps.tunnelLink->stopDhcp());
  // Until a tunnel is up again, the resolvers the host may still name would
  // be asked outside it.
  co_await runStep(ctx.deps.log, "holdDns", ctx.deps.dnsConfig->holdDns());
  // The outcome of this step alone is kept, and each cleanup sets the flag anew; the two steps
  // before it do not affect it.
  const bool disconnected =
      co_await runStep(ctx.deps.log, "disconnectAccount", ctx.deps.backend->disconnectAccount(limit, false));
  ctx.attempts.disconnectFailed = !disconnected;
  // Only cleanups with a limit, those of a plan step, feed the estimate that planCleanupWindow and
  // lastLook use.
  if (limit) ctx.attempts.observedCleanupMs = monoNow(ctx) - start;
}

std::string killSwitchFailure(const std::string& error) {
  return "kill switch could not be applied: " + error;
}

asio::awaitable<AttemptResult> attempt(EngineContext& ctx, std::shared_ptr<Session> session,
                                       ReconnectEndpoint entry, std::set<std::string> pinAddresses,
                                       std::chrono::nanoseconds window, AttemptOptions options) {
  // Copied before `options` is moved into attemptSteps, since the cleanup and fromError still need
  // the step.
  const auto step = options.step;
  std::exception_ptr error;
  try {
    co_return co_await attemptSteps(ctx, session, std::move(entry), std::move(pinAddresses), window,
                                    std::move(options));
  } catch (...) {
    error = std::current_exception();
  }
  // Runs before the cancel is looked at, so a cancelled attempt that threw is cleaned up as well.
  co_await quietCleanup(ctx, cleanupWindow(ctx, step.get()));
  if (session->cancelled()) co_return AttemptResult::cancelled();
  co_return fromError(error, step != nullptr);
}

// Runs a single server outside a plan, with the given addresses both as the ones to dial and as
// the ones to pin.
asio::awaitable<AttemptResult> attempt(EngineContext& ctx, std::shared_ptr<Session> session, VpnServer server,
                                       std::set<std::string> addresses, std::chrono::nanoseconds window) {
  AttemptOptions options;
  auto& resolved = options.addresses[server.host];
  // The host itself takes the place of missing addresses, so `resolved` is not left empty; the set
  // to pin stays empty then.
  if (addresses.empty())
    resolved.push_back(server.host);
  else
    resolved.assign(addresses.begin(), addresses.end());
  auto entry = ReconnectEndpoint::fromServer(server);
  co_return co_await attempt(ctx, std::move(session), std::move(entry), std::move(addresses), window,
                             std::move(options));
}

}  // namespace qb::helper
