#pragma once

// A stand-in for the helper service in the test's own loop: a real Unix
// socket, answered frame by frame as each test scripts it. Both ends share
// one io_context, so tests run on the manual clock without real waits.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "helper/client/ipc_frame.hpp"
#include "helper/client/line_framer.hpp"
#include "helper/ipc/server/unix_socket_listener.hpp"
#include "helper/testing/socket_folder_test.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper::scripted {

// The helper's end of one accepted link.
struct HelperPeer {
  std::shared_ptr<IpcChannel> channel;
  std::optional<LineStream> lines;

  // The next request the client sent; absent when the link ended.
  boost::asio::awaitable<std::optional<IpcRequest>> nextRequest() {
    auto line = co_await lines->next();
    if (!line) co_return std::nullopt;
    auto frame = decodeFrame(*line);
    auto* request = std::get_if<IpcRequest>(&frame);
    EXPECT_NE(request, nullptr) << *line;
    if (!request) co_return std::nullopt;
    co_return *request;
  }
  void send(const IpcFrame& frame) { channel->write(frameBytes(frame)); }
  void answer(std::int64_t id, boost::json::value result) {
    send(IpcResponse{id, std::move(result), std::nullopt});
  }
  void refuse(std::int64_t id, std::string code, std::string message) {
    send(IpcResponse{id, nullptr, IpcError(std::move(code), std::move(message))});
  }
  void sendStatus(boost::json::object data) { send(IpcEvent{"status", std::move(data)}); }
  void sendRaw(const std::string& text) { channel->write(rt::toBytes(text)); }
  boost::asio::awaitable<void> close() { co_await channel->close(); }
};

inline boost::asio::awaitable<HelperPeer> acceptPeer(UnixSocketListener& listener) {
  auto channel = co_await listener.connections().pop();
  if (!channel) throw std::runtime_error("the listener ended");
  co_return HelperPeer{*channel, LineFramer().bind((*channel)->input())};
}

// The socket's folder, the shared loop and the unhandled-error sink, per test.
using SocketTest = testing::SocketFolderTest;

// A helper that answers every request by a script and counts its links.
// The script returns the result, an IpcError to refuse with, or none to leave
// the request unanswered.
class AutoHelper {
 public:
  using Reply = std::optional<std::variant<boost::json::value, IpcError>>;
  using Script = std::function<Reply(const IpcRequest&)>;

  AutoHelper(boost::asio::io_context& io, std::shared_ptr<UnixSocketListener> listener, Script script)
      : _s(std::make_shared<State>()) {
    _s->listener = std::move(listener);
    _s->script = std::move(script);
    rt::spawn(io, serve(_s));
  }

  int accepted() const { return _s->accepted; }
  const std::vector<IpcRequest>& requests() const { return _s->requests; }
  std::vector<HelperPeer>& peers() { return _s->peers; }
  // The status event every new link gets first, as the real helper sends.
  void greetWith(boost::json::object status) { _s->greeting = std::move(status); }
  void setScript(Script script) { _s->script = std::move(script); }

 private:
  struct State {
    std::shared_ptr<UnixSocketListener> listener;
    Script script;
    int accepted = 0;
    std::vector<IpcRequest> requests;
    std::vector<HelperPeer> peers;
    std::optional<boost::json::object> greeting;
  };

  static boost::asio::awaitable<void> serve(std::shared_ptr<State> s) {
    for (;;) {
      auto channel = co_await s->listener->connections().pop();
      if (!channel) co_return;
      ++s->accepted;
      HelperPeer peer{*channel, LineFramer().bind((*channel)->input())};
      s->peers.push_back(peer);
      if (s->greeting) peer.sendStatus(*s->greeting);
      rt::spawn(co_await boost::asio::this_coro::executor, answerAll(s, peer));
    }
  }

  static boost::asio::awaitable<void> answerAll(std::shared_ptr<State> s, HelperPeer peer) {
    try {
      while (auto request = co_await peer.nextRequest()) {
        s->requests.push_back(*request);
        auto reply = s->script(*request);
        if (!reply) continue;
        if (auto* error = std::get_if<IpcError>(&*reply))
          peer.refuse(request->id, error->code(), error->message());
        else
          peer.answer(request->id, std::get<boost::json::value>(*reply));
      }
    } catch (...) {
      // The link went away under the read.
    }
  }

  std::shared_ptr<State> _s;
};

}  // namespace qb::helper::scripted
