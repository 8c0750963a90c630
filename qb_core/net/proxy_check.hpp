#pragma once

// Whether a proxy works before the system relies on it: can it open a tunnel
// to the service's web host on port 443?

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "qb_core/net/proxy_config.hpp"
#include "qb_core/net/proxy_tunnel.hpp"

namespace qb {

enum class ProxyCheck { ok, unreachable, authRequired, noInternet };

// The value's name ("authRequired"); toString gives "ProxyCheck.authRequired".
std::string_view proxyCheckName(ProxyCheck check) noexcept;
std::string toString(ProxyCheck check);

inline constexpr std::chrono::seconds kProxyCheckTimeout{8};

// ok when the tunnel opens (it is closed at once); a proxy failure without a
// status or a socket error is unreachable; 407 authRequired; any other status
// noInternet. Failures of other kinds reach the caller unchanged.
boost::asio::awaitable<ProxyCheck> checkProxy(ProxyConfig proxy, ConnectFn connect = connectTcp,
                                              rt::LoopClock::duration timeout = kProxyCheckTimeout);

// The replaceable checker that callers hold.
using ProxyChecker = std::function<boost::asio::awaitable<ProxyCheck>(ProxyConfig)>;

}  // namespace qb
