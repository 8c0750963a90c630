#include "helper/engine/attempt/attempt.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "helper/engine/attempt/attempt_account.hpp"
#include "helper/engine/attempt/direct_rudp.hpp"
#include "helper/engine/kill_switch/kill_switch_keeper.hpp"
#include "helper/engine/mtu/frag_memory.hpp"
#include "helper/engine/mtu/tunnel_mtu.hpp"
#include "helper/engine/policy/request_tuning.hpp"
#include "helper/engine/process_mono_clock.hpp"
#include "helper/platform/network_errors.hpp"
#include "helper/softether/tunnel_exceptions.hpp"
#include "helper/util/qb_addr_tag.hpp"
#include "helper/util/run_step.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/runtime/when_all.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

using Ms = std::chrono::milliseconds;
using TimePoint = rt::LoopClock::time_point;

constexpr Ms kFirstTryCap{30'000};
constexpr Ms kCleanupWindowCap{5'000};
constexpr Ms kLastLookCap{1'500};
constexpr std::chrono::seconds kOwnSessionGrace{60};
constexpr std::chrono::seconds kReserveExtra{1};

// A span in seconds with one decimal, for log lines.
std::string secs(TimePoint from, TimePoint to) {
  const auto ms = std::chrono::duration_cast<Ms>(to - from).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000.0);
  return text;
}

std::int64_t monoNow(const EngineContext& ctx) {
  return ctx.deps.monoMs ? ctx.deps.monoMs() : processMonoMs();
}

// What is left of the step's window, at least 1 ms.
Ms stepLeft(const EngineContext& ctx, const PlanStep& step) {
  return Ms(std::max<std::int64_t>(1, step.windowEndMs - monoNow(ctx)));
}

Ms firstTryLimit(const EngineContext& ctx, const PlanStep* step) {
  if (!step) return kFirstTryCap;
  return std::min(kFirstTryCap, Ms(std::max<std::int64_t>(1, step->stageEndMs - monoNow(ctx))));
}

std::optional<std::chrono::nanoseconds> cleanupWindow(const EngineContext& ctx, const PlanStep* step) {
  if (!step) return std::nullopt;
  return planCleanupWindow(ctx, *step);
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
  if (code == "remote_disconnect" || code == "auth_failed" || code == "access_denied" ||
      code == "sessions_limit") {
    const bool withCause = failure && !failure->cause.empty();
    return AttemptResult::rejected(code, withCause ? failure->cause : "login refused by the server");
  }
  return AttemptResult::failed(code, failure ? failure->contractMessage() : "connection timed out");
}

// A set-up step with one more try after a failed network step, when the
// time allows it.
using StepRun = std::function<asio::awaitable<void>(StepLimit)>;

asio::awaitable<void> setupStep(EngineContext& ctx, std::shared_ptr<Session> session,
                                std::shared_ptr<PlanStep> step, std::string label, StepRun run) {
  std::string message;
  try {
    co_await run(std::nullopt);
    co_return;
  } catch (const NetworkStepFailed& e) {
    if (session->cancelled()) throw;
    message = e.message();
  }
  Ms limit = ctx.timings.stepRetry;
  if (step) {
    const Ms left{step->stageEndMs - monoNow(ctx)};
    if (left < ctx.timings.retryLeast) {
      ctx.deps.log.warn(label + ": " + message + "; no time left in the attempt for another try");
      throw NetworkStepFailed(message);
    }
    limit = std::min(limit, left);
  }
  ctx.deps.log.warn(label + ": " + message + "; one more try");
  co_await run(limit);
}

// The kill switch's step for the tunnel's address: nothing to change on
// Linux, where the block already lets the tunnel adapter through.
asio::awaitable<void> killSwitchTunnelAddress(DhcpLease, std::chrono::nanoseconds) { co_return; }

// The session facts are extras of a tunnel that is up: a failed read only
// leaves them out.
asio::awaitable<std::optional<SessionInfo>> readInfo(std::shared_ptr<TunnelBackend> backend, Log log) {
  std::optional<SessionInfo> info;
  try {
    info = co_await backend->sessionInfo();
  } catch (...) {
    info.reset();
    log.debug("session info unavailable: " + rt::errorText(std::current_exception()));
  }
  co_return info;
}

asio::awaitable<std::optional<SessionInfo>> limitedInfo(TunnelMtu::InfoTask info, Ms limit) {
  auto got = co_await rt::tryWithTimeout(info.wait(), limit);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// One poll raced against the session's cancel (none: cancelled). With a
// limit, a poll that outlasts it reads as a live client still connecting.
asio::awaitable<std::optional<TunnelStatus>> pollOnce(EngineContext& ctx, std::shared_ptr<Session> session,
                                                      std::optional<Ms> limit) {
  if (!limit) co_return co_await session->orCancel(ctx.deps.backend->poll());
  auto got = co_await rt::tryWithTimeout(session->orCancel(ctx.deps.backend->poll()), *limit);
  if (got) co_return std::move(*got);
  TunnelStatus waiting;
  waiting.phase = TunnelPhase::connecting;
  waiting.clientAlive = true;
  co_return waiting;
}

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
  if (!ctx.attempts.macWarned && policy.installIdUnreadable()) {
    ctx.attempts.macWarned = true;
    ctx.deps.log.warn(
        "the install id of the virtual MAC cannot be read or created; the adapter keeps its address");
  } else if (!ctx.attempts.macWarned && policy.randomFallback()) {
    ctx.attempts.macWarned = true;
    ctx.deps.log.warn("the install id of the virtual MAC is unusable; this connect uses a random address");
  }
  if (!mac) co_return true;
  if (policy.oneOff())
    ctx.deps.log.info("virtual MAC: one-off random address (no lease before in this connect)");
  std::optional<std::chrono::nanoseconds> limit;
  if (step) limit = stepLeft(ctx, *step);
  co_await session->orCancel(ctx.deps.backend->ensureAdapterMac(*mac, limit));
  co_return !session->cancelled();
}

// `op` with its line in the connect timeline.
asio::awaitable<void> timed(std::shared_ptr<Session> session, Log log, std::string name,
                            asio::awaitable<void> op) {
  const auto start = rt::LoopClock::now();
  co_await std::move(op);
  session->timeline.step(log, name, start);
}

// What the DNS step finds out first, found out while the VPN client dials.
// A failed plan only leaves that to the step itself.
asio::awaitable<void> planDns(std::shared_ptr<DnsConfig> dns, std::shared_ptr<Session> session, Log log) {
  const auto start = rt::LoopClock::now();
  try {
    co_await dns->planDns();
  } catch (const std::exception& e) {
    log.debug("DNS plan failed, the DNS step works it out: " + rt::errorText(e));
    co_return;
  }
  session->timeline.step(log, "DNS plan", start);
}

asio::awaitable<void> applyPlannedDns(std::shared_ptr<DnsConfig> dns, rt::SharedTask<void> plan,
                                      std::vector<std::string> servers, StepLimit limit) {
  co_await plan.wait();
  co_await dns->applyDns(std::move(servers), limit);
}

struct PollEnd {
  bool up = false;
  // Set when the client reported the session offline: its failure, if any.
  std::optional<std::optional<TunnelFailure>> kept;
  bool answered = false;
  int polls = 0;
  std::int64_t endedAtMs = 0;
};

asio::awaitable<PollEnd> pollSession(EngineContext& ctx, std::shared_ptr<Session> session,
                                     std::shared_ptr<PlanStep> step, TimePoint windowEnd, PollEnd end) {
  const PlanStep* s = step.get();
  auto stepEnd = [&] { return end.answered ? s->windowEndMs : s->answerEnd(); };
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
      end.kept = status->failure;
      break;
    }
    if (!s && rt::LoopClock::now() > windowEnd) break;
    if (s && monoNow(ctx) >= stepEnd()) break;
    Ms pause = ctx.timings.poll;
    if (s) pause = std::min(pause, Ms(std::max<std::int64_t>(0, stepEnd() - monoNow(ctx))));
    co_await session->sleep(pause);
  }
  end.endedAtMs = monoNow(ctx);
  co_return end;
}

