#pragma once

// The host's DNS while the tunnel is up.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "helper/platform/step_limit.hpp"

namespace qb::helper {

class DnsConfig {
 public:
  virtual ~DnsConfig() = default;

  // Throws NetworkSetupException when DNS cannot be changed on this host.
  virtual boost::asio::awaitable<void> checkSetup() = 0;
  // What the next `applyDns` would find out first, found out ahead (while
  // the VPN client dials), without changing the host's DNS. Optional: the
  // apply works it out itself when this was not called or failed.
  virtual boost::asio::awaitable<void> planDns() { co_return; }
  // An empty list changes nothing.
  virtual boost::asio::awaitable<void> applyDns(std::vector<std::string> servers, StepLimit limit) = 0;
  // Also ends a hold.
  virtual boost::asio::awaitable<void> restoreDns() = 0;
  // The tunnel is down while the DNS applied names its resolvers: they are
  // made unreachable, so a look-up fails at once instead of leaving outside
  // the tunnel. Nothing when no DNS is applied.
  virtual boost::asio::awaitable<void> holdDns() = 0;
  // The tunnel is up again: the resolvers are reached through it.
  virtual boost::asio::awaitable<void> releaseDnsHold() = 0;
};

}  // namespace qb::helper
