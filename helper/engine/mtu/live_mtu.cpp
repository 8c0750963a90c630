/*
 * Serves client requests on the packet sizes of a running connection. Each function first checks
 * the published status, then hands the work to the MTU controller, the path probe or the VPN
 * client backend. Setting the MTU throws when not connected, whereas the other two put it in their
 * answer.
 */
#include "helper/engine/mtu/live_mtu.hpp"

#include <exception>

#include "helper/engine/mtu/negotiated_sizes.hpp"
#include "helper/engine/mtu/tunnel_mtu.hpp"
#include "helper/engine/status_publisher.hpp"
#include "helper/ipc/ipc_error.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/mtu/path_probe.hpp"
#include "qb_core/runtime/error_text.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

// The IPv4 and ICMP headers around an echo's payload.
constexpr std::int64_t kEchoHeaders = 28;

// A session object alone is not enough, as it may exist while the status is not connected.
bool liveConnected(const EngineContext& ctx, const std::shared_ptr<Session>& session) {
  return session && ctx.status.last().state == VpnState::connected;
}

}  // namespace

asio::awaitable<std::int64_t> setMtuLive(EngineContext& ctx, std::shared_ptr<Session> session,
                                         std::int64_t mtu) {
  if (!liveConnected(ctx, session)) throw IpcError("not_connected", "no connected tunnel");
  const int applied = co_await ctx.mtu.setLive(std::move(session), mtu);
  co_return applied;
}

asio::awaitable<PathProbeResult> probeMtu(EngineContext& ctx, std::int64_t size,
                                          std::optional<std::string> host,
                                          std::optional<std::int64_t> payload, ProbeCauseLog& causes) {
  if (ctx.status.last().state != VpnState::connected) co_return PathProbeResult::unsupported;
  const std::int64_t bytes = payload.value_or(size - kEchoHeaders);
  // Compares the whole packet: size 1500 gives 1472 payload bytes, 1500 with headers, too big for
  // a tunnel MTU of 1400. This also bounds the payload from above before the cast to int.
  if (bytes + kEchoHeaders > ctx.mtu.tunnelMtu()) co_return PathProbeResult::tooBigLocal;

  std::string cause;
  try {
    std::string target;
    if (host) {
      target = *host;
    } else {
      const auto& resolvers = buildSettings().publicResolvers;
      if (resolvers.empty()) throw PathProbeUnavailable("no probe target in this build");
      target = resolvers.front();
    }
    auto probe = ctx.deps.pathProbe->probePath(static_cast<int>(bytes), std::move(target));
    co_return co_await std::move(probe);
  } catch (const PathProbeUnavailable& e) {
    cause = "mtu probe unavailable: " + e.message();
  } catch (const std::exception& e) {
    cause = "mtu probe failed: " + rt::errorText(e);
  }
  // Once the flag is set, a different cause stays unlogged too. Either way the caller gets
  // unsupported, not an exception.
  if (!causes.logged) ctx.deps.log.warn(cause);
  causes.logged = true;
  co_return PathProbeResult::unsupported;
}

asio::awaitable<ProbeAnswer> renegotiateSizesOf(EngineContext& ctx, std::shared_ptr<Session> session) {
  if (!liveConnected(ctx, session) || !session->mtu.sizesNegotiated()) {
    ProbeAnswer answer;
    answer.reason = liveConnected(ctx, session) ? "not negotiated" : "not connected";
    co_return answer;
  }
  const int code = co_await ctx.deps.backend->qbSizeProbe();
  ProbeAnswer answer = renegotiateAnswer(code);
  if (code == 0) {
    ctx.deps.log.info("negotiated sizes: re-test started (AccountQbSizeProbe)");
  } else if (answer.reason && answer.reason->starts_with("AccountQbSizeProbe failed")) {
    ctx.deps.log.warn("negotiated sizes: " + *answer.reason);
  }
  co_return answer;
}

}  // namespace qb::helper