asio::awaitable<AttemptResult> attemptSteps(EngineContext& ctx, std::shared_ptr<Session> session,
                                            ReconnectEndpoint entry, std::set<std::string> pinAddresses,
                                            std::chrono::nanoseconds window, AttemptOptions options) {
  auto& deps = ctx.deps;
  const auto step = options.step;
  const bool proxied = session->request.proxy.has_value();
  const TimePoint start = rt::LoopClock::now();
  auto& timeline = session->timeline;

  co_await deps.dnsConfig->checkSetup();
  timeline.step(deps.log, "host check", start);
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

  const TimePoint macStart = rt::LoopClock::now();
  if (!co_await setAdapterMac(ctx, session, step)) co_return AttemptResult::cancelled();
  timeline.step(deps.log, "virtual MAC", macStart);

  std::optional<PhysicalRoute> route;
  const TimePoint routeWait = rt::LoopClock::now();
  if (options.route) {
    route = co_await options.route->wait();
    timeline.step(deps.log, "host routes wait", routeWait);
  }
  if (!route) route = co_await routeAttempt(ctx, session, pinAddresses, step);
  if (!route) co_return AttemptResult::failed("server_unreachable", "no network (no default route)");
  if (options.noteRoute) options.noteRoute(*route);
  session->mtu.fragNetwork = fragNetworkOf(route);
  const TimePoint routesDone = rt::LoopClock::now();

  AttemptRoute how;
  how.entry = entry;
  if (auto found = options.addresses.find(entry.dial); found != options.addresses.end())
    how.resolved = found->second;
  how.proxy = ctx.attempts.handoff->bridgeProxy(*session);
  how.viaBridge = how.proxy.has_value();
  if (!how.proxy && session->request.proxy) {
    const auto& p = *session->request.proxy;
    auto found = options.addresses.find(p.host());
    const std::string host =
        found != options.addresses.end() && !found->second.empty() ? found->second.front() : p.host();
    how.proxy = ProxyConfig(host, p.port(), p.username(), p.password());
  }
  if (how.resolved.empty() && !how.proxy)
    co_return AttemptResult::failed("server_unreachable", "server cannot be resolved");
  how.raceMask = natFreeRace(session->transports, deps.backend->transportSelect());
  const auto executor = co_await asio::this_coro::executor;
  const auto dnsPlan = rt::SharedTask<void>::start(executor, planDns(deps.dnsConfig, session, deps.log));

  bool up = false;
  bool directPort = false;
  auto until = options.until;
  if (step) {
    const std::int64_t connectStart = monoNow(ctx);
    auto account = planAccount(*session, *deps.backend, how, *step, deps.log, deps.fragMemory);
    try {
      const TimePoint accountStart = rt::LoopClock::now();
      co_await connectAccount(ctx, std::move(account), stepLeft(ctx, *step));
      timeline.step(deps.log, "account", accountStart);
    } catch (const TunnelTimeoutException&) {
      ctx.attempts.observedSetupMs = monoNow(ctx) - connectStart;
      throw;
    }
    step->accountUpAtMs = monoNow(ctx);
    ctx.attempts.observedSetupMs = *step->accountUpAtMs - connectStart;
  } else {
    if (const auto port = ctx.attempts.handoff->directRudpPort(*session, entry, how.resolved)) {
      directPort = true;
      auto account = raceAccount(*session, *deps.backend, how, *port, deps.log, deps.fragMemory);
      const auto tried = co_await ctx.attempts.handoff->tryDirectRudp(session, std::move(account));
      if (tried.terminal) {
        co_return AttemptResult::rejected(errorCodeForFailure(tried.terminal, proxied),
                                          tried.terminal->cause);
      }
      if (session->cancelled()) co_return AttemptResult::cancelled();
      up = tried.up;
    }
    if (!up) {
      if (how.raceMask == 0 && !how.proxy)
        co_return AttemptResult::failed("server_unreachable",
                                        "direct R-UDP failed; no other selected transport");
      if (directPort && options.raceAfterDirect) {
        if (auto later = options.raceAfterDirect(rt::LoopClock::now())) until = later;
      }
      const TimePoint connectStart = rt::LoopClock::now();
      auto account = raceAccount(*session, *deps.backend, how, std::nullopt, deps.log, deps.fragMemory);
      co_await connectAccount(ctx, std::move(account), std::nullopt);
      timeline.step(deps.log, "account", connectStart);
      session->history.lastSetup =
          std::chrono::duration_cast<std::chrono::microseconds>(rt::LoopClock::now() - connectStart);
    }
  }

  const TimePoint pollStart = rt::LoopClock::now();
  PollWindow pw;
  pw.now = pollStart;
  pw.window = window;
  pw.until = until;
  pw.floor = options.floor;
  pw.floorWindow = ctx.timings.floorFor(session->history.lastSetup.value_or(std::chrono::microseconds(0)));
  pw.entriesLeft = options.entriesLeft;
  pw.directPort = directPort;
  PollEnd polled;
  polled.up = up;
  polled = co_await pollSession(ctx, session, step, pollWindowEnd(pw), polled);

  if (step && !polled.up && !session->cancelled() && !polled.kept) {
    const Ms limit{std::min<std::int64_t>(attemptCosts(ctx.attempts).cleanupMs, kLastLookCap.count())};
    auto last = co_await rt::tryWithTimeout(session->orCancel(deps.backend->poll()), limit);
    if (last && *last) {
      const TunnelStatus& status = **last;
      if (status.phase == TunnelPhase::connected) {
        deps.log.info("plan attempt: the session came up at the window end");
        polled.up = true;
      } else if (status.phase == TunnelPhase::offline) {
        polled.kept = status.failure;
      } else if (status.answered) {
        polled.answered = true;
      }
    }
  }

  if (session->cancelled()) co_return AttemptResult::cancelled();
  const auto cleanup = cleanupWindow(ctx, step.get());
  if (!polled.up) {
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
    co_return notUp(polled.kept.value_or(std::nullopt), proxied);
  }

  // The tunnel is up: DHCP, then the set-up steps side by side.
  const TimePoint dhcpStart = rt::LoopClock::now();
  Ms dhcpWait = ctx.timings.dhcpWait;
  if (step) {
    const std::int64_t left = step->stageEndMs - monoNow(ctx);
    if (left <= 0) {
      co_await quietCleanup(ctx, cleanup);
      co_return AttemptResult::failed("window_ended", "stage budget spent before the tunnel was ready");
    }
    dhcpWait = std::min(dhcpWait, Ms(left));
  }
  const auto info = TunnelMtu::InfoTask::start(executor, readInfo(deps.backend, deps.log));
  co_await deps.tunnelLink->startDhcp();
  auto cancelled = [session] { return session->cancelled(); };
  auto lease = co_await session->orCancel(deps.tunnelLink->waitForLease(dhcpWait, cancelled));
  const TimePoint dhcpEnd = rt::LoopClock::now();
  if (session->cancelled()) co_return AttemptResult::cancelled();
  if (!lease || !*lease) {
    deps.log.warn("no DHCP lease " + secs(dhcpStart, dhcpEnd) + " s after the session (session took " +
                  secs(start, dhcpStart) + " s)");
    if (dhcpWait >= ctx.timings.dhcpWait) {
      session->macPolicy.noteNoLease();
      deps.log.info("no DHCP lease: the next attempts of this connect use a one-off random virtual MAC");
    }
    co_await quietCleanup(ctx, cleanupWindow(ctx, step.get()));
    co_return AttemptResult::failed("server_unreachable", "no DHCP lease from the VPN", true);
  }
  timeline.step(deps.log, "lease", dhcpStart, dhcpEnd);
  const DhcpLease got = **lease;
  const auto dns = session->request.dnsOverride.value_or(got.dnsServers);
  const auto limited = TunnelMtu::InfoTask::start(executor, limitedInfo(info, ctx.timings.sessionInfoWait));

  std::vector<asio::awaitable<void>> steps;
  auto link = deps.tunnelLink;
  steps.push_back(timed(session, deps.log, "routes",
                        setupStep(ctx, session, step, "routes and the IPv6 guard",
                                  [link, got](StepLimit limit) { return link->bringUp(got, limit); })));
  steps.push_back(timed(session, deps.log, "MTU", ctx.mtu.applyMtu(session, limited)));
  if (!dns.empty()) {
    auto dnsConfig = deps.dnsConfig;
    steps.push_back(timed(session, deps.log, "DNS",
                          setupStep(ctx, session, step, "DNS", [dnsConfig, dnsPlan, dns](StepLimit limit) {
                            return applyPlannedDns(dnsConfig, dnsPlan, dns, limit);
                          })));
  }
  if (ctx.killSwitch.active()) {
    const Ms first = firstTryLimit(ctx, step.get());
    KillSwitchKeeper& keeper = ctx.killSwitch;
    steps.push_back(
        setupStep(ctx, session, step, "kill switch (tunnel address)", [&keeper, got, first](StepLimit limit) {
          return keeper.serial(killSwitchTunnelAddress(got, limit.value_or(first)));
        }));
  }
  co_await rt::whenAll(std::move(steps));
  // The tunnel's routes and DNS are in place: its resolvers are reached
  // through it again.
  co_await runStep(deps.log, "releaseDnsHold", deps.dnsConfig->releaseDnsHold());
  const TimePoint setupEnd = rt::LoopClock::now();

  auto facts = co_await session->orCancel(limited.wait());
  std::optional<SessionInfo> sessionFacts;
  if (facts) sessionFacts = std::move(*facts);
  timeline.step(deps.log, "session info wait", setupEnd);

  std::string line = "tunnel up on " + entry.serverId + " (" + qbAddrTag(entry.dial) +
                     "): " + got.toString() + " (session " + secs(start, dhcpStart) + " s: account " +
                     secs(start, pollStart) + " s (host routes " + secs(start, routesDone) + " s), " +
                     std::to_string(polled.polls) + " polls; DHCP " + secs(dhcpStart, dhcpEnd) +
                     " s, routes/DNS " + secs(dhcpEnd, setupEnd) + " s";
  if (sessionFacts) {
    line += "; " + sessionFacts->transport.value_or("transport unknown") + ", " +
            (sessionFacts->maxTcpConnections ? std::to_string(*sessionFacts->maxTcpConnections) : "?") +
            " connections granted";
  }
  deps.log.info(line + ")");
  co_return AttemptResult::connected(std::move(sessionFacts));
}

}  // namespace

