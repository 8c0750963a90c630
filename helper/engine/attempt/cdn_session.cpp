/*
 * Gives a session its dialers and its local bridge for reaching servers over the CDN.
 * makeCdnDialers fills the session's dialer map by server id, and startBridge looks its entry up
 * in that map, so the dialers must be made first. A started bridge goes through the port guard and
 * the ownership check before it is stored in the session; stopBridge takes it out again and undoes
 * the guard entry. Guard failures and stop failures end in the log, while a bridge that can't be
 * used becomes a failed attempt result.
 */
#include "helper/engine/attempt/cdn_session.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "helper/cdn/cdn_bridge.hpp"
#include "helper/cdn/cdn_dialer.hpp"
#include "helper/engine/status_publisher.hpp"
#include "qb_core/runtime/error_text.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

class RelaySessionBridge : public SessionBridge {
 public:
  explicit RelaySessionBridge(std::shared_ptr<CdnBridge> bridge) : _bridge(std::move(bridge)) {}

  asio::awaitable<void> start() override { co_await _bridge->start(); }
  asio::awaitable<void> stop() override { co_await _bridge->stop(); }
  int port() const override { return _bridge->port(); }
  std::string user() const override { return _bridge->user(); }
  std::string password() const override { return _bridge->password(); }
  // The dialer's own error comes first; the bridge's error answers only when there is no dialer or
  // it has recorded none.
  std::optional<LaneError> lastLaneError() const override {
    if (const auto& dialer = _bridge->dialer(); dialer && dialer->lastError()) return dialer->lastError();
    return _bridge->lastError();
  }

 private:
  std::shared_ptr<CdnBridge> _bridge;
};

PortCheck bridgePortCheck(const EngineContext& ctx, int port) {
  if (ctx.deps.checkBridgePort) return ctx.deps.checkBridgePort(port);
  return checkPortOwner(port, static_cast<int>(::getpid()));
}

// Tells the guard about the bridge's port (none: takes it out); a failure is
// only logged with `failed` in front.
asio::awaitable<void> tellGuard(EngineContext& ctx, std::optional<int> port, std::string failed) {
  // Without a guard hook there is nothing to tell. A throwing hook costs a warning and no more, so
  // the caller's start or stop carries on.
  if (!ctx.deps.onBridgePort) co_return;
  try {
    co_await ctx.deps.onBridgePort(port);
  } catch (const std::exception& e) {
    ctx.deps.log.warn(failed + rt::errorText(e));
  }
}

// Stops first and clears the guard second, so the port stays guarded while the bridge may still
// listen. A failed stop is logged and the guard entry is removed all the same.
asio::awaitable<void> stopOne(EngineContext& ctx, std::shared_ptr<SessionBridge> bridge) {
  try {
    co_await bridge->stop();
  } catch (const std::exception& e) {
    ctx.deps.log.warn("WSS CDN bridge did not stop cleanly: " + rt::errorText(e));
  }
  co_await tellGuard(ctx, std::nullopt, "WSS CDN bridge port guard not removed: ");
}

}  // namespace

std::shared_ptr<SessionBridge> realBridge(asio::any_io_executor executor, std::shared_ptr<CdnDialer> dialer,
                                          BridgeRouteSink onRoute, Log log) {
  return std::make_shared<RelaySessionBridge>(
      CdnBridge::create(std::move(executor), std::move(dialer), std::move(log), std::move(onRoute)));
}

