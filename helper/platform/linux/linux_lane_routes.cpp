/*
 * Defines the lane coroutines of LinuxNetwork, none of which touches a route or rule:
 * routeLaneDials throws and _laneRule answers false.
 */
#include <stdexcept>

#include "helper/platform/linux/linux_network.hpp"

namespace qb::helper {

boost::asio::awaitable<std::string> LinuxNetwork::routeLaneDials(std::set<std::string>, PhysicalRoute) {
  throw std::logic_error("routeLaneDials not built yet");
  // Makes the body a coroutine, so the throw surfaces at co_await, not at the call.
  co_return std::string();
}
boost::asio::awaitable<void> LinuxNetwork::unrouteLaneDials() { co_return; }
boost::asio::awaitable<void> LinuxNetwork::_recoverLaneAfterCrash() { co_return; }
boost::asio::awaitable<bool> LinuxNetwork::_laneRule(std::string, std::string) { co_return false; }
boost::asio::awaitable<void> LinuxNetwork::recoverAfterCrash() { co_return; }

}  // namespace qb::helper
