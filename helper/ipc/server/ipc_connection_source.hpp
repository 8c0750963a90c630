#pragma once

// Where the IPC server's links come from: the helper socket's listener in
// the service, in-memory channels in tests.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "helper/client/ipc_channel.hpp"

namespace qb::helper {

class UnixSocketListener;

// The accepted connections the server serves, in accept order.
class IpcConnectionSource {
 public:
  virtual ~IpcConnectionSource() = default;
  // The next channel; none once the source has ended.
  virtual boost::asio::awaitable<std::optional<std::shared_ptr<IpcChannel>>> next() = 0;
  // Stops handing out channels.
  virtual void cancel() = 0;
  // Closes the socket (and deletes its file).
  virtual boost::asio::awaitable<void> close() = 0;
};

std::shared_ptr<IpcConnectionSource> connectionsOf(std::shared_ptr<UnixSocketListener> listener);

}  // namespace qb::helper