void makeCdnDialers(EngineContext& ctx, Session& session, const CdnLane& lane,
                    const std::map<std::string, std::vector<std::string>>& resolved) {
  for (const auto& endpoint : lane.cdnEndpoints) {
    // The first endpoint of a server wins and a dialer already in the session is kept: endpoints
    // for servers A, B, A give two dialers, with the second A skipped.
    if (session.cdn.dialers.contains(endpoint.serverId)) continue;
    CdnDialer::Settings settings;
    settings.endpoint = endpoint;
    settings.route = lane.cdnRoute;
    for (const auto& host : endpoint.hosts) {
      auto found = resolved.find(host);
      // A host without a look-up result still gets an entry, with an empty address list.
      settings.resolved[host] = found == resolved.end() ? std::vector<std::string>{} : found->second;
    }
    settings.edgeIps = lane.cdnEdgeIps;
    if (ctx.deps.laneOpener) settings.opener = ctx.deps.laneOpener;
    settings.tls = true;
    settings.stagger = std::chrono::milliseconds(250);
    settings.attemptTimeout = std::chrono::seconds(8);
    settings.budget = std::chrono::seconds(30);
    settings.reuseTimeout = std::chrono::seconds(6);
    settings.log = ctx.deps.log;
    session.cdn.dialers.emplace(endpoint.serverId, CdnDialer::create(std::move(settings)));
  }
}

asio::awaitable<std::optional<AttemptResult>> startBridge(EngineContext& ctx,
                                                          std::shared_ptr<Session> session,
                                                          ReconnectEndpoint entry) {
  auto found = session->cdn.dialers.find(entry.serverId);
  // A null dialer stored under the id counts the same as no entry at all.
  if (found == session->cdn.dialers.end() || !found->second)
    co_return AttemptResult::failed("server_unreachable", "WSS CDN: no endpoint for this server");

  StatusPublisher& status = ctx.status;
  // The sink holds a reference to the status publisher, not to this coroutine's frame, because the
  // bridge may call it long after startBridge has returned. The publisher therefore has to outlive
  // the bridge.
  BridgeRouteSink onRoute = [&status](const LaneTarget& target) { status.noteLane(target); };
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<SessionBridge> bridge =
      ctx.deps.bridgeFactory ? ctx.deps.bridgeFactory(found->second, std::move(onRoute), ctx.deps.log)
                             : realBridge(executor, found->second, std::move(onRoute), ctx.deps.log);
  // When the start fails, neither the guard nor the session has heard of this bridge yet, so the
  // failure is returned with nothing to undo in either.
  std::optional<std::string> notStarted;
  try {
    co_await bridge->start();
  } catch (const std::exception& e) {
    notStarted = rt::errorText(e);
  }
  if (notStarted)
    co_return AttemptResult::failed("internal",
                                    "WSS CDN: the local bridge did not start (" + *notStarted + ")");

  const int port = bridge->port();
  // A guard that could not be told does not end the attempt; the ownership check below is what
  // decides.
  co_await tellGuard(ctx, port, "WSS CDN bridge port guard not installed: ");

  // The VPN client will hand this port its proxy credentials: it must reach
  // our bridge and nobody else's listener.
  const PortCheck check = bridgePortCheck(ctx, port);
  if (!check.owned()) {
    ctx.deps.log.error("WSS CDN bridge port " + std::to_string(port) +
                       " is not the helper's own: " + check.detail);
    // The session does not hold this bridge yet, so stopBridge could not find it. It is stopped
    // here, which also takes its port out of the guard.
    co_await stopOne(ctx, bridge);
    co_return AttemptResult::failed("internal", "WSS CDN: the local bridge's port is not the helper's own (" +
                                                    check.detail + "); the VPN client was not pointed at it");
  }
  // Storing comes last: the VPN client's proxy settings are read from this pointer, so a port that
  // failed the check can't reach them. An empty result means success.
  session->cdn.bridge = std::move(bridge);
  co_return std::nullopt;
}

asio::awaitable<void> stopBridge(EngineContext& ctx, std::shared_ptr<Session> session) {
  // The pointer is cleared before the first suspension, so a second call made while the stop is
  // still running finds none and returns, and no new proxy settings are made from a bridge that is
  // going down.
  auto bridge = std::exchange(session->cdn.bridge, nullptr);
  if (!bridge) co_return;
  co_await stopOne(ctx, std::move(bridge));
}

}  // namespace qb::helper
