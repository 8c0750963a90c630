#pragma once

// The firewall that keeps traffic in the tunnel (implemented by NftKillSwitch).

#include <boost/asio/awaitable.hpp>

#include "helper/platform/kill_switch_rules.hpp"
#include "helper/platform/kill_switch_state.hpp"

namespace qb::helper {

class KillSwitch {
 public:
  virtual ~KillSwitch() = default;
  virtual boost::asio::awaitable<void> prepare() = 0;
  // By value: the coroutine reads the rules after it first suspends.
  virtual boost::asio::awaitable<void> apply(KillSwitchRules rules) = 0;
  virtual boost::asio::awaitable<KillSwitchState> state() = 0;
  virtual boost::asio::awaitable<void> remove() = 0;
};

}  // namespace qb::helper
