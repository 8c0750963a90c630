#include "helper/engine/session_run.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "helper/engine/attempt.hpp"
#include "helper/engine/kill_switch_keeper.hpp"
#include "helper/engine/lifecycle.hpp"
#include "helper/engine/status_publisher.hpp"
#include "helper/engine/teardown.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/servers/server_endpoint.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

struct RunEnd {
  std::optional<std::string> code;
  std::optional<std::string> message;
};

void announce(EngineContext& ctx, VpnState state, const std::string& serverId) {
  ctx.status.setServerId(serverId);
  VpnStatus s;
  s.state = state;
  s.serverId = serverId;
  ctx.status.emit(std::move(s));
}

// Until name resolution comes to the engine, a server given by address is
// pinned and let through the block; one given by name is dialled by name.
std::set<std::string> addressesOf(const VpnServer& server) {
  if (isIpv4Literal(server.host)) return {server.host};
  return {};
}

// The run without its end: none when it was stopped, else the error that
// ended it.
asio::awaitable<std::optional<RunEnd>> runInner(EngineContext& ctx, std::shared_ptr<Session> session) {
  const VpnServer server = session->request.primary;
  announce(ctx, VpnState::connecting, server.id);
  const auto addresses = addressesOf(server);

  if (!session->request.killSwitch) {
    co_await ctx.killSwitch.removeLeftoverKillSwitch();
  } else {
    KillSwitchRules rules{TunnelLink::kTunnelInterface, addresses, std::nullopt};
    KillSwitchKeeper::Hosts hosts;
    if (!addresses.empty() && !isIpv4Literal(server.host))
      hosts[server.host] = {addresses.begin(), addresses.end()};
    try {
      auto engaged = co_await session->orCancel(ctx.killSwitch.engage(std::move(rules), std::move(hosts)));
      if (!engaged) co_return std::nullopt;
      if (*engaged) session->intentSaved = true;
    } catch (const std::exception& e) {
      co_return RunEnd{"internal", "kill switch could not be applied: " + rt::errorText(e)};
    }
  }
  if (session->cancelled()) co_return std::nullopt;

  AttemptResult tried = co_await attempt(ctx, session, server, addresses, ctx.timings.pairAttempt);
  const AttemptResult result = ownSessionGrace(ctx.deps.log, *session, std::move(tried));
  if (result.outcome == Outcome::cancelled || session->cancelled()) co_return std::nullopt;
  if (result.outcome != Outcome::connected) co_return RunEnd{result.code, result.message};

  const auto since = std::chrono::time_point_cast<std::chrono::milliseconds>(rt::Clock::wallNow());
  ctx.status.setConnectedSince(VpnStatus::Time(since.time_since_epoch()));
  VpnStatus up;
  up.state = VpnState::connected;
  up.serverId = server.id;
  up.connectedSince = ctx.status.connectedSince();
  ctx.status.emit(std::move(up));
  while (!session->cancelled()) co_await session->sleep(std::chrono::hours(24));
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
  if (session->abandoned) co_return;

  const bool cancelled = session->cancelled();
  const bool withCode = end && end->code;
  bool keep = (ctx.killSwitch.intentStored() && session->intentSaved &&
               (ctx.lifecycle.stopping() || (withCode && !cancelled))) ||
              (cancelled && session->keepBlock);
  bool held = keep;
  if (keep && !ctx.lifecycle.stopping() && !cancelled) {
    switch (co_await ctx.killSwitch.blockState()) {
      case KillSwitchState::on:
        break;
      case KillSwitchState::unknown:
        held = ctx.killSwitch.blockOn();
        if (!held) ctx.deps.log.warn("the kill switch block cannot be checked: kept, not reported as held");
        break;
      case KillSwitchState::off:
      case KillSwitchState::partial:
        ctx.deps.log.warn("the kill switch block is not on: nothing is held");
        session->intentSaved = false;
        co_await ctx.killSwitch.removeLeftoverKillSwitch();
        keep = held = false;
        break;
    }
  }

  co_await teardown(ctx, keep);
  if (hooks.forget) hooks.forget(session);
  ctx.status.setConnectedSince(std::nullopt);
  const auto serverId = ctx.status.serverId();
  ctx.status.setServerId(std::nullopt);
  if (held) ctx.killSwitch.setHeld(true);

  VpnStatus last;
  if (withCode && !cancelled) {
    last.state = VpnState::error;
    last.serverId = serverId;
    last.errorCode = end->code;
    last.errorMessage = end->message;
  }
  ctx.status.emit(std::move(last));
}

}  // namespace qb::helper
