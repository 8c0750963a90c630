/*
 * Connects the attempt handoff interface to the session's CDN state and the direct R-UDP
 * functions, keeping no state of its own beyond the engine context.
 */
#include "helper/engine/attempt/engine_handoff.hpp"

#include "helper/cdn/cdn_dialer.hpp"
#include "helper/engine/attempt/direct_rudp.hpp"
#include "helper/engine/ports/session_bridge.hpp"

namespace qb::helper {

std::optional<ProxyConfig> EngineAttemptHandoff::bridgeProxy(const Session& session) const {
  // There is a bridge here only between a successful startBridge and stopBridge.
  if (!session.cdn.bridge) return std::nullopt;
  return ProxyConfig("127.0.0.1", session.cdn.bridge->port(), session.cdn.bridge->user(),
                     session.cdn.bridge->password());
}

std::optional<int> EngineAttemptHandoff::directRudpPort(const Session& session,
                                                        const ReconnectEndpoint& entry,
                                                        const std::vector<std::string>& resolved) const {
  // The qualified name is needed: the bare one would find this member and call itself forever.
  return qb::helper::directRudpPort(session, entry, resolved);
}

boost::asio::awaitable<AttemptHandoff::DirectTry> EngineAttemptHandoff::tryDirectRudp(
    std::shared_ptr<Session> session, AccountSpec account) {
  auto tried = qb::helper::tryDirectRudp(_ctx, std::move(session), std::move(account));
  co_return co_await std::move(tried);
}

void EngineAttemptHandoff::laneSource(Session& session, const std::string& source) {
  // An empty source becomes none, which replaces an address set earlier, on every dialer of the
  // session.
  std::optional<std::string> bind;
  if (!source.empty()) bind = source;
  for (auto& [serverId, dialer] : session.cdn.dialers)
    if (dialer) dialer->setSource(bind);
}

}  // namespace qb::helper