asio::awaitable<std::optional<PhysicalRoute>> routeStep(EngineContext& ctx, std::shared_ptr<Session> session,
                                                        std::set<std::string> pinAddresses) {
  auto route = co_await routeAttempt(ctx, std::move(session), std::move(pinAddresses), nullptr);
  co_return route;
}

std::chrono::milliseconds planCleanupWindow(const EngineContext& ctx, const PlanStep& step) {
  const std::int64_t least = attemptCosts(ctx.attempts).cleanupMs;
  const std::int64_t left = step.stageEndMs - monoNow(ctx);
  return Ms(std::clamp<std::int64_t>(left, least, std::max<std::int64_t>(least, kCleanupWindowCap.count())));
}

PlanCosts attemptCosts(const AttemptFacts& facts) {
  return PlanCosts::observed(facts.observedCleanupMs, facts.observedSetupMs);
}

TimePoint pollWindowEnd(const PollWindow& w) {
  const TimePoint end0 = w.now + w.window;
  if (!w.until) return end0;
  if (!w.floor) return std::min(end0, *w.until);
  const TimePoint least = w.now + std::min<std::chrono::nanoseconds>(w.window, w.floorWindow);
  const TimePoint last = std::min(*w.until, end0);
  TimePoint end = last;
  if (w.entriesLeft > 1 && !w.directPort) {
    const auto reserve =
        std::max<std::chrono::nanoseconds>(w.floorWindow, kEngineTimings.reserveMin) + kReserveExtra;
    const TimePoint cut = *w.until - reserve;
    if (least <= cut && cut < last) end = cut;
  }
  return std::max(end, least);
}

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
  const bool disconnected =
      co_await runStep(ctx.deps.log, "disconnectAccount", ctx.deps.backend->disconnectAccount(limit, false));
  ctx.attempts.disconnectFailed = !disconnected;
  if (limit) ctx.attempts.observedCleanupMs = monoNow(ctx) - start;
}

