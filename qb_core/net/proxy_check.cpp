/*
 * Tries a proxy out by opening a tunnel through it to the service's web host and closing it
 * unused, then sorts the outcome into a small set of results with printable names.
 */
#include "qb_core/net/proxy_check.hpp"

#include <boost/system/system_error.hpp>

#include "qb_core/config/build_settings.hpp"

namespace qb {

std::string_view proxyCheckName(ProxyCheck check) noexcept {
  switch (check) {
    case ProxyCheck::ok:
      return "ok";
    case ProxyCheck::unreachable:
      return "unreachable";
    case ProxyCheck::authRequired:
      return "authRequired";
    case ProxyCheck::noInternet:
      return "noInternet";
  }
  return "unreachable";
}

std::string toString(ProxyCheck check) { return "ProxyCheck." + std::string(proxyCheckName(check)); }

boost::asio::awaitable<ProxyCheck> checkProxy(ProxyConfig proxy, ConnectFn connect,
                                              rt::LoopClock::duration timeout) {
  try {
    auto sock = co_await connect(buildSettings().webHost, 443, proxy, timeout);
    boost::system::error_code ignored;
    sock.close(ignored);
    co_return ProxyCheck::ok;
  } catch (const ProxyTunnelException& e) {
    // No status means the proxy gave no usable answer. With one, the proxy itself was reached: 407
    // asks for credentials, while 502, say, gives noInternet.
    if (!e.status()) co_return ProxyCheck::unreachable;
    co_return *e.status() == 407 ? ProxyCheck::authRequired : ProxyCheck::noInternet;
  } catch (const boost::system::system_error&) {
    co_return ProxyCheck::unreachable;
  }
}

}  // namespace qb
