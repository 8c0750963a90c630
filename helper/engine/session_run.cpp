/*
 * Carries one session from its request to its final status. The inner run gathers the entries,
 * resolves their names, puts the kill-switch block on or removes a leftover one, makes the attempt
 * and then sleeps until the session is cancelled. It hands back either nothing, for a stop, or a
 * code and message, and the outer function turns that into the decision on the block, the teardown
 * and the last status. The session object carries the cancel signal and the flags that both halves
 * and the stop share, so the cancel is checked again after the long waits.
 */
#include "helper/engine/session_run.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/engine/attempt.hpp"
#include "helper/engine/kill_switch_keeper.hpp"
#include "helper/engine/lifecycle.hpp"
#include "helper/engine/policy/keep_block.hpp"
#include "helper/engine/run_start.hpp"
#include "helper/engine/server_resolution.hpp"
#include "helper/engine/status_publisher.hpp"
#include "helper/engine/teardown.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/when_all.hpp"
#include "qb_core/servers/server_endpoint.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

// Only an end with a code can become an error status; without one the run closes like a plain
// stop.
struct RunEnd {
  std::optional<std::string> code;
  std::optional<std::string> message;
};

// The id is also stored in the publisher, because the end of the run reads it back from there for
// an error status.
void announce(EngineContext& ctx, VpnState state, const std::string& serverId) {
  ctx.status.setServerId(serverId);
  VpnStatus s;
  s.state = state;
  s.serverId = serverId;
  ctx.status.emit(std::move(s));
}

// What the names of a run resolved to.
struct Resolution {
  // A name that gave no addresses stays here with an empty list, so a look-up must test for
  // emptiness as well as presence.
  std::map<std::string, std::vector<std::string>> resolved;
  // Names (not literals) with addresses: stored with the kill-switch intent.
  KillSwitchKeeper::Hosts namedHosts;
  // What the block lets through and the attempt pins.
  std::set<std::string> allowed;
};

// The entries of the first pass: the request's endpoint list when it has
// one, else its primary and fallback server. Without a proxy a kill-switch
// run cannot use relays (their addresses are unknown to the block).
std::vector<ReconnectEndpoint> entriesOf(EngineContext& ctx, const ConnectRequest& request) {
  std::vector<ReconnectEndpoint> entries;
  if (!request.endpoints || request.endpoints->empty()) {
    entries.push_back(ReconnectEndpoint::fromServer(request.primary));
    entries.push_back(ReconnectEndpoint::fromServer(request.fallback));
    return entries;
  }
  // Noted before the skip below, so the log line is written even though the relays never reach the
  // list.
  bool relays = false;
  for (const auto& c : *request.endpoints) {
    const bool relay = c.endpoint.kind == EndpointKind::relay;
    relays = relays || relay;
    if (relay && request.killSwitch && !request.proxy) continue;
    entries.push_back(
        ReconnectEndpoint{c.endpoint.serverId, c.endpoint.dial, c.endpoint.tlsName, c.port, relay});
  }
  if (relays && request.killSwitch && !request.proxy) ctx.deps.log.info("relay skipped: kill switch on");
  return entries;
}

// Resolves every name of the run at once; none when the session was stopped
// meanwhile.
asio::awaitable<std::optional<Resolution>> resolveAll(EngineContext& ctx, std::shared_ptr<Session> session,
                                                      const std::vector<ReconnectEndpoint>& order) {
  // Entries often share a dial name; each name is looked up once, and its position here is what
  // ties it to its result.
  std::vector<std::string> names;
  for (const auto& e : order)
    if (std::find(names.begin(), names.end(), e.dial) == names.end()) names.push_back(e.dial);
  const auto& proxy = session->request.proxy;
  if (proxy && std::find(names.begin(), names.end(), proxy->host()) == names.end())
    names.push_back(proxy->host());

  // The results are read back by index, so the look-ups must be pushed in the same order as the
  // names.
  std::vector<asio::awaitable<std::vector<std::string>>> lookUps;
  for (const auto& name : names) lookUps.push_back(resolveForSession(ctx, session, name));
  auto all = co_await session->orCancel(rt::whenAll(std::move(lookUps)));
  if (!all || session->cancelled()) co_return std::nullopt;

  Resolution r;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& addresses = (*all)[i];
    r.resolved[names[i]] = addresses;
    if (!addresses.empty() && !isIpv4Literal(names[i]) && !isIpv6Literal(names[i]))
      r.namedHosts[names[i]] = addresses;
  }
  // With a proxy the connection goes to the proxy alone, so only its addresses are let through and
  // the servers' own are left out.
  if (proxy) {
    const auto& addresses = r.resolved[proxy->host()];
    r.allowed.insert(addresses.begin(), addresses.end());
  } else {
    for (const auto& e : order) {
      const auto& addresses = r.resolved[e.dial];
      r.allowed.insert(addresses.begin(), addresses.end());
    }
  }
  co_return r;
}

