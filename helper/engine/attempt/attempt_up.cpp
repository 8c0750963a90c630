/*
 * Takes an attempt from an established VPN session to a usable tunnel: lease first, then routes,
 * MTU, DNS and the kill switch step together, then the result. The session facts are read in the
 * background from the start, and one time-limited view of them serves both the MTU step and the
 * final log line. For a plan step, the stage's end shortens the lease wait and the retries. Spent
 * time, a cancel and a missing lease come back as results, while a set-up step that fails for good
 * throws to the caller.
 */
#include "helper/engine/attempt/attempt_up.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "helper/engine/attempt/attempt.hpp"
#include "helper/engine/kill_switch/kill_switch_keeper.hpp"
#include "helper/engine/mtu/tunnel_mtu.hpp"
#include "helper/platform/network_errors.hpp"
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

constexpr Ms kFirstTryCap{30'000};

// A span in seconds with one decimal, for log lines.
std::string secs(TimePoint from, TimePoint to) {
  // Cut to whole milliseconds, then rounded: 1234 ms gives "1.2".
  const auto ms = std::chrono::duration_cast<Ms>(to - from).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000.0);
  return text;
}

// The time for a first try that needs a limit: 30 s, or what is left of the stage if that is less.
// With 5000 ms left it is 5000 ms, with 45000 ms left it is 30000 ms, and past the stage's end it
// is 1 ms, so the limit is never zero or negative.
Ms firstTryLimit(const EngineContext& ctx, const PlanStep* step) {
  if (!step) return kFirstTryCap;
  return std::min(kFirstTryCap, Ms(std::max<std::int64_t>(1, step->stageEndMs - monoNow(ctx))));
}

// A set-up step with one more try after a failed network step, when the
// time allows it.
using StepRun = std::function<asio::awaitable<void>(StepLimit)>;

