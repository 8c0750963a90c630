#pragma once

// What the kill switch lets through to a run's server addresses: the
// session's own transport and nothing else there, so that a resolver or any
// other service at a server's address is not asked outside the tunnel.

#include <optional>
#include <string>
#include <vector>

#include "helper/platform/kill_switch_rules.hpp"

namespace qb::helper {

// The carriers besides TCP a run may use. None through a proxy (only its
// port is dialled); else UDP (acceleration and R-UDP over UDP); the DNS and
// ICMP carriers only with a client build that selects transports, a run that
// is not TCP only, and a selection that holds them (none holds all).
ServerDoor doorCarriers(bool proxied, bool tcpOnly, std::optional<int> transports, bool transportSelect);

// TCP to `port` on each of `addresses`.
void openTcp(ServerDoor& door, const std::vector<std::string>& addresses, int port);
// A configured UDP port (R-UDP's) into a door that carries UDP; port 53 (the
// DNS carrier's) and ports past kDoorUdpPortsMax stay out.
void openUdp(ServerDoor& door, int port);

}  // namespace qb::helper
