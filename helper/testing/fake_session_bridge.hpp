#pragma once

// CDN bridges for engine tests, as state: every bridge the engine asked for,
// whether it listens, the port the management-port guard holds for it, and
// who holds a bridge port. Starting, stopping and the guard can be told to
// fail; a bridge can carry the lane error its dialer last saw.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/engine/ports/session_bridge.hpp"
#include "helper/platform/port_owner.hpp"

namespace qb::helper::testing {

class FakeBridges;

class FakeSessionBridge : public SessionBridge {
 public:
  FakeSessionBridge(FakeBridges& owner, std::shared_ptr<CdnDialer> dialer, BridgeRouteSink onRoute, int port)
      : dialer(std::move(dialer)), onRoute(std::move(onRoute)), _owner(owner), _port(port) {}

  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> stop() override;
  int port() const override { return _port; }
  std::string user() const override { return "qb-bridge"; }
  std::string password() const override { return "bridge-secret-" + std::to_string(_port); }
  std::optional<LaneError> lastLaneError() const override { return laneError; }

  std::shared_ptr<CdnDialer> dialer;
  BridgeRouteSink onRoute;
  std::optional<LaneError> laneError;
  bool listening = false;
  int stops = 0;

 private:
  FakeBridges& _owner;
  int _port;
};

class FakeBridges {
 public:
  BridgeFactory factory();
  boost::asio::awaitable<void> setGuardPort(std::optional<int> port);
  PortCheck check(int port) const;

  // Bridges that still listen.
  int listening() const;

  std::vector<std::shared_ptr<FakeSessionBridge>> made;
  // The bridge port in the management-port guard, and every value it was given.
  std::optional<int> guardPort;
  std::vector<std::optional<int>> guardCalls;
  // Failures to stage.
  std::optional<std::string> startError;
  std::optional<std::string> stopError;
  std::optional<std::string> guardError;
  // Bridge ports held by someone else.
  std::set<int> foreignPorts;
  // The lane error the next bridges' dialers report.
  std::optional<LaneError> laneError;
  int nextPort = 41000;
};

}  // namespace qb::helper::testing
