/*
 * Adapts a UnixSocketListener to IpcConnectionSource: next pops the listener's connection queue,
 * cancel cancels that queue, and close awaits the listener's own close.
 */
#include "helper/ipc/server/ipc_connection_source.hpp"

#include "helper/ipc/server/unix_socket_listener.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;

class ListenerSource : public IpcConnectionSource {
 public:
  explicit ListenerSource(std::shared_ptr<UnixSocketListener> listener) : _listener(std::move(listener)) {}
  asio::awaitable<std::optional<std::shared_ptr<IpcChannel>>> next() override {
    // The coroutine's own reference keeps the listener alive while it waits, even if the source is
    // destroyed meanwhile.
    auto listener = _listener;
    co_return co_await listener->connections().pop();
  }
  void cancel() override { _listener->connections().cancel(); }
  asio::awaitable<void> close() override {
    auto listener = _listener;
    co_await listener->close();
  }

 private:
  std::shared_ptr<UnixSocketListener> _listener;
};

}  // namespace

std::shared_ptr<IpcConnectionSource> connectionsOf(std::shared_ptr<UnixSocketListener> listener) {
  return std::make_shared<ListenerSource>(std::move(listener));
}

}  // namespace qb::helper
