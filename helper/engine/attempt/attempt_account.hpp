#pragma once

// The VPN client account of one attempt: the race account of a plain
// connect (or its direct R-UDP account), the account of a plan step, and the
// touches every account gets (the SNI name and its fallback, the
// negotiated-size option).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/engine/mtu/frag_memory.hpp"
#include "helper/engine/policy/reconnect_policy.hpp"
#include "helper/engine/session/plan_step.hpp"
#include "helper/engine/session/session.hpp"
#include "helper/softether/account_spec.hpp"
#include "helper/softether/tunnel_backend.hpp"
#include "helper/util/log.hpp"
#include "qb_core/net/proxy_config.hpp"

namespace qb::helper {

// What the attempt worked out before it builds an account.
struct AttemptRoute {
  ReconnectEndpoint entry;
  // The addresses the entry's dial resolved to.
  std::vector<std::string> resolved;
  // The CDN bridge's local proxy, or the request's proxy dialled at its
  // first resolved address; none without either.
  std::optional<ProxyConfig> proxy;
  bool viaBridge = false;
  // The transports of the race (request_tuning.hpp's natFreeRace).
  int raceMask = 0;
};

// The packet-size option `spec` would carry: none without size seeds in the
// request or without a client that negotiates sizes; the MTU is the live
// one, else the plan stage's, else the request's.
std::optional<QbSizeOption> sizeOptionOf(const Session& session, TunnelBackend& backend,
                                         const AccountSpec& spec,
                                         const std::shared_ptr<FragMemory>& memory = nullptr);

// The race account (`rudpPort` none) or the direct R-UDP account of a plain
// connect. Stores the size option and the fragment memory's server identity
// on the session; `memory` (may be null) offers its bets to the size option.
AccountSpec raceAccount(Session& session, TunnelBackend& backend, const AttemptRoute& route,
                        std::optional<int> rudpPort, const Log& log,
                        const std::shared_ptr<FragMemory>& memory = nullptr);
// The account of a plan step, with the same facts stored.
AccountSpec planAccount(Session& session, TunnelBackend& backend, const AttemptRoute& route,
                        const PlanStep& step, const Log& log,
                        const std::shared_ptr<FragMemory>& memory = nullptr);

}  // namespace qb::helper
