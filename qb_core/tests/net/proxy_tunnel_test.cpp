/*
 * Tests the HTTP CONNECT tunnel from its text helpers up to whole connections. readProxyStatus and
 * connectRequest are checked on plain strings. For the rest, a LoopbackServer runs the handler of
 * a FakeProxy, while tryConnect calls connectTcp through it and folds success or a
 * ProxyTunnelException into an Outcome that the tests compare. The last test connects without a
 * proxy, where socket errors come through unchanged as system_error.
 */
#include "qb_core/net/proxy_tunnel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/loopback_server.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::runFor;

// There are three kinds of result: the code, -1 for a complete head that does not start with a
// proper status line, and nullopt while the blank line is still to come. A reader goes on reading
// only on nullopt.
TEST(ProxyAnswerHead, StatusOfACompleteHead) {
  struct Case {
    std::string head;
    std::optional<int> status;
  } cases[] = {
      {"HTTP/1.0 200 Connection established\r\n\r\n", 200},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", 407},
      {"HTTP/1.1 2000\r\n\r\n", 200},  // three digits are read, what follows does not matter
      {"HTTP/2 200\r\n\r\n", -1},
      {"HTTP/1.1 20\r\n\r\n", -1},
      {"SSH-2.0-OpenSSH\r\n\r\n", -1},
      {" HTTP/1.1 200 OK\r\n\r\n", -1},
      {"HTTP/1.1 200 OK\r\n", std::nullopt},  // no blank line yet
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(readProxyStatus(c.head), c.status) << c.head;
}

TEST(ProxyAnswerHead, AHeadThatNeverEndsIsRefusedAtTheLimit) {
  // The first line and "X: " take 20 characters, so the head is 20 over the limit and has no blank
  // line.
  std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(kProxyAnswerHeadLimit, 'a');
  try {
    readProxyStatus(head);
    FAIL() << "no error";
  } catch (const ProxyTunnelException& e) {
    EXPECT_EQ(e.message(), "Proxy answer head exceeds 16384 bytes");
    // The head starts with a 200, yet the exception carries no status, since the head was never
    // complete.
    EXPECT_FALSE(e.status());
  }
  // Up to the limit it is only incomplete.
  EXPECT_EQ(readProxyStatus(head.substr(0, kProxyAnswerHeadLimit)), std::nullopt);
}

// Basic authentication joins user name and password with a colon before encoding them, so an empty
// password still leaves the colon in the encoded text.
TEST(ProxyTunnel, ConnectRequestCarriesCredentialsOnlyWithAUserName) {
  EXPECT_EQ(connectRequest("vpn.example", 443, ProxyConfig("p", 3128)),
            "CONNECT vpn.example:443 HTTP/1.1\r\nHost: vpn.example:443\r\n\r\n");
  EXPECT_EQ(connectRequest("::1", 8443, ProxyConfig("p", 3128, "user", "pass")),
            "CONNECT ::1:8443 HTTP/1.1\r\nHost: ::1:8443\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
  // A user name without a password authenticates with an empty one.
  EXPECT_NE(connectRequest("h", 1, ProxyConfig("p", 3128, "user")).find("Basic dXNlcjo=\r\n"),
            std::string::npos);
  // A password alone is no credential.
  EXPECT_EQ(connectRequest("h", 1, ProxyConfig("p", 3128, "", "pass")).find("Proxy-Authorization"),
            std::string::npos);
  EXPECT_EQ(ProxyTunnelException(407, "Proxy answered 407").toString(),
            "ProxyTunnelException(407, Proxy answered 407)");
  // A missing status is written as null.
  EXPECT_EQ(ProxyTunnelException(std::nullopt, "Invalid proxy response").toString(),
            "ProxyTunnelException(null, Invalid proxy response)");
}

// A fake proxy that reads the request head, then plays its script.
struct FakeProxy {
  // After the chunks, echo sends back what arrives, close drops the connection, and hold keeps
  // reading without an answer. Since hold reads, it notices when the client leaves.
  enum class Then { echo, close, hold };
  std::vector<std::string> chunks;  // written one after the other
  Then then = Then::echo;
  // Kept for the life of the object, so a FakeProxy serves one connection: a second one would find
  // the blank line already here and be answered before its request was read.
  std::string received;
  // Set only in the echo and hold phase. A client that leaves while its request is being read does
  // not set it.
  bool clientGone = false;

  LoopbackServer::Handler handler() {
    // The handler uses this object through this, so the FakeProxy has to outlive the server. The
    // tests declare it first for that reason.
    return [this](tcp::socket sock) -> asio::awaitable<void> {
      char buf[1024];
      // The search covers all that has arrived, so a blank line split over two reads is still
      // found.
      while (received.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        received.append(buf, n);
      }
      for (const auto& c : chunks) {
        co_await asio::async_write(sock, asio::buffer(c), asio::use_awaitable);
        // The pause lets each chunk go out by itself, where writes in quick succession could reach
        // the client as one read.
        co_await rt::sleepFor(2ms);
      }
      // The coroutine owns the socket, so returning closes the connection.
      if (then == Then::close) co_return;
      for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) {
          clientGone = true;
          co_return;
        }
        if (then == Then::echo) co_await asio::async_write(sock, asio::buffer(buf, n), asio::use_awaitable);
      }
    };
  }
};