// The run without its end: none when it was stopped, else the error that
// ended it.
asio::awaitable<std::optional<RunEnd>> runInner(EngineContext& ctx, std::shared_ptr<Session> session) {
  // Checked before anything is announced, so a refused run goes to its error without showing
  // connecting first.
  if (auto refusal = clientRefusal(ctx)) co_return RunEnd{refusal->code, refusal->message};
  const ConnectRequest& request = session->request;
  std::vector<ReconnectEndpoint> order = entriesOf(ctx, request);
  if (order.empty())
    co_return RunEnd{"server_unreachable", "only relay entries, unusable with the kill switch"};
  announce(ctx, VpnState::connecting, order.front().serverId);

  auto resolution = co_await resolveAll(ctx, session, order);
  if (!resolution) co_return std::nullopt;
  const auto& resolved = resolution->resolved;
  // Holds a reference into the resolution, which lives in this coroutine's frame until the run
  // ends.
  auto resolves = [&resolved](const ReconnectEndpoint& e) {
    auto it = resolved.find(e.dial);
    return it != resolved.end() && !it->second.empty();
  };
  // Behind a proxy, unresolved server names do not stop the run; only the proxy's own addresses
  // count.
  if (request.proxy) {
    if (resolution->allowed.empty()) co_return RunEnd{"proxy_failed", "proxy host cannot be resolved"};
  } else if (std::none_of(order.begin(), order.end(), resolves)) {
    co_return RunEnd{"server_unreachable", "VPN servers cannot be resolved"};
  }
  // A pass without TCP that another method follows tries one entry per
  // server, each server's first that resolved.
  const bool shortPass = request.passBudgetSec && request.endpoints && !request.cdnLane && !request.proxy &&
                         session->transports && (*session->transports & 1) == 0;
  // For example, transports 10 (udp 2 + icmp 8) has no tcp bit and gives a short pass, while 3
  // (tcp 1 + udp 2) keeps the full list.
  if (shortPass) {
    const std::size_t fullCount = order.size();
    order = onePerServer(order, resolves);
    // The first entry may have changed, as the one announced earlier may not have resolved, so the
    // server id is set again.
    ctx.status.setServerId(order.front().serverId);
    ctx.deps.log.info("no TCP in the race and another method follows: up to " + std::to_string(order.size()) +
                      " of " + std::to_string(fullCount) + " entries (one per server), at most " +
                      std::to_string(*request.passBudgetSec) + " s");
  }
  const std::set<std::string> addresses = resolution->allowed;
  const auto start = rt::LoopClock::now();

  if (!request.killSwitch) {
    co_await ctx.killSwitch.removeLeftoverKillSwitch();
  } else {
    KillSwitchRules rules{TunnelLink::kTunnelInterface, addresses, std::nullopt};
    try {
      // A cancel leaves the engage running on its own, so its callback may come late; the weak
      // pointer keeps it from holding the session alive or touching one that is gone.
      std::weak_ptr<Session> owner = session;
      auto onSaved = [owner] {
        if (auto s = owner.lock()) s->intentSaved = true;
      };
      auto engaged = co_await session->orCancel(
          ctx.killSwitch.engage(std::move(rules), resolution->namedHosts, std::move(onSaved)));
      // No value means the cancel came first: the run ends as a stop, without an error.
      if (!engaged) co_return std::nullopt;
    } catch (const std::exception& e) {
      // A block that cannot be applied ends the run here, so no attempt is made without the
      // protection that was asked for.
      co_return RunEnd{"internal", "kill switch could not be applied: " + rt::errorText(e)};
    }
  }
  // Timed from after the look-ups, so the seconds cover only the kill-switch work.
  ctx.deps.log.info("ready to connect in " + secondsText(rt::LoopClock::now() - start) + " s" +
                    (request.killSwitch ? " (kill switch applied)" : ""));
  // Removing a leftover block is not raced against the cancel, so a stop during it is noticed only
  // here.
  if (session->cancelled()) co_return std::nullopt;

  // The attempt dials the entry's own addresses and pins everything the
  // block lets through.
  AttemptOptions options;
  options.addresses = resolved;
  AttemptResult tried =
      co_await attempt(ctx, session, order.front(), addresses, ctx.timings.pairAttempt, std::move(options));
  const AttemptResult result = ownSessionGrace(ctx.deps.log, *session, std::move(tried));
  // The cancel outranks the outcome: an attempt that connected just as the stop came is not
  // announced as connected.
  if (result.outcome == Outcome::cancelled || session->cancelled()) co_return std::nullopt;
  if (result.outcome != Outcome::connected) co_return RunEnd{result.code, result.message};

  const auto since = std::chrono::time_point_cast<std::chrono::milliseconds>(rt::Clock::wallNow());
  ctx.status.setConnectedSince(VpnStatus::Time(since.time_since_epoch()));
  VpnStatus up;
  up.state = VpnState::connected;
  up.serverId = order.front().serverId;
  up.connectedSince = ctx.status.connectedSince();
  ctx.status.emit(std::move(up));
  while (!session->cancelled()) co_await session->sleep(std::chrono::hours(24));
  // Reached only after a cancel, which cuts the 24-hour sleep short; until then the loop keeps the
  // run alive while connected.
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> runSession(EngineContext& ctx, std::shared_ptr<Session> session, RunHooks hooks) {
  std::optional<RunEnd> end;
  try {
    end = co_await runInner(ctx, session);
  } catch (const std::exception& e) {
    ctx.deps.log.error("engine failure: " + rt::errorText(e));
    end = RunEnd{"internal", rt::errorText(e)};
  }
  // The stop has already cleaned up by itself, so a second teardown or status from here could
  // disturb whatever followed.
  if (session->abandoned) co_return;

  // Read once before the waits below, so a stop that arrives during the teardown does not turn a
  // real error into a plain disconnect.
  const bool cancelled = session->cancelled();
  const bool withCode = end && end->code;
  RunEndFacts facts;
  facts.flags = ctx.killSwitch.flags();
  facts.intentSaved = session->intentSaved;
  facts.stopping = ctx.lifecycle.stopping();
  facts.endedWithCode = withCode;
  facts.cancelled = cancelled;
  facts.keepBlock = session->keepBlock;
  std::optional<KillSwitchState> checked;
  // The block's real state is queried only when the facts call for it; otherwise the verdict is
  // given none.
  if (checkHoldAtRunEnd(facts)) checked = co_await ctx.killSwitch.blockState();
  const HoldVerdict verdict = holdVerdict(holdAtRunEnd(facts), checked, ctx.killSwitch.blockOn());
  if (verdict.unverified)
    ctx.deps.log.warn("the kill switch block cannot be checked: kept, not reported as held");
  if (verdict.dropIntent) {
    ctx.deps.log.warn("the kill switch block is not on: nothing is held");
    session->intentSaved = false;
    co_await ctx.killSwitch.removeLeftoverKillSwitch();
  }

  // The verdict must be settled first, since it tells the teardown whether the block stays.
  co_await teardown(ctx, verdict.keep);
  if (hooks.forget) hooks.forget(session);
  ctx.status.setConnectedSince(std::nullopt);
  // Taken before the next line clears it, as the error status still has to name the server.
  const auto serverId = ctx.status.serverId();
  ctx.status.setServerId(std::nullopt);
  // A block whose removal failed still stands: say so rather than show a
  // clean end.
  if (verdict.held || ctx.killSwitch.removalPending()) ctx.killSwitch.setHeld(true);

  VpnStatus last;
  // An error found while the session was being cancelled is not shown; the user asked for the
  // stop.
  if (withCode && !cancelled) {
    last.state = VpnState::error;
    last.serverId = serverId;
    last.errorCode = end->code;
    last.errorMessage = end->message;
  }
  // Sent last, so whoever reacts to the final status finds the teardown done and the held flag
  // set.
  ctx.status.emit(std::move(last));
}

}  // namespace qb::helper
