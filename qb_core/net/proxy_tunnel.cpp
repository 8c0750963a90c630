/*
 * Opens TCP connections, directly or through a proxy's CONNECT tunnel, within one time budget. The
 * direct path resolves the name and tries its addresses in order; the proxy path uses that same
 * routine to reach the proxy, then sends the request and reads until the answer's head is
 * complete. Deadlines work by closing the socket, which makes the pending operation fail, so a
 * failed wait is checked against the deadline before its error is reported.
 */
#include "qb_core/net/proxy_tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "qb_core/net/name_resolution.hpp"
#include "qb_core/runtime/deadline.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/util/base64.hpp"

namespace qb {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

[[noreturn]] void timedOut() { throw boost::system::system_error(asio::error::timed_out); }

// Each address in turn, each connect bounded by what is left of `timeout`.
asio::awaitable<tcp::socket> openTcp(std::string host, int port, rt::LoopClock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  // Fixed once so that look-up and connects share the budget: with 8 s and a look-up of 3 s, the
  // first connect gets 5 s and the next one what that leaves.
  const auto end = rt::LoopClock::now() + timeout;
  auto addresses = co_await rt::tryWithTimeout(resolveHost(host), timeout);
  if (!addresses) timedOut();
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& address : *addresses) {
    auto left = end - rt::LoopClock::now();
    if (left <= rt::LoopClock::duration::zero()) timedOut();
    tcp::endpoint remote(address, static_cast<std::uint16_t>(port));
    tcp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(remote.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    rt::Deadline limit(ex, left, [&sock] {
      boost::system::error_code ignored;
      sock.close(ignored);
    });
    auto [cec] = co_await sock.async_connect(remote, asio::as_tuple(asio::use_awaitable));
    // Asked before the error: the deadline's close shows up as an aborted operation, yet has to be
    // reported as a timeout.
    if (limit.expired()) timedOut();
    if (!cec) co_return sock;
    last = cec;
  }
  throw boost::system::system_error(last);
}

}  // namespace

std::string ProxyTunnelException::toString() const {
  return "ProxyTunnelException(" + (_status ? std::to_string(*_status) : std::string("null")) + ", " +
         what() + ")";
}

std::optional<int> readProxyStatus(std::string_view collected) {
  auto end = collected.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (collected.size() > kProxyAnswerHeadLimit)
      throw ProxyTunnelException(
          std::nullopt, "Proxy answer head exceeds " + std::to_string(kProxyAnswerHeadLimit) + " bytes");
    return std::nullopt;
  }
  // "HTTP/" digit "." digit " " and three digits.
  std::string_view s = collected;
  // The length test comes first because the indexing needs it: "HTTP/1.1 407" is exactly 12
  // characters, and its last three give 4 * 100 + 0 * 10 + 7 = 407.
  if (s.size() < 12 || s.substr(0, 5) != "HTTP/" || !isDigit(s[5]) || s[6] != '.' || !isDigit(s[7]) ||
      s[8] != ' ' || !isDigit(s[9]) || !isDigit(s[10]) || !isDigit(s[11]))
    return -1;
  return (s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0');
}

std::string connectRequest(std::string_view host, int port, const ProxyConfig& proxy) {
  std::string target = std::string(host) + ":" + std::to_string(port);
  std::string r = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.hasCredentials())
    r += "Proxy-Authorization: " + basicProxyAuth(*proxy.username(), proxy.password().value_or("")) + "\r\n";
  return r + "\r\n";
}

asio::awaitable<tcp::socket> connectTcp(std::string host, int port, std::optional<ProxyConfig> proxy,
                                        rt::LoopClock::duration timeout) {
  if (!proxy) co_return co_await openTcp(std::move(host), port, timeout);

  auto ex = co_await asio::this_coro::executor;
  const auto end = rt::LoopClock::now() + timeout;
  // The target's name goes to the proxy as written; it is not looked up here.
  const std::string request = connectRequest(host, port, *proxy);
  tcp::socket sock(ex);
  try {
    sock = co_await openTcp(proxy->host(), proxy->port(), timeout);
  } catch (const boost::system::system_error& e) {
    // The clock tells a used-up budget from an earlier failure, such as a refused connection or an
    // unknown proxy name.
    if (rt::LoopClock::now() >= end) throw ProxyTunnelException(std::nullopt, "Proxy did not answer in time");
    throw ProxyTunnelException(std::nullopt, "Proxy unreachable: " + e.code().message(), e.code());
  }
  auto closeSocket = [&sock] {
    boost::system::error_code ignored;
    sock.close(ignored);
  };
  auto left = end - rt::LoopClock::now();
  if (left <= rt::LoopClock::duration::zero()) {
    closeSocket();
    throw ProxyTunnelException(std::nullopt, "Proxy did not answer in time");
  }
  rt::Deadline limit(ex, left, closeSocket);
  // Closes the socket before the caller throws the result. An expired deadline wins over the given
  // cause and drops the status, because the deadline's own close may be what made the read or
  // write fail.
  auto failWith = [&](std::optional<int> status, const std::string& message) -> ProxyTunnelException {
    closeSocket();
    if (limit.expired()) return ProxyTunnelException(std::nullopt, "Proxy did not answer in time");
    return ProxyTunnelException(status, message);
  };

  auto [wec, written] =
      co_await asio::async_write(sock, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) throw failWith(std::nullopt, "Proxy connection error: " + wec.message());

  std::string collected;
  char chunk[4096];
  std::optional<int> status;
  while (!status) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) throw failWith(std::nullopt, "Proxy closed the connection");
    if (ec) throw failWith(std::nullopt, "Proxy connection error: " + ec.message());
    collected.append(chunk, n);
    try {
      // All the text so far is parsed again after each read, so a blank line split between two
      // reads is still found.
      status = readProxyStatus(collected);
    } catch (const ProxyTunnelException& e) {
      throw failWith(std::nullopt, e.what());
    }
  }
  if (*status == -1) throw failWith(std::nullopt, "Invalid proxy response");
  if (*status != 200) throw failWith(*status, "Proxy answered " + std::to_string(*status));
  // The deadline's callback refers to this frame's socket and would close the tunnel, so it is
  // disarmed before the socket is handed over.
  limit.disarm();
  co_return sock;
}

}  // namespace qb
