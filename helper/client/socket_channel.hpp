#pragma once

// An IpcChannel over one connected Unix stream socket.

#include <boost/asio/local/stream_protocol.hpp>
#include <memory>

#include "helper/client/ipc_channel.hpp"

namespace qb::helper {

class SocketChannel : public IpcChannel {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  // Bytes taken from the socket since a read last went through the loop,
  // that read's chunk included: a peer that always has more to send gets at
  // most this much before the loop's other work (timers, other links) has
  // its turn, as one full chunk did when every read went through the loop.
  static constexpr std::size_t kReadBetweenTurns = 16 * 1024;
  // And at most this many reads straight from the socket in that while: a
  // peer can make every read return one byte (a byte sent with a descriptor
  // ends a stream read), so bytes alone would let it hold the loop for
  // thousands of system calls.
  static constexpr int kDirectReadsBetweenTurns = 16;

  // Reads nothing until a chunk of `input` is asked for; each is read then,
  // in the asking run.
  SocketChannel(Socket socket, std::optional<PeerCredentials> peer);
  // Hangs up without flushing when `close` was not awaited.
  ~SocketChannel() override;
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  rt::ByteStream input() override;
  std::optional<PeerCredentials> peer() const override;
  void write(rt::Bytes bytes) override;
  boost::asio::awaitable<void> close() override;

  bool isClosed() const noexcept;

 private:
  struct State;
  static boost::asio::awaitable<std::optional<rt::Bytes>> readChunk(std::weak_ptr<State> weak);
  static boost::asio::awaitable<void> writeLoop(std::shared_ptr<State> s);
  static boost::asio::awaitable<void> waitDrained(std::shared_ptr<State> s);
  static boost::asio::awaitable<void> closeOn(std::shared_ptr<State> s);

  std::shared_ptr<State> _s;
};

}  // namespace qb::helper
