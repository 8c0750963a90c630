#pragma once

// The engine's own attempt handoff: the direct R-UDP try of a restricted
// connect, the session's CDN bridge as the VPN client's proxy, and the
// source address of the CDN lane dials.

#include "helper/engine/engine_context.hpp"
#include "helper/engine/ports/attempt_handoff.hpp"

namespace qb::helper {

class EngineAttemptHandoff : public AttemptHandoff {
 public:
  // `ctx` outlives the handoff (the engine owns both).
  explicit EngineAttemptHandoff(EngineContext& ctx) : _ctx(ctx) {}

  std::optional<ProxyConfig> bridgeProxy(const Session& session) const override;
  std::optional<int> directRudpPort(const Session& session, const ReconnectEndpoint& entry,
                                    const std::vector<std::string>& resolved) const override;
  boost::asio::awaitable<DirectTry> tryDirectRudp(std::shared_ptr<Session> session,
                                                  AccountSpec account) override;
  void laneSource(Session& session, const std::string& source) override;

 private:
  EngineContext& _ctx;
};

}  // namespace qb::helper
