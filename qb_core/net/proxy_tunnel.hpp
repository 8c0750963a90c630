#pragma once

// Opening a TCP connection to host:port, directly or through an HTTP proxy's
// CONNECT tunnel. Endpoint races, probes, the proxy check and the HTTP client
// all connect through `connectTcp`.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qb_core/net/proxy_config.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb {

// The proxy's answer head is read up to this size; a proxy that sends more
// without ending the head is refused.
inline constexpr std::size_t kProxyAnswerHeadLimit = 16384;

// A connection through a proxy failed. `status` is the proxy's answer to
// CONNECT when it answered something other than 200.
class ProxyTunnelException : public std::runtime_error {
 public:
  ProxyTunnelException(std::optional<int> status, const std::string& message,
                       boost::system::error_code socketError = {})
      : std::runtime_error(message), _status(status), _socketError(socketError) {}
  const std::optional<int>& status() const noexcept { return _status; }
  // The socket error behind "Proxy unreachable: ...", if that was the cause.
  const boost::system::error_code& socketError() const noexcept { return _socketError; }
  std::string message() const { return what(); }
  // "ProxyTunnelException(407, Proxy answered 407)"; "null" without status.
  std::string toString() const;

 private:
  std::optional<int> _status;
  boost::system::error_code _socketError;
};

// The status of the proxy's answer head in `collected` (all bytes read so
// far, taken as Latin-1): none while the head's blank line has not come, -1
// when the head does not start with "HTTP/d.d ddd". Throws
// ProxyTunnelException when no head ends within kProxyAnswerHeadLimit bytes.
std::optional<int> readProxyStatus(std::string_view collected);

// The CONNECT request for host:port, with preemptive Basic credentials when
// the proxy has a user name.
std::string connectRequest(std::string_view host, int port, const ProxyConfig& proxy);

// A TCP connection to host:port, resolving names off the loop. Without a
// proxy, socket errors (boost::system::system_error) pass through; the
// connect gives up after `timeout` with asio's timed_out error. With a proxy,
// the whole set-up runs under `timeout` and every failure is a
// ProxyTunnelException; the socket is closed before it is raised.
boost::asio::awaitable<boost::asio::ip::tcp::socket> connectTcp(std::string host, int port,
                                                                std::optional<ProxyConfig> proxy,
                                                                rt::LoopClock::duration timeout);

// `connectTcp` as a value: the proxy check and tests swap it.
using ConnectFn = std::function<boost::asio::awaitable<boost::asio::ip::tcp::socket>(
    std::string host, int port, std::optional<ProxyConfig> proxy, rt::LoopClock::duration timeout)>;

}  // namespace qb
