#include "helper/ipc/server/unix_socket_listener.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>

#include "helper/client/socket_channel.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
using namespace std::chrono_literals;

// Accepted channels waiting for the server; beyond this the accepting waits
// and further connections wait in the kernel's backlog.
constexpr std::size_t kPendingConnections = 16;

// Failures of one accept that leave the server socket usable: a connection
// that went away before it was taken, or a lack of descriptors or memory
// that a moment's pause may end.
bool isTransient(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct UnixSocketListener::State {
  State(Protocol::acceptor a, std::string p)
      : acceptor(std::move(a)), path(std::move(p)), connections(kPendingConnections) {}

  Protocol::acceptor acceptor;
  std::string path;
  rt::AsyncQueue<std::shared_ptr<IpcChannel>> connections;
  bool closed = false;       // the server socket is closed
  bool closeCalled = false;  // `close` ran: the file is deleted

  void closeSocket() {
    closed = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
};

namespace {

// Only a socket is ours to delete: any other file at the path (a planted or
// mistaken one) stays, and the bind then fails on it.
void unlinkIfSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

}  // namespace

asio::awaitable<std::shared_ptr<UnixSocketListener>> UnixSocketListener::bind(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  // A socket file left by an earlier run would make the bind fail.
  unlinkIfSocket(path);

  Protocol::acceptor acceptor(ex);
  Protocol::endpoint endpoint(path);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  // Every local user may connect; who may do what is checked per peer. A
  // failure leaves the mode the bind gave.
  (void)::chmod(path.c_str(), 0666);
  acceptor.listen();

  auto state = std::make_shared<State>(std::move(acceptor), std::move(path));
  rt::spawn(ex, acceptLoop(state));
  co_return std::shared_ptr<UnixSocketListener>(new UnixSocketListener(state));
}

asio::awaitable<void> UnixSocketListener::acceptLoop(std::shared_ptr<State> s) {
  for (;;) {
    auto [ec, socket] = co_await s->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (s->closed || ec == asio::error::operation_aborted) {
        s->connections.close();
        co_return;
      }
      if (isTransient(ec)) {
        co_await rt::sleepFor(100ms);
        continue;
      }
      s->connections.close(std::make_exception_ptr(boost::system::system_error(ec)));
      s->closeSocket();
      co_return;
    }
    auto peer = readPeerCredentials(socket.native_handle());
    auto channel = std::make_shared<SocketChannel>(std::move(socket), peer);
    if (!co_await s->connections.push(std::move(channel))) {
      // Nobody takes connections any more: stop accepting.
      s->closeSocket();
      co_return;
    }
  }
}

UnixSocketListener::~UnixSocketListener() {
  _s->closeSocket();
  _s->connections.close();
}

rt::AsyncQueue<std::shared_ptr<IpcChannel>>& UnixSocketListener::connections() { return _s->connections; }

const std::string& UnixSocketListener::path() const noexcept { return _s->path; }

asio::awaitable<void> UnixSocketListener::close() {
  auto s = _s;
  if (s->closeCalled) co_return;
  s->closeCalled = true;
  s->closeSocket();
  s->connections.close();
  unlinkIfSocket(s->path);
}

}  // namespace qb::helper
