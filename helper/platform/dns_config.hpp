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
  // An empty list changes nothing.
  virtual boost::asio::awaitable<void> applyDns(std::vector<std::string> servers, StepLimit limit) = 0;
  virtual boost::asio::awaitable<void> restoreDns() = 0;
};

}  // namespace qb::helper
