// The IPC server with the real tunnel engine, over a real socket: the
// engine's host and VPN client are fakes, the clients are plain local
// sockets on the same loop.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <chrono>

#include "helper/ipc/server/ipc_server.hpp"
#include "helper/ipc/server/unix_socket_listener.hpp"
#include "helper/testing/engine_harness.hpp"
#include "helper/tests/unit/ipc/server/ipc_server_fakes.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using namespace qb::helper::testing;
using Socket = asio::local::stream_protocol::socket;

// One client: its socket and everything the server sent it.
struct Client {
  std::shared_ptr<Socket> socket;
  std::shared_ptr<std::string> received = std::make_shared<std::string>();

  std::vector<bj::object> frames() const {
    std::vector<bj::object> list;
    std::size_t start = 0;
    for (std::size_t nl; (nl = received->find('\n', start)) != std::string::npos; start = nl + 1)
      list.push_back(bj::parse(received->substr(start, nl - start)).as_object());
    return list;
  }
  std::vector<bj::object> statuses() const {
    std::vector<bj::object> list;
    for (auto& f : frames())
      if (f.contains("event") && f.at("event") == "status") list.push_back(f.at("data").as_object());
    return list;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> list;
    for (auto& s : statuses()) list.emplace_back(s.at("state").as_string());
    return list;
  }
  std::optional<bj::object> answer(std::int64_t id) const {
    for (auto& f : frames())
      if (f.contains("id") && f.at("id").as_int64() == id) return f;
    return std::nullopt;
  }
};

class IpcServerWithEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener =
        qb::testing::runFor(h.io(), UnixSocketListener::bind(dir.path() + "/helper.sock"), 5s, opts);
    auto diag = std::make_shared<DiagLogsService>(std::vector<DiagLogSource>{}, std::vector<std::string>{},
                                                  std::make_shared<Redactor>());
    PeerPolicy peers;
    peers.allowedUids = {static_cast<std::int64_t>(::getuid())};
    // The harness owns the engine; the server only borrows it.
    std::shared_ptr<HelperEngine> engine(std::shared_ptr<void>{}, h.engine.get());
    server = IpcServer::create(
        h.io().get_executor(),
        IpcServer::Deps{connectionsOf(listener), engine, log.log(), peers, HostPolicy(),
                        std::make_shared<MemoryOwnerStore>(), std::make_shared<MemoryOwnerStore>(), diag});
    server->start();
  }
  void TearDown() override { qb::testing::runFor(h.io(), server->stop(), 10s, opts); }

  Client client() {
    Client c{std::make_shared<Socket>(h.io())};
    c.socket->connect(asio::local::stream_protocol::endpoint(dir.path() + "/helper.sock"));
    rt::spawn(h.io(), [socket = c.socket, received = c.received]() -> asio::awaitable<void> {
      char buf[4096];
      for (;;) {
        auto [ec, n] =
            co_await socket->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        received->append(buf, n);
        if (ec) break;
      }
    });
    return c;
  }
  void send(const Client& c, const std::string& text) { asio::write(*c.socket, asio::buffer(text)); }
  bool waitFor(const std::function<bool()>& done) { return qb::testing::driveUntil(h.io(), done, 30s, opts); }

  qb::testing::RunOptions opts{std::chrono::milliseconds(20), std::chrono::seconds(30)};
  qb::testing::TempDir dir{"qb-ipc-engine"};
  EngineHarness h;
  LogCapture log;
  std::shared_ptr<IpcServer> server;
};

TEST_F(IpcServerWithEngine, EveryClientGetsEveryStatusInOrder) {
  Client a = client();
  ASSERT_TRUE(waitFor([&] { return !a.statuses().empty(); }));
  // The idle status comes first, unasked.
  EXPECT_EQ(a.states(), std::vector<std::string>{"disconnected"});
  Client b = client();
  ASSERT_TRUE(waitFor([&] { return !b.statuses().empty(); }));

  h.resolver->answers["buc-1.quillbarrow.net"] = {"198.51.100.7"};
  // The account dials the address the name resolved to.
  h.backend->script("198.51.100.7", FakeHostScript::refusing(9, "User authentication failed"));
  send(a, requestLine(1, "connect", validConnectParams()));
  ASSERT_TRUE(waitFor([&] { return a.statuses().size() >= 3 && b.statuses().size() >= 3; }));
  ASSERT_TRUE(a.answer(1));
  EXPECT_EQ(a.answer(1)->at("result"), nullptr);

  const auto failed = a.statuses()[2];
  EXPECT_EQ(failed.at("state"), "error");
  EXPECT_EQ(failed.at("errorCode"), "auth_failed");
  EXPECT_EQ(failed.at("errorMessage"), "User authentication failed");

  send(a, requestLine(2, "disconnect"));
  ASSERT_TRUE(waitFor([&] { return a.statuses().size() >= 4 && b.statuses().size() >= 4; }));
  const std::vector<std::string> want{"disconnected", "connecting", "error", "disconnected"};
  EXPECT_EQ(a.states(), want);
  EXPECT_EQ(b.states(), want);
  EXPECT_EQ(a.statuses(), b.statuses());
  EXPECT_EQ(h.backend->connects.size(), 1u);
}

}  // namespace
}  // namespace qb::helper