struct Outcome {
  bool connected = false;
  std::optional<int> status;
  std::string message;
};

// Only ProxyTunnelException becomes an Outcome. An exception of another type leaves the coroutine
// and is not turned into a result.
Outcome tryConnect(asio::io_context& io, int port, rt::LoopClock::duration timeout = 2s,
                   std::optional<ProxyConfig> proxy = std::nullopt) {
  if (!proxy) proxy = ProxyConfig("127.0.0.1", port);
  // The coroutine reaches its captures through the lambda object, which is a temporary here. It
  // lives to the end of this full expression, and so until runFor has returned.
  return runFor(
      io,
      [&]() -> asio::awaitable<Outcome> {
        try {
          // The name ends in a reserved domain that does not resolve, so success shows that it
          // goes to the proxy as it is and is not looked up here.
          auto sock = co_await connectTcp("vpn.example", 443, *proxy, timeout);
          // The tunnel carries bytes both ways.
          co_await asio::async_write(sock, asio::buffer(std::string("ping")), asio::use_awaitable);
          char back[4];
          // async_read waits for all four bytes, even if the echo comes back in pieces.
          co_await asio::async_read(sock, asio::buffer(back), asio::use_awaitable);
          EXPECT_EQ(std::string(back, 4), "ping");
          co_return Outcome{true, std::nullopt, ""};
        } catch (const ProxyTunnelException& e) {
          co_return Outcome{false, e.status(), e.message()};
        }
      }(),
      20s);
}

