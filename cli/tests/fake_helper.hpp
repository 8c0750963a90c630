#pragma once

// The helper's end of a link, in the test's own process: every request the
// client writes is recorded and answered by the test's script at once.

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "helper/client/helper_client.hpp"
#include "helper/client/ipc_channel.hpp"
#include "helper/client/ipc_frame.hpp"

namespace qb::cli::testing {

class ScriptedHelperChannel : public helper::IpcChannel {
 public:
  using Reply = std::optional<std::variant<boost::json::value, helper::IpcError>>;
  using Script = std::function<Reply(const helper::IpcRequest&)>;

  explicit ScriptedHelperChannel(Script script) : _script(std::move(script)) {}

  rt::ByteStream input() override { return _in; }
  std::optional<helper::PeerCredentials> peer() const override { return std::nullopt; }
  void write(rt::Bytes bytes) override {
    _pending.append(bytes.begin(), bytes.end());
    for (auto nl = _pending.find('\n'); nl != std::string::npos; nl = _pending.find('\n')) {
      std::string line = _pending.substr(0, nl);
      _pending.erase(0, nl + 1);
      auto frame = helper::decodeFrame(line);
      auto* request = std::get_if<helper::IpcRequest>(&frame);
      if (!request) continue;
      methods.push_back(request->method);
      auto reply = _script(*request);
      if (!reply) continue;
      if (auto* err = std::get_if<helper::IpcError>(&*reply))
        _in.tryPush(helper::frameBytes(helper::IpcResponse{request->id, nullptr, *err}));
      else
        _in.tryPush(
            helper::frameBytes(helper::IpcResponse{request->id, std::get<boost::json::value>(*reply), {}}));
      if (afterReply) std::exchange(afterReply, nullptr)();
    }
  }
  // What the helper sends by itself: a "status" event, or the end of the link.
  void sendStatus(boost::json::object data) {
    _in.tryPush(helper::frameBytes(helper::IpcEvent{"status", std::move(data)}));
  }
  void hangUp() { _in.close(); }

  boost::asio::awaitable<void> close() override {
    ++closes;
    _in.close();
    co_return;
  }

  std::vector<std::string> methods;
  int closes = 0;
  // Runs once, right after the next answer went out (a script sets it to
  // send what the helper does after answering).
  std::function<void()> afterReply;

 private:
  Script _script;
  rt::ByteStream _in{64};
  std::string _pending;
};

// A connectEngine that opens a link over a new scripted channel each time.
inline auto scriptedEngine(std::shared_ptr<std::vector<std::shared_ptr<ScriptedHelperChannel>>> links,
                           ScriptedHelperChannel::Script script) {
  return [links, script](
             std::optional<std::string>) -> boost::asio::awaitable<std::shared_ptr<helper::HelperClient>> {
    auto channel = std::make_shared<ScriptedHelperChannel>(script);
    links->push_back(channel);
    co_return helper::HelperClient::over(co_await boost::asio::this_coro::executor, channel);
  };
}

}  // namespace qb::cli::testing
