#pragma once

// TLS on a lane's TCP connection with OpenSSL driven directly: reads come
// from the socket into OpenSSL without a staging copy, and the records of a
// whole write leave in one send, not one per record. OpenSSL never waits on
// a write (its output collects in a buffer we send), so a read may answer
// the peer (a key update, an alert) while a write is under way.

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "helper/cdn/byte_buffer.hpp"
#include "helper/cdn/lane_target.hpp"
#include "qb_core/runtime/notifier.hpp"

namespace qb::helper {

class TlsLaneSocket final : public LaneSocket {
 public:
  // Takes the connected socket; `ctx` gives the trusted roots.
  TlsLaneSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);
  ~TlsLaneSocket() override;
  TlsLaneSocket(const TlsLaneSocket&) = delete;
  TlsLaneSocket& operator=(const TlsLaneSocket&) = delete;

  // The client handshake presenting `host` and verifying the chain and the
  // name (an address is checked as an address); throws system_error with
  // OpenSSL's error (the SSL category) when it fails.
  boost::asio::awaitable<void> handshake(const std::string& host);

  boost::asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> into) override;
  boost::asio::awaitable<void> writeAll(std::span<const std::uint8_t> bytes) override;
  void destroy() noexcept override;

  // The BIO's side: OpenSSL reads the socket (-2: nothing there yet) and
  // appends what it writes.
  int bioRead(char* into, int n);
  void bioWrite(const char* from, int n) { _out.append(from, static_cast<std::size_t>(n)); }

  SSL* native() noexcept { return _ssl; }

 private:
  // Sends what OpenSSL wrote: with `untilEmpty` (writers) all of it, once
  // it has left; without (reads), one round unless a send is under way.
  boost::asio::awaitable<void> _send(bool untilEmpty);

  boost::asio::ip::tcp::socket _s;
  SSL* _ssl = nullptr;
  int _socketErrno = 0;  // of the last failed socket read
  // The end or the error met after bytes a read already gave.
  std::optional<boost::system::error_code> _ended;
  ByteBuffer _out;      // records not yet handed to the socket
  ByteBuffer _sending;  // the records being sent
  bool _sendingNow = false;
  boost::system::error_code _sendError;
  rt::Notifier _sent;
};

}  // namespace qb::helper
