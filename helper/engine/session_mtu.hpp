#pragma once

// A session's tunnel MTU facts: the value set live, what the attempt applied
// and whether it was lowered to the lane's ceiling, and the packet sizes the
// VPN client negotiates.

#include <optional>
#include <string>

#include "helper/softether/account_spec.hpp"
#include "helper/softether/session_info.hpp"
#include "qb_core/auto/auto_lane.hpp"

namespace qb::helper {

// An MTU set live during the session, and where it was set.
struct LiveMtu {
  int mtu = 1500;
  // The transport the connection ran on ("udp", "dns", "icmp"); none for TCP.
  std::optional<std::string> transport;
  // In a plan: the lane of the stage it was set on.
  std::optional<AutoLane> lane;
};

struct SessionMtu {
  std::optional<LiveMtu> live;
  // The MTU shown in the status.
  std::optional<int> applied;
  // The MTU was lowered to the lane's ceiling.
  bool lowered = false;
  // An MTU change failed: later lowering is not tried again.
  bool noRetry = false;
  // The negotiated TUN MTU applied, and whether one was set in this session.
  std::optional<int> negotiatedTun;
  bool negotiatedTunSet = false;
  // The packet-size option of the account, and whether sizes are negotiated.
  std::optional<QbSizeOption> sizeOption;
  bool sizesAsked = false;
  std::optional<QbSizeRows> sizeRows;
};

}  // namespace qb::helper
