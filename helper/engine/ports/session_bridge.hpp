#pragma once

// The local CDN bridge of a session as the engine uses it: started before
// the VPN client is pointed at it, stopped when the entry or the session
// ends. The production bridge is helper/cdn's CdnBridge; tests give their
// own through the engine's bridge factory.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helper/cdn/lane_target.hpp"
#include "helper/util/log.hpp"

namespace qb::helper {

class CdnDialer;

class SessionBridge {
 public:
  virtual ~SessionBridge() = default;

  // Listens on 127.0.0.1; throws when it cannot.
  virtual boost::asio::awaitable<void> start() = 0;
  // Stops listening and ends every pipe; may throw.
  virtual boost::asio::awaitable<void> stop() = 0;

  virtual int port() const = 0;
  // The Basic credentials the VPN client must present.
  virtual std::string user() const = 0;
  virtual std::string password() const = 0;
  // The dialer's last lane error, else the bridge's own.
  virtual std::optional<LaneError> lastLaneError() const = 0;
};

using BridgeRouteSink = std::function<void(const LaneTarget&)>;
using BridgeFactory = std::function<std::shared_ptr<SessionBridge>(std::shared_ptr<CdnDialer>,
                                                                   BridgeRouteSink onRoute, Log log)>;

// A CdnBridge over `dialer` on `executor`.
std::shared_ptr<SessionBridge> realBridge(boost::asio::any_io_executor executor,
                                          std::shared_ptr<CdnDialer> dialer, BridgeRouteSink onRoute,
                                          Log log);

}  // namespace qb::helper
