// curl, as an ordinary HTTP proxy client, reaches an HTTP echo service
// through the CDN bridge and a TLS WebSocket lane to a loopback edge that
// relays the lane to the service.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <thread>

#include "helper/cdn/cdn_bridge.hpp"
#include "helper/testing/log_capture.hpp"
#include "helper/tests/integration/namespace_support.hpp"
#include "helper/tests/unit/cdn/test_edge.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using qb::testing::runFor;

// Answers one HTTP request per connection with its request line as the body.
asio::awaitable<void> echoService(tcp::acceptor& acc) {
  while (true) {
    // An accept error, such as the acceptor being closed, ends the service; each connection gets
    // its own coroutine so that a slow one does not hold up the next.
    auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    rt::spawn(acc.get_executor(), [s = std::move(s)]() mutable -> asio::awaitable<void> {
      std::string got;
      char buf[4096];
      // The blank line ends the request's headers. A peer that closes before it gets no reply.
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        got.append(buf, n);
      }
      // For "GET /hello HTTP/1.1" the body is "echo: GET /hello HTTP/1.1", 25 bytes, which is the
      // text the test expects from curl.
      std::string body = "echo: " + got.substr(0, got.find("\r\n"));
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
      co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      boost::system::error_code ignored;
      // Closing the sending side is what the relay's read sees as the end of the reply; it then
      // closes the lane.
      s.shutdown(tcp::socket::shutdown_send, ignored);
    });
  }
}

// The edge's side of a lane: frames to the service, the service's bytes back
// as frames.
asio::awaitable<void> relay(std::shared_ptr<EdgeConn> conn, std::uint16_t servicePort) {
  auto ex = co_await asio::this_coro::executor;
  auto up = std::make_shared<tcp::socket>(ex);
  co_await up->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), servicePort),
                             asio::use_awaitable);
  // The service-to-lane half runs on its own beside the loop below. Both hold the socket and the
  // connection by shared_ptr, so either may end first.
  rt::spawn(ex, [conn, up]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(65536);
    while (true) {
      auto [ec, n] = co_await up->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      co_await conn->sendRaw(nodeFrame(wsop::kBinary, std::span<const std::uint8_t>(buf.data(), n)));
    }
    // 0x03E8 is 1000, the WebSocket status for a normal closure, in network byte order.
    WsBytes normal{0x03, 0xE8};
    co_await conn->sendRaw(nodeFrame(wsop::kClose, normal));
  });
  while (auto f = co_await conn->nextFrame()) {
    if (f->opcode == wsop::kClose) break;
    if (f->opcode == wsop::kBinary)
      co_await asio::async_write(*up, asio::buffer(f->payload), asio::use_awaitable);
  }
  // Closing the socket ends the read still pending in the other half, which then sends its close
  // frame and finishes.
  boost::system::error_code ignored;
  up->close(ignored);
}

// Runs `command` through the shell and returns its standard output, blocking until it ends. The
// exit status is dropped and a failed start gives an empty string, so callers judge by the text
// alone.
std::string runCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(CdnBridgeCurl, CurlReachesAnEchoServiceThroughTheBridgeAndALane) {
  if (sh("command -v curl") != 0) GTEST_SKIP() << "curl is not installed";
  TestPki pki = TestPki::make("DNS:edge.test");
  addLaneTrustedRoot(pki.caPem);
  asio::io_context io;
  tcp::acceptor service(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto servicePort = service.local_endpoint().port();
  rt::spawn(io, echoService(service));
  TestEdge edge(io, pki, {"127.0.0.4", "127.0.0.5"});
  edge.onUpgrade = [&](std::shared_ptr<EdgeConn> c) { rt::spawn(io, relay(c, servicePort)); };

  CdnDialer::Settings s;
  s.endpoint.serverId = "s1";
  s.endpoint.hosts = {"edge.test"};
  s.endpoint.ports = {edge.port};
  s.endpoint.path = "/lane";
  s.endpoint.token = "curl-test";
  s.resolved = {{"edge.test", {"127.0.0.4"}}};
  s.edgeIps = {"127.0.0.5"};
  LogCapture log;
  auto bridge = CdnBridge::create(io.get_executor(), CdnDialer::create(s), log.log());
  runFor(io, bridge->start(), 5s);

  const std::string proxy =
      "http://" + bridge->user() + ":" + bridge->password() + "@127.0.0.1:" + std::to_string(bridge->port());
  std::atomic<bool> done{false};
  std::string out, refused;
  // curl blocks its thread while the service, edge and bridge need the loop on this one. `out` and
  // `refused` are read only after the join.
  std::thread curl([&] {
    // -p makes curl ask the proxy for a CONNECT tunnel even for plain http, and 2>&1 puts its
    // errors into the compared text.
    out = runCommand("curl -s -S --max-time 20 -p -x " + proxy + " http://echo.test:8080/hello 2>&1");
    // Wrong credentials: the bridge answers 407 and curl reports it.
    refused =
        runCommand("curl -s -S --max-time 20 -p -x http://x:y@127.0.0.1:" + std::to_string(bridge->port()) +
                   " http://echo.test:8080/ -o /dev/null -w '%{http_connect}' 2>/dev/null");
    done = true;
  });
  // Keeps the loop turning until both curls are done: at most 20 s each, so 40 s within the 60 s
  // deadline.
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        while (!done) co_await rt::sleepFor(10ms);
      }(),
      60s);
  curl.join();
  EXPECT_EQ(out, "echo: GET /hello HTTP/1.1");
  EXPECT_EQ(refused, "407");
  EXPECT_TRUE(log.has(LogLevel::info, "WSS CDN bridge: CONNECT echo.test:8080 HTTP/1.1"));
  ASSERT_FALSE(edge.requests.empty());
  EXPECT_EQ(headerValue(edge.requests[0], "X-Auth-Token"), "curl-test");
  runFor(io, bridge->stop(), 10s);
}

}  // namespace
}  // namespace qb::helper
