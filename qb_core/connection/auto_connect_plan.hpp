#pragma once

// The Automatic road's plan: from the account check and the server
// directory, the ranked targets and ports turned into the plan the helper
// walks itself, and the connect request that carries it.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "qb_core/auto/auto_capabilities.hpp"
#include "qb_core/auto/auto_plan.hpp"
#include "qb_core/connection/connect_plan.hpp"

namespace qb {

struct AutoConnectPlan {
  ConnectPlan connectPlan;
  AutoPlanV1 autoPlan;
  bool directAllowed = false;
  std::optional<AccountInfo> account;
};

// Throws ConnectRefusal when the account check fails or no plan can be built.
boost::asio::awaitable<AutoConnectPlan> planAutoConnect(const ConnectRoadDeps& deps,
                                                        const ConnectOptions& options,
                                                        std::optional<std::string> demote,
                                                        AutoCapsV1 planCaps, bool forceDirect,
                                                        const CapabilitySet& caps, std::optional<int> mtu,
                                                        std::string password, std::string user);

}  // namespace qb
