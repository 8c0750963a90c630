// The lane's connection and its trusted roots; with tls_lane_socket.cpp the
// only source files of the CDN relay that compile Asio's TLS layer.

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>

#include "helper/cdn/deadline.hpp"
#include "helper/cdn/lane_roots.hpp"
#include "helper/cdn/lane_target.hpp"
#include "helper/cdn/tls_lane_socket.hpp"

namespace qb::helper {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectLimit = 10s;
constexpr auto kHandshakeLimit = 10s;

bool isEndOfStream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// A lane socket over plain TCP.
class TcpLaneSocket final : public LaneSocket {
 public:
  explicit TcpLaneSocket(tcp::socket s) : _s(std::move(s)) {}
  asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> into) override {
    auto [ec, n] = co_await _s.async_read_some(asio::buffer(into.data(), into.size()),
                                               asio::as_tuple(asio::use_awaitable));
    // An end of stream becomes a return of 0 and other failures an exception, as the LaneSocket
    // interface promises.
    if (ec && isEndOfStream(ec)) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }
  asio::awaitable<void> writeAll(std::span<const std::uint8_t> bytes) override {
    co_await asio::async_write(_s, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
  }
  void destroy() noexcept override {
    boost::system::error_code ignored;
    _s.close(ignored);
  }

 private:
  tcp::socket _s;
};

// Guards both the making of the shared context and later additions to it.
std::mutex& contextMutex() {
  static std::mutex m;
  return m;
}

ssl::context builtinOnly() {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

// The built-in roots plus the CDN's roots; when adding those fails, the
// built-in roots alone.
ssl::context buildLaneSecurityContext() {
  ssl::context ctx = builtinOnly();
  try {
    for (std::string_view pem : laneExtraRoots())
      ctx.add_certificate_authority(asio::buffer(pem.data(), pem.size()));
  } catch (const boost::system::system_error&) {
    // The context that failed may already hold some of the extra roots, so a fresh one is built
    // instead of returning it half filled.
    return builtinOnly();
  }
  return ctx;
}

// One context serves every TLS lane of the process and is built on the first call. The lock is
// released on return, while the reference stays valid because the static lives until the program
// ends.
ssl::context& laneSecurityContext() {
  std::lock_guard lock(contextMutex());
  static ssl::context ctx = buildLaneSecurityContext();
  return ctx;
}

}  // namespace

void addLaneTrustedRoot(std::string_view pem) {
  ssl::context& ctx = laneSecurityContext();
  // Taken only after laneSecurityContext has returned: that call locks the same non-recursive
  // mutex, so locking first would deadlock.
  std::lock_guard lock(contextMutex());
  ctx.add_certificate_authority(asio::buffer(pem.data(), pem.size()));
}

asio::awaitable<std::unique_ptr<LaneSocket>> openLaneSocket(const LaneTarget& target, bool tls) {
  auto ex = co_await asio::this_coro::executor;
  const LaneTarget t = target;  // the caller's copy may not outlive the first suspension
  boost::system::error_code ec;
  // make_address does no name lookup, so the edge must be a literal address; a host name ends here
  // with a LaneError.
  auto address = asio::ip::make_address(t.edge, ec);
  if (ec) throw LaneError("WSS CDN: cannot connect (" + ec.message() + ")");
  tcp::endpoint remote(address, static_cast<std::uint16_t>(t.port));
  tcp::socket sock(ex);
  sock.open(remote.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so the single check below reports a
  // failed open, a bad source address or a failed bind. Port 0 leaves the choice of local port to
  // the system.
  if (!ec && t.source) {
    auto local = asio::ip::make_address(*t.source, ec);
    if (!ec) sock.bind(tcp::endpoint(local, 0), ec);
  }
  if (ec) throw LaneError("WSS CDN: cannot connect (" + ec.message() + ")");
  {
    // Expiry closes the socket, which ends the pending connect with an error. The callback refers
    // to sock, so the block ends the deadline's life before sock is moved into a lane.
    Deadline limit(ex, kConnectLimit, [&sock] {
      boost::system::error_code ignored;
      sock.close(ignored);
    });
    auto [cec] = co_await sock.async_connect(remote, asio::as_tuple(asio::use_awaitable));
    // A connect cut short by the close reports an aborted operation; the message should name the
    // timeout instead.
    if (limit.expired()) cec = asio::error::timed_out;
    if (cec) {
      sock.close(ec);
      throw LaneError("WSS CDN: cannot connect (" + cec.message() + ")");
    }
  }
  sock.set_option(tcp::no_delay(true), ec);
  if (!tls) co_return std::make_unique<TcpLaneSocket>(std::move(sock));

  auto lane = std::make_unique<TlsLaneSocket>(std::move(sock), laneSecurityContext().native_handle());
  // The server name travels in the first handshake message, so it has to be set before the
  // handshake starts.
  if (!SSL_set_tlsext_host_name(lane->native(), t.host.c_str())) {
    lane->destroy();
    throw LaneError("WSS CDN: outer TLS failed (server name refused)");
  }
  // Declared after lane, so when an error is thrown the deadline goes first and its raw pointer
  // does not outlive the socket object.
  Deadline limit(ex, kHandshakeLimit, [l = lane.get()] { l->destroy(); });
  boost::system::error_code hec;
  try {
    co_await lane->handshake(t.host);
  } catch (const boost::system::system_error& e) {
    hec = e.code();
  }
  // Tested before the handshake's own error: a handshake ended by the deadline also fails, but
  // only with the error of a closed socket.
  if (limit.expired()) {
    lane->destroy();
    throw LaneError("WSS CDN: connection timed out");
  }
  if (hec) {
    lane->destroy();
    throw LaneError("WSS CDN: outer TLS failed (" + hec.message() + ")");
  }
  co_return lane;
}

}  // namespace qb::helper