// Runs the step without a limit, then at most once more with one. Only NetworkStepFailed earns the
// second try; other errors, and a failure of the second try, go straight to the caller. `run` is
// taken by value, so what it captured lives in this coroutine until both tries are over.
asio::awaitable<void> setupStep(EngineContext& ctx, std::shared_ptr<Session> session,
                                std::shared_ptr<PlanStep> step, std::string label, StepRun run) {
  std::string message;
  try {
    co_await run(std::nullopt);
    co_return;
  } catch (const NetworkStepFailed& e) {
    // After a cancel the failure is passed on at once, since another try would only delay the
    // teardown.
    if (session->cancelled()) throw;
    // A handler may not co_await, so the text is kept and the second try runs after the catch
    // block.
    message = e.message();
  }
  Ms limit = ctx.timings.stepRetry;
  if (step) {
    // The retry gets the smaller of stepRetry and the stage's remaining time. If stepRetry were 5
    // s with 3 s left, it would get 3 s, provided retryLeast is no more than that; below
    // retryLeast the first failure is final.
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

// The limit ends only this wait, and running out of time looks the same to the caller as a failed
// read: no facts.
asio::awaitable<std::optional<SessionInfo>> limitedInfo(TunnelMtu::InfoTask info, Ms limit) {
  auto got = co_await rt::tryWithTimeout(info.wait(), limit);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// `op` with its line in the connect timeline.
asio::awaitable<void> timed(std::shared_ptr<Session> session, Log log, std::string name,
                            asio::awaitable<void> op) {
  // An awaitable does not start until it is awaited, so the clock starts before any of the step's
  // work. The time includes a second try, and a step that throws leaves no timeline entry.
  const auto start = rt::LoopClock::now();
  co_await std::move(op);
  session->timeline.step(log, name, start);
}

asio::awaitable<void> applyPlannedDns(std::shared_ptr<DnsConfig> dns, rt::SharedTask<void> plan,
                                      std::vector<std::string> servers, StepLimit limit) {
  // DNS is applied only once the plan is done. The limit covers applyDns alone, not this wait, and
  // a second try waits on the same shared plan.
  co_await plan.wait();
  co_await dns->applyDns(std::move(servers), limit);
}

// How long to wait for the lease: none when a plan step's stage budget is
// spent.
std::optional<Ms> dhcpWaitFor(const EngineContext& ctx, const PlanStep* step) {
  // With 4 s left in the stage and a longer configured wait, the lease gets 4 s; without a step it
  // gets the full configured wait.
  Ms dhcpWait = ctx.timings.dhcpWait;
  if (step) {
    const std::int64_t left = step->stageEndMs - monoNow(ctx);
    if (left <= 0) return std::nullopt;
    dhcpWait = std::min(dhcpWait, Ms(left));
  }
  return dhcpWait;
}

// Holds either an end result or a lease, never both.
struct LeaseTaken {
  // Set when the attempt ends here.
  std::optional<AttemptResult> end;
  std::optional<DhcpLease> lease;
  // When the wait for the lease ended, whether or not one came.
  TimePoint at;
};

asio::awaitable<LeaseTaken> takeLease(EngineContext& ctx, std::shared_ptr<Session> session,
                                      std::shared_ptr<PlanStep> step, Ms dhcpWait,
                                      const AttemptTimes& times) {
  auto& deps = ctx.deps;
  LeaseTaken taken;
  co_await deps.tunnelLink->startDhcp();
  auto cancelled = [session] { return session->cancelled(); };
  auto lease = co_await session->orCancel(deps.tunnelLink->waitForLease(dhcpWait, cancelled));
  taken.at = rt::LoopClock::now();
  // Checked before the lease, because a cancelled wait also comes back empty and would otherwise
  // count as a missing lease and change the MAC policy.
  if (session->cancelled()) {
    taken.end = AttemptResult::cancelled();
    co_return taken;
  }
  if (!lease || !*lease) {
    deps.log.warn("no DHCP lease " + secs(times.dhcpStart, taken.at) + " s after the session (session took " +
                  secs(times.start, times.dhcpStart) + " s)");
    // Only a full wait counts against the virtual MAC. A wait cut short by the stage's end says
    // too little about the server, so the policy stays as it was.
    if (dhcpWait >= ctx.timings.dhcpWait) {
      session->macPolicy.noteNoLease();
      deps.log.info("no DHCP lease: the next attempts of this connect use a one-off random virtual MAC");
    }
    // Account and DHCP client come down before the result is returned, so the next attempt does
    // not start on top of them.
    co_await quietCleanup(ctx, cleanupWindow(ctx, step.get()));
    taken.end = AttemptResult::failed("server_unreachable", "no DHCP lease from the VPN", true);
    co_return taken;
  }
  session->timeline.step(deps.log, "lease", times.dhcpStart, taken.at);
  taken.lease = **lease;
  co_return taken;
}

// Routes, MTU, DNS and the kill switch's tunnel step side by side.
asio::awaitable<void> setUpTunnel(EngineContext& ctx, std::shared_ptr<Session> session,
                                  std::shared_ptr<PlanStep> step, DhcpLease got, std::vector<std::string> dns,
                                  rt::SharedTask<void> dnsPlan, TunnelMtu::InfoTask limited) {
  auto& deps = ctx.deps;
  std::vector<asio::awaitable<void>> steps;
  auto link = deps.tunnelLink;
  // Each step is only built here and starts when whenAll awaits it. Routes, DNS and the kill
  // switch step each have their own second try; the MTU step has none.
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
    // The first try passes no limit of its own, so this value stands in for it; a second try
    // brings the limit from setupStep. The keeper is captured by reference and belongs to the
    // context, which must outlive the step.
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
}

// The session facts, if they came in time, and the attempt's log line.
asio::awaitable<AttemptResult> tunnelUp(EngineContext& ctx, std::shared_ptr<Session> session,
                                        const ReconnectEndpoint& entry, const DhcpLease& got,
                                        TunnelMtu::InfoTask limited, const AttemptTimes& times,
                                        TimePoint dhcpEnd, TimePoint setupEnd) {
  auto& deps = ctx.deps;
  // Missing facts do not change the outcome: the result is still connected, just without them.
  auto facts = co_await session->orCancel(limited.wait());
  std::optional<SessionInfo> sessionFacts;
  if (facts) sessionFacts = std::move(*facts);
  session->timeline.step(deps.log, "session info wait", setupEnd);

  // The times nest: session includes account, and account includes host routes. Session 5.0 s with
  // account 2.0 s means that polling took the other 3.0 s.
  std::string line = "tunnel up on " + entry.serverId + " (" + qbAddrTag(entry.dial) +
                     "): " + got.toString() + " (session " + secs(times.start, times.dhcpStart) +
                     " s: account " + secs(times.start, times.pollStart) + " s (host routes " +
                     secs(times.start, times.routesDone) + " s), " + std::to_string(times.polls) +
                     " polls; DHCP " + secs(times.dhcpStart, dhcpEnd) + " s, routes/DNS " +
                     secs(dhcpEnd, setupEnd) + " s";
  if (sessionFacts) {
    line += "; " + sessionFacts->transport.value_or("transport unknown") + ", " +
            (sessionFacts->maxTcpConnections ? std::to_string(*sessionFacts->maxTcpConnections) : "?") +
            " connections granted";
  }
  deps.log.info(line + ")");
  co_return AttemptResult::connected(std::move(sessionFacts));
}

}  // namespace

// Expects an established session, with the times up to that point already in `times`. The order
// matters: the budget is checked before DHCP starts, and the lease must be there before routes and
// DNS, which are built from it.
asio::awaitable<AttemptResult> tunnelSetUp(EngineContext& ctx, std::shared_ptr<Session> session,
                                           ReconnectEndpoint entry, std::shared_ptr<PlanStep> step,
                                           std::optional<std::chrono::nanoseconds> cleanup,
                                           rt::SharedTask<void> dnsPlan, AttemptTimes times) {
  auto& deps = ctx.deps;
  const auto dhcpWait = dhcpWaitFor(ctx, step.get());
  if (!dhcpWait) {
    co_await quietCleanup(ctx, cleanup);
    co_return AttemptResult::failed("window_ended", "stage budget spent before the tunnel was ready");
  }
  const auto executor = co_await asio::this_coro::executor;
  // Started before the lease wait, so the read runs beside DHCP and is often no extra wait later.
  const auto info = TunnelMtu::InfoTask::start(executor, readInfo(deps.backend, deps.log));
  auto taken = co_await takeLease(ctx, session, step, *dhcpWait, times);
  if (taken.end) co_return std::move(*taken.end);
  const DhcpLease got = *taken.lease;
  session->history.tunnelGateway = got.router;
  // An override replaces the lease's servers entirely; if the chosen list is empty, no DNS step
  // runs.
  const auto dns = session->request.dnsOverride.value_or(got.dnsServers);
  // Started after the lease, so a slow DHCP server does not use up sessionInfoWait. The MTU step
  // and the final log share this one task and so the same deadline.
  const auto limited = TunnelMtu::InfoTask::start(executor, limitedInfo(info, ctx.timings.sessionInfoWait));

  co_await setUpTunnel(ctx, session, step, got, dns, dnsPlan, limited);
  const TimePoint setupEnd = rt::LoopClock::now();
  co_return co_await tunnelUp(ctx, session, entry, got, limited, times, taken.at, setupEnd);
}

}  // namespace qb::helper
