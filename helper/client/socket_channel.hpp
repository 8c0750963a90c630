#pragma once

// An IpcChannel over one connected Unix stream socket.

#include <boost/asio/local/stream_protocol.hpp>
#include <memory>

#include "helper/client/ipc_channel.hpp"

namespace qb::helper {

class SocketChannel : public IpcChannel {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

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
