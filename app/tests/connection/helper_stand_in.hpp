#pragma once

// A helper stand-in on a real Unix socket in the test's own process: it
// accepts links, reads request lines and answers each as the test says
// (none: no answer, the link stays open). The socket and the process serving
// it belong to the test's user, so a client that expects that user accepts
// it exactly as it accepts the root helper, through the same check.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/client/ipc_frame.hpp"
#include "qb_core/runtime/spawn.hpp"

namespace qb::app::testing {

class HelperStandIn {
 public:
  using Answer = std::function<std::optional<helper::IpcResponse>(const helper::IpcRequest&)>;
  using Acceptor = boost::asio::local::stream_protocol::acceptor;

  struct Counts {
    int links = 0;
    int closed = 0;
    std::vector<std::string> methods;
  };

  HelperStandIn(boost::asio::io_context& io, const std::string& path, Answer answer)
      : _acceptor(std::make_shared<Acceptor>(io, boost::asio::local::stream_protocol::endpoint(path))) {
    rt::spawn(io, serve(_acceptor, _counts, std::move(answer)));
  }
  ~HelperStandIn() { _acceptor->close(); }
  HelperStandIn(const HelperStandIn&) = delete;
  HelperStandIn& operator=(const HelperStandIn&) = delete;

  const Counts& counts() const { return *_counts; }

  static helper::IpcResponse result(const helper::IpcRequest& r, boost::json::value v) {
    helper::IpcResponse out;
    out.id = r.id;
    out.result = std::move(v);
    return out;
  }
  static helper::IpcResponse refusal(const helper::IpcRequest& r, std::string code) {
    helper::IpcResponse out;
    out.id = r.id;
    out.error = helper::IpcError(std::move(code), "refused");
    return out;
  }

 private:
  static boost::asio::awaitable<void> serve(std::shared_ptr<Acceptor> acceptor,
                                            std::shared_ptr<Counts> counts, Answer answer) {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++counts->links;
      rt::spawn(acceptor->get_executor(), link(std::move(socket), counts, answer));
    }
  }

  static boost::asio::awaitable<void> link(boost::asio::local::stream_protocol::socket socket,
                                           std::shared_ptr<Counts> counts, Answer answer) {
    namespace asio = boost::asio;
    asio::streambuf buffer(1 << 16);
    for (;;) {
      auto [rec, n] =
          co_await asio::async_read_until(socket, buffer, '\n', asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 1);
      buffer.consume(n);
      auto frame = helper::decodeFrame(line);
      const auto* request = std::get_if<helper::IpcRequest>(&frame);
      if (!request) continue;
      counts->methods.push_back(request->method);
      auto reply = answer(*request);
      if (!reply) continue;
      auto bytes = helper::frameBytes(*reply);
      auto [wec, written] =
          co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    ++counts->closed;
  }

  std::shared_ptr<Acceptor> _acceptor;
  std::shared_ptr<Counts> _counts = std::make_shared<Counts>();
};

}  // namespace qb::app::testing
