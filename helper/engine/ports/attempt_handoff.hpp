#pragma once

// The places where a connection attempt hands over to the direct R-UDP try
// and the CDN bridge. This base answers that neither is possible: no direct
// port, no bridge, nothing to tell the lane dialers. The engine's own are
// EngineAttemptHandoff (engine_handoff.hpp).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/engine/policy/reconnect_policy.hpp"
#include "helper/softether/account_spec.hpp"
#include "helper/softether/tunnel_status.hpp"
#include "qb_core/net/proxy_config.hpp"

namespace qb::helper {

class Session;

class AttemptHandoff {
 public:
  // How a direct R-UDP try ended.
  struct DirectTry {
    // The tunnel is up.
    bool up = false;
    // A failure that ends the run (a refused login, ...).
    std::optional<TunnelFailure> terminal;
  };

  virtual ~AttemptHandoff() = default;

  // The local proxy of the session's CDN bridge; none without a bridge.
  virtual std::optional<ProxyConfig> bridgeProxy(const Session&) const { return std::nullopt; }
  // The port of a direct R-UDP try of `entry`, whose dial resolved to
  // `resolved`; none: no direct try.
  virtual std::optional<int> directRudpPort(const Session&, const ReconnectEndpoint&,
                                            const std::vector<std::string>&) const {
    return std::nullopt;
  }
  // Connects `account` directly over R-UDP; a try that did not connect
  // cleans up after itself.
  virtual boost::asio::awaitable<DirectTry> tryDirectRudp(std::shared_ptr<Session>, AccountSpec) {
    co_return DirectTry{};
  }
  // The physical source address the session's CDN lane sockets bind to.
  virtual void laneSource(Session&, const std::string&) {}
};

}  // namespace qb::helper