// The refusals use hold, so the error has to come from the answer itself and not from a closed
// connection. The unfinished heads use close, where the end of the stream is what gets reported.
TEST(ProxyTunnel, AnswerHeadsOfTheProxy) {
  struct Case {
    std::vector<std::string> chunks;
    FakeProxy::Then then;
    bool connected;
    std::optional<int> status;
    std::string message;
  } cases[] = {
      {{"HTTP/1.0 200 Connection established\r\n\r\n"}, FakeProxy::Then::echo, true, std::nullopt, ""},
      {{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
       FakeProxy::Then::hold,
       false,
       407,
       "Proxy answered 407"},
      {{"HTTP/1.1 502 Bad Gateway\r\n\r\n"}, FakeProxy::Then::hold, false, 502, "Proxy answered 502"},
      {{"HTTP/2 200\r\n\r\n"}, FakeProxy::Then::hold, false, std::nullopt, "Invalid proxy response"},
      {{"HTTP/1.1 200 OK\r\n"}, FakeProxy::Then::close, false, std::nullopt, "Proxy closed the connection"},
      {{}, FakeProxy::Then::close, false, std::nullopt, "Proxy closed the connection"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    FakeProxy fake;
    fake.chunks = c.chunks;
    fake.then = c.then;
    LoopbackServer server(io, fake.handler());
    auto out = tryConnect(io, server.port());
    EXPECT_EQ(out.connected, c.connected) << c.message;
    EXPECT_EQ(out.status, c.status) << c.message;
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(fake.received, "CONNECT vpn.example:443 HTTP/1.1\r\nHost: vpn.example:443\r\n\r\n");
  }
}

TEST(ProxyTunnel, AHeadSplitByteByByteIsReadWhole) {
  asio::io_context io;
  FakeProxy fake;
  // Each character becomes a chunk of its own, so even the blank line arrives in four writes. The
  // 50 chunks with their 2 ms pauses take at least 100 ms, far less than the 2 s timeout.
  for (char c : std::string("HTTP/1.1 200 Connection established\r\nVia: fake\r\n\r\n"))
    fake.chunks.emplace_back(1, c);
  LoopbackServer server(io, fake.handler());
  EXPECT_TRUE(tryConnect(io, server.port()).connected);
}

TEST(ProxyTunnel, ASilentProxyRunsOutOfTimeAndItsSocketIsClosed) {
  asio::io_context io;
  FakeProxy fake;
  fake.then = FakeProxy::Then::hold;
  LoopbackServer server(io, fake.handler());
  auto started = std::chrono::steady_clock::now();
  auto out = tryConnect(io, server.port(), 300ms);
  // The lower bound shows that the timeout was really waited out and that no earlier error ended
  // the attempt.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(out.message, "Proxy did not answer in time");
  EXPECT_FALSE(out.status);
  // The fake proxy can notice the close only when the loop runs again, so it is driven on after
  // the result is in.
  testing::driveUntil(
      io, [&] { return fake.clientGone; }, 5s);
  EXPECT_TRUE(fake.clientGone);
}

TEST(ProxyTunnel, NothingListeningIsUnreachable) {
  asio::io_context io;
  int port;
  {
    LoopbackServer probe(io, [](tcp::socket) -> asio::awaitable<void> { co_return; });
    port = probe.port();
  }
  auto out = tryConnect(io, port);
  // The end of the message is the system's own text for the error, as Linux words it.
  EXPECT_EQ(out.message, "Proxy unreachable: Connection refused");
  EXPECT_FALSE(out.status);
}

TEST(ProxyTunnel, DirectConnectionsPassSocketErrorsThrough) {
  asio::io_context io;
  int port;
  {
    LoopbackServer probe(io, [](tcp::socket) -> asio::awaitable<void> { co_return; });
    port = probe.port();
  }
  auto refused = runFor(
      io,
      [&]() -> asio::awaitable<boost::system::error_code> {
        try {
          co_await connectTcp("127.0.0.1", port, std::nullopt, 2s);
        } catch (const boost::system::system_error& e) {
          co_return e.code();
        }
        // A connect that succeeds against expectation yields the empty code, and the comparison
        // below then fails.
        co_return boost::system::error_code();
      }(),
      10s);
  EXPECT_EQ(refused, asio::error::connection_refused);

  LoopbackServer open(io, [](tcp::socket) -> asio::awaitable<void> { co_return; });
  auto connected = runFor(
      io,
      [&]() -> asio::awaitable<bool> {
        // The handler closes its side at once, but is_open only tells whether this end still holds
        // its socket, so the early close does not upset the test. The name localhost also takes
        // the direct path through name resolution.
        auto sock = co_await connectTcp("localhost", open.port(), std::nullopt, 2s);
        co_return sock.is_open();
      }(),
      10s);
  EXPECT_TRUE(connected);
}

}  // namespace
}  // namespace qb
