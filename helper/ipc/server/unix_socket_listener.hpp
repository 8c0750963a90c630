#pragma once

// The helper's listening Unix socket: binds over a stale socket file, opens
// the file to every local user (who may use the socket is decided per
// connection) and hands out one channel per accepted connection.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "helper/client/ipc_channel.hpp"
#include "qb_core/runtime/async_queue.hpp"

namespace qb::helper {

class UnixSocketListener {
 public:
  // Deletes whatever file is at `path`, binds, makes the file mode 0666 and
  // starts accepting on the calling coroutine's executor. The directory must
  // exist. Throws boost::system::system_error when the socket cannot be bound.
  static boost::asio::awaitable<std::shared_ptr<UnixSocketListener>> bind(std::string path);

  ~UnixSocketListener();
  UnixSocketListener(const UnixSocketListener&) = delete;
  UnixSocketListener& operator=(const UnixSocketListener&) = delete;

  // The accepted channels, each with its peer's credentials, in accept order;
  // one consumer, which keeps the listener alive while it reads. Ends after
  // `close`; a failure of the server socket is its error. Cancelling it stops
  // the accepting.
  rt::AsyncQueue<std::shared_ptr<IpcChannel>>& connections();

  const std::string& path() const noexcept;

  // Closes the server socket, then deletes the socket file (a failure of the
  // deletion is ignored). Does nothing the second time.
  boost::asio::awaitable<void> close();

 private:
  struct State;
  explicit UnixSocketListener(std::shared_ptr<State> s) : _s(std::move(s)) {}
  static boost::asio::awaitable<void> acceptLoop(std::shared_ptr<State> s);

  std::shared_ptr<State> _s;
};

}  // namespace qb::helper
