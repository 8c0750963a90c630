/*
 * Listens from the constructor on and hands each accepted socket to the handler in a detached
 * coroutine. The accept loop and the server object share State, so the server may be destroyed
 * while an accept is pending. Stopping ends the accepting, not the connections already handed
 * over.
 */
#pragma once

// A TCP server on a loopback address, on the test's own loop: each accepted
// connection runs the handler as its own coroutine. For fake proxies and
// services that must answer in exact bytes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

namespace qb::testing {

class LoopbackServer {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  // Throws if the address cannot be parsed or bound. Clients may connect as soon as it returns:
  // the kernel queues them until the loop runs.
  LoopbackServer(boost::asio::io_context& io, Handler handler, const std::string& address = "127.0.0.1",
                 unsigned short port = 0)
      : _s(std::make_shared<State>(io)) {
    using boost::asio::ip::tcp;
    tcp::endpoint at(boost::asio::ip::make_address(address), port);
    _s->acceptor.open(at.protocol());
    // Has to come between open and bind to have an effect on the bind.
    _s->acceptor.set_option(tcp::acceptor::reuse_address(true));
    _s->acceptor.bind(at);
    _s->acceptor.listen();
    _s->handler = std::move(handler);
    boost::asio::co_spawn(io, acceptLoop(_s), boost::asio::detached);
  }
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Asks the socket, so port 0 gives the port really chosen. It throws once the acceptor is
  // closed.
  unsigned short port() const { return _s->acceptor.local_endpoint().port(); }
  int accepted() const { return _s->accepted; }
  void stop() {
    boost::system::error_code ignored;
    _s->acceptor.close(ignored);
  }

 private:
  struct State {
    explicit State(boost::asio::io_context& io) : acceptor(io) {}
    boost::asio::ip::tcp::acceptor acceptor;
    Handler handler;
    int accepted = 0;
  };

  static boost::asio::awaitable<void> acceptLoop(std::shared_ptr<State> s) {
    for (;;) {
      boost::system::error_code ec;
      auto sock =
          co_await s->acceptor.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // Closing the acceptor completes the pending accept with an error, which ends the loop; so
      // does any other accept error.
      if (ec) co_return;
      ++s->accepted;
      // Detached, so an exception that leaves the handler is dropped and the loop goes on
      // accepting.
      boost::asio::co_spawn(s->acceptor.get_executor(), s->handler(std::move(sock)), boost::asio::detached);
    }
  }

  std::shared_ptr<State> _s;
};

}  // namespace qb::testing
