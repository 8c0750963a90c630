#pragma once

// One CDN lane dial target, the failure of a lane, and the connection a lane
// runs over (TLS or plain TCP behind one small interface, so that only one
// source file compiles the TLS layer).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qb::helper {

struct LaneTarget {
  std::string serverId;
  std::string host;  // TLS server name, Host and Origin value
  std::string edge;  // the address dialled
  int port = 443;
  std::string path;
  std::optional<std::string> token;
  std::string stage;  // "route", "dns" or "edge"
  std::optional<std::string> source;

  LaneTarget withSource(std::optional<std::string> src) const {
    LaneTarget t = *this;
    t.source = std::move(src);
    return t;
  }
  // "WSS CDN <host> via <edge>:<port> (<stage>)"
  std::string toString() const;
  // Two targets with the same key are the same dial.
  std::string key() const { return host + "|" + edge + "|" + std::to_string(port); }

  bool operator==(const LaneTarget&) const = default;
};

// Opening or running a lane failed. The message always begins "WSS CDN: ";
// `status` is the HTTP status of a refused upgrade.
class LaneError : public std::runtime_error {
 public:
  explicit LaneError(const std::string& message, std::optional<int> status = std::nullopt)
      : std::runtime_error(message), _status(status) {}
  std::string message() const { return what(); }
  std::optional<int> status() const noexcept { return _status; }

 private:
  std::optional<int> _status;
};

// A connected stream to an edge.
class LaneSocket {
 public:
  virtual ~LaneSocket() = default;
  // Some bytes; 0 at the end of the stream. Throws boost::system::system_error.
  virtual boost::asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> into) = 0;
  virtual boost::asio::awaitable<void> writeAll(std::span<const std::uint8_t> bytes) = 0;
  // Closes the connection at once; pending operations end with an error.
  virtual void destroy() noexcept = 0;
};

using LaneOpener =
    std::function<boost::asio::awaitable<std::unique_ptr<LaneSocket>>(const LaneTarget& target, bool tls)>;

// TCP to edge:port (bound to `source` when set, 10 s), TCP_NODELAY, then with
// `tls` a verified TLS handshake presenting `host` (10 s). Fails with a
// LaneError: "cannot connect (...)", "connection timed out", "outer TLS
// failed (...)".
boost::asio::awaitable<std::unique_ptr<LaneSocket>> openLaneSocket(const LaneTarget& target, bool tls);

// Adds a PEM root to the roots lanes trust (built-in roots and the CDN's
// roots are always there). For test edges with their own authority.
void addLaneTrustedRoot(std::string_view pem);

}  // namespace qb::helper
