#pragma once

// A session's tunnel MTU facts: the value set live, what the attempt applied
// and whether it was lowered to the lane's ceiling, and the packet sizes the
// VPN client negotiates, with what the size seeds and the fragment memory
// learn from them.

#include <memory>
#include <optional>
#include <string>

#include "helper/engine/mtu/size_seed_guard.hpp"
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
  // The applied MTU is the negotiated TUN MTU.
  bool appliedNegotiated = false;
  // An MTU change failed: later lowering is not tried again.
  bool noRetry = false;
  // The negotiated TUN MTU applied, and whether one was set in this session.
  std::optional<int> negotiatedTun;
  bool negotiatedTunSet = false;
  // The packet-size option of the account, and whether sizes are negotiated.
  std::optional<QbSizeOption> sizeOption;
  bool sizesAsked = false;
  // The last size rows read; shared with the seed guard, which tells by
  // identity whether its readings belong to them.
  std::shared_ptr<const QbSizeRows> sizeRows;
  SizeSeedGuard seedGuard;
  // The fragment memory's identities of the server asked for sizes and of
  // the network of the attempt.
  std::optional<std::string> fragServer;
  std::optional<std::string> fragNetwork;

  // Sizes were asked, the last rows say "negotiated" and their TUN is set.
  bool sizesNegotiated() const noexcept {
    return sizesAsked && sizeRows && sizeRows->negotiated() && negotiatedTun;
  }
};

}  // namespace qb::helper
