#pragma once

// One connection of the helper socket as the server sees it: the received
// bytes, who is at the other end, and a way to send and to hang up.

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "helper/client/peer_credentials.hpp"
#include "qb_core/runtime/byte_stream.hpp"

namespace qb::helper {

class IpcChannel {
 public:
  virtual ~IpcChannel() = default;

  // The received byte chunks; ends when the peer or `close` ends the link.
  virtual rt::ByteStream input() = 0;
  // The peer's credentials, or none when they could not be read.
  virtual std::optional<PeerCredentials> peer() const = 0;
  // Queues bytes for sending, in call order; dropped once the channel is closed.
  virtual void write(rt::Bytes bytes) = 0;
  // Sends what is queued, then hangs up. Does nothing the second time.
  virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace qb::helper
