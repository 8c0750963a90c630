#pragma once

// How many parallel connections to the VPN server the present path lets
// through, and how fast: eight TCP connects at once, the ones that come up
// held open until all eight have ended, then all aborted.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "qb_core/net/proxy_config.hpp"
#include "qb_core/net/proxy_tunnel.hpp"
#include "qb_core/servers/vpn_server.hpp"
#include "qb_core/stats/connection_probe_result.hpp"

namespace qb {

inline constexpr int kConnectionProbeAttempts = 8;
inline constexpr std::chrono::seconds kConnectionProbeTimeout{1};

// Never fails: refused, unreachable and timed-out attempts are simply not
// counted. A connect still pending at its time-out is abandoned (its socket
// closed), so nothing stays open after the probe.
boost::asio::awaitable<ConnectionProbeResult> probeConnections(VpnServer server,
                                                               std::optional<ProxyConfig> proxy,
                                                               ConnectFn connect = connectTcp);

}  // namespace qb
