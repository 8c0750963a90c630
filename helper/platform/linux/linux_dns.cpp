/*
 * Defines the DNS coroutines of LinuxNetwork, none of which changes the host: applyDns throws
 * std::logic_error, _resolvedAvailable answers false and the others finish at once.
 */
#include <stdexcept>

#include "helper/platform/linux/linux_network.hpp"

namespace qb::helper {

boost::asio::awaitable<void> LinuxNetwork::checkSetup() { co_return; }
boost::asio::awaitable<void> LinuxNetwork::applyDns(std::vector<std::string>, Limit) {
  throw std::logic_error("applyDns not built yet");
  co_return;
}
boost::asio::awaitable<void> LinuxNetwork::restoreDns() { co_return; }
boost::asio::awaitable<void> LinuxNetwork::_recoverDnsAfterCrash() { co_return; }
boost::asio::awaitable<bool> LinuxNetwork::_resolvedAvailable() { co_return false; }

}  // namespace qb::helper