std::string killSwitchFailure(const std::string& error) {
  return "kill switch could not be applied: " + error;
}

asio::awaitable<AttemptResult> attempt(EngineContext& ctx, std::shared_ptr<Session> session,
                                       ReconnectEndpoint entry, std::set<std::string> pinAddresses,
                                       std::chrono::nanoseconds window, AttemptOptions options) {
  const auto step = options.step;
  std::exception_ptr error;
  try {
    co_return co_await attemptSteps(ctx, session, std::move(entry), std::move(pinAddresses), window,
                                    std::move(options));
  } catch (...) {
    error = std::current_exception();
  }
  co_await quietCleanup(ctx, cleanupWindow(ctx, step.get()));
  if (session->cancelled()) co_return AttemptResult::cancelled();
  co_return fromError(error, step != nullptr);
}

asio::awaitable<AttemptResult> attempt(EngineContext& ctx, std::shared_ptr<Session> session, VpnServer server,
                                       std::set<std::string> addresses, std::chrono::nanoseconds window) {
  AttemptOptions options;
  auto& resolved = options.addresses[server.host];
  if (addresses.empty())
    resolved.push_back(server.host);
  else
    resolved.assign(addresses.begin(), addresses.end());
  auto entry = ReconnectEndpoint::fromServer(server);
  co_return co_await attempt(ctx, std::move(session), std::move(entry), std::move(addresses), window,
                             std::move(options));
}

}  // namespace qb::helper
