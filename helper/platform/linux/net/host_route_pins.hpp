#pragma once

// The host routes ("pins", routing protocol 157) that keep the VPN servers
// on the physical default route while the tunnel takes everything else.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "helper/platform/linux/net/host_change_store.hpp"
#include "helper/platform/physical_route.hpp"
#include "helper/util/log.hpp"
#include "process/command_runner.hpp"

namespace qb::helper {

// Deletes the pin of `address`; a user's route to it stays.
boost::asio::awaitable<void> deleteHostRoutePin(CommandRunner& runner, std::string address);

class HostRoutePins {
 public:
  static constexpr int kPinProtocol = 157;

  HostRoutePins(CommandRunner& runner, HostChangeStore& store, Log log);
  HostRoutePins(const HostRoutePins&) = delete;
  HostRoutePins& operator=(const HostRoutePins&) = delete;

  boost::asio::awaitable<std::optional<PhysicalRoute>> physicalRoute();
  // `wanted` in the engine's order; duplicates after the first are ignored.
  // A failed route is logged, not raised.
  boost::asio::awaitable<void> pin(std::vector<std::string> wanted, PhysicalRoute route);
  boost::asio::awaitable<void> unpin();
  // Puts back the recorded pins that are missing or not over `route`;
  // answers how many. Throws when the routes cannot be listed or a pin is
  // refused.
  boost::asio::awaitable<int> restore(PhysicalRoute route);
  // The start-up undo's "host route cleanup": every protocol-157 host route goes.
  boost::asio::awaitable<void> removeLeftovers();

 private:
  CommandRunner& _runner;
  HostChangeStore& _store;
  Log _log;
};

}  // namespace qb::helper
