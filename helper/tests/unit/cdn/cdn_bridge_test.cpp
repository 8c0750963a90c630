/*
 * Runs a real CdnBridge on loopback between a raw TCP client and a TestEdge that plays the far
 * node. The client sends a CONNECT head with the bridge's credentials, the bridge dials a lane to
 * the edge, answers, and then pipes bytes both ways. By default the edge echoes what it gets;
 * tests that play the node themselves unset onUpgrade and take the connection from edge.upgraded.
 * Many results depend on whether the lane arrives before or after the bridge's 3000 ms wait, so
 * the edge's delay selects the path under test.
 */
#include "helper/cdn/cdn_bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "helper/cdn/connect_head.hpp"
#include "helper/testing/log_capture.hpp"
#include "helper/tests/unit/cdn/test_edge.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using qb::testing::runFor;

const TestPki& pki() { return edgePki(); }

// A raw client of the bridge.
struct Client {
  // Closes when the Client is destroyed, so a test that needs the connection open must keep the
  // object.
  tcp::socket s;
  static asio::awaitable<Client> connect(std::uint16_t port) {
    Client c{tcp::socket(co_await asio::this_coro::executor)};
    co_await c.s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    co_return c;
  }
  // The text is taken by value, so the coroutine owns the bytes until the write has finished.
  asio::awaitable<void> send(std::string text) {
    co_await asio::async_write(s, asio::buffer(text), asio::use_awaitable);
  }
  // Leaves with a reset, so that the bridge's next write to it fails.
  void reset() {
    boost::system::error_code ec;
    // Linger with a time of zero makes close send a reset instead of the normal end of stream.
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
  }
  // Reads until `n` bytes came or the bridge closed.
  asio::awaitable<std::string> read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      // Asks for no more than is still missing, so bytes after the first n stay in the socket for
      // the next read. A read(39) takes exactly the 200 answer and leaves the piped data behind
      // it.
      auto [ec, got] = co_await s.async_read_some(asio::buffer(buf, std::min(sizeof buf, n - out.size())),
                                                  asio::as_tuple(asio::use_awaitable));
      // End of stream and errors are treated alike. The caller sees a short result, and an empty
      // one means that the connection ended before any byte came.
      if (ec) break;
      out.append(buf, got);
    }
    co_return out;
  }
};

// Starts one bridge per test, with a dialer that knows a single endpoint. The members are
// destroyed in reverse order, so the bridge pointer and the edge go before the io_context, and the
// route list that the bridge's callback writes to goes later still.
class BridgeTest : public ::testing::Test {
 protected:
  LogCapture log;
  std::vector<LaneTarget> routes;
  asio::io_context io;
  TestEdge edge{io, pki(), {"127.0.0.2"}};
  std::shared_ptr<CdnBridge> bridge;

  void SetUp() override {
    edge.onUpgrade = [this](std::shared_ptr<EdgeConn> c) { rt::spawn(io, echoNode(c)); };
    CdnDialer::Settings s;
    s.endpoint.serverId = "s1";
    s.endpoint.hosts = {"edge.test"};
    s.endpoint.ports = {edge.port};
    s.endpoint.path = "/lane";
    // Gives the address for the name edge.test, which is no public host name.
    s.resolved = {{"edge.test", {"127.0.0.2"}}};
    s.log = log.log();
    bridge = CdnBridge::create(io.get_executor(), CdnDialer::create(s), log.log(),
                               [this](const LaneTarget& t) { routes.push_back(t); });
    runFor(io, bridge->start(), 5s);
  }
  // Some tests stop the bridge themselves, so stop() has to work a second time.
  void TearDown() override { runFor(io, bridge->stop(), 10s); }

  std::string auth() const { return basicProxyAuth(bridge->user(), bridge->password()); }
  // A non-empty `extra` must be made of whole header lines with their own line ends, because the
  // empty line that ends the head is added right after it.
  std::string connectHead(const std::string& extra = "") const {
    return "CONNECT vpn.example:443 HTTP/1.1\r\nHost: vpn.example:443\r\nProxy-Authorization: " + auth() +
           "\r\n" + extra + "\r\n";
  }
  bool logged(const std::string& line) const { return log.has(LogLevel::info, line); }

  // A client piped through a lane to an edge connection that the test
  // drives (the edge's own handler unset), after the client's first bytes.
  asio::awaitable<std::pair<Client, std::shared_ptr<EdgeConn>>> pipedClient() {
    auto client = co_await Client::connect(bridge->port());
    co_await client.send(connectHead() + "go");
    // The answer is 39 bytes long: 35 characters and two line ends.
    EXPECT_EQ(co_await client.read(39), "HTTP/1.1 200 Connection established\r\n\r\n");
    auto conn = *co_await edge.upgraded.pop();
    // Takes the frame that carries "go", so the test begins with a pipe known to work and with no
    // old frame waiting.
    co_await conn->nextFrame();
    co_return std::pair{std::move(client), conn};
  }
};

TEST_F(BridgeTest, CredentialsAreFreshAndIndependent) {
  EXPECT_EQ(bridge->user().size(), 32u);
  EXPECT_EQ(bridge->password().size(), 32u);
  EXPECT_EQ(bridge->user().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(bridge->user(), bridge->password());
  // The second bridge shares the dialer, yet must have its own user name and port.
  auto other = CdnBridge::create(io.get_executor(), bridge->dialer());
  runFor(io, other->start(), 5s);
  EXPECT_NE(other->user(), bridge->user());
  EXPECT_NE(other->port(), bridge->port());
  runFor(io, other->stop(), 5s);
}

TEST_F(BridgeTest, ConnectIsPipedThroughALaneAndBytesAfterTheHeadGoFirst) {
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        auto c = co_await Client::connect(bridge->port());
        // The head and the first six bytes leave in one write. The bridge has to pass on what it
        // read beyond the head before anything it reads later.
        co_await c.send(connectHead() + "first,");
        EXPECT_EQ(co_await c.read(39), "HTTP/1.1 200 Connection established\r\n\r\n");
        co_await c.send("second");
        // Six bytes of "first," and six of "second", echoed in the order they were sent.
        EXPECT_EQ(co_await c.read(12), "first,second");
        std::string big(500000, 'z');
        co_await c.send(big);
        EXPECT_EQ(co_await c.read(big.size()), big);
      }(),
      20s);
  EXPECT_TRUE(logged("WSS CDN bridge: CONNECT vpn.example:443 HTTP/1.1"));
  // The callback ran once for the one lane and names the address that was reached.
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].edge, "127.0.0.2");
}

TEST_F(BridgeTest, RefusedHeadsGetTheExactAnswers) {
  const std::string k405 = "HTTP/1.1 405 Method Not Allowed\r\n\r\n";
  const std::string k407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
      "realm=\"lane\"\r\nContent-Length: "
      "0\r\n\r\n";
  const std::string k200 = "HTTP/1.1 200 Connection established\r\n\r\n";
  struct Case {
    std::string head;
    std::string answer;
  };
  // The method is case-sensitive: "connect" gets 405 even with good credentials. A missing, wrong
  // or lengthened credential gets 407, and a right header after a wrong one does not help. The
  // header's name may have any case, and spaces around the name and the value are ignored.
  std::vector<Case> cases{
      {"GET / HTTP/1.1\r\nProxy-Authorization: " + auth() + "\r\n\r\n", k405},
      {"connect a:1 HTTP/1.1\r\nProxy-Authorization: " + auth() + "\r\n\r\n", k405},
      {"CONNECT a:1 HTTP/1.1\r\nHost: a\r\n\r\n", k407},
      {"CONNECT a:1 HTTP/1.1\r\nProxy-Authorization: " + basicProxyAuth("x", "y") + "\r\n\r\n", k407},
      {"CONNECT a:1 HTTP/1.1\r\nProxy-Authorization: Basic AAAA\r\nProxy-Authorization: " + auth() +
           "\r\n\r\n",
       k407},
      {"CONNECT a:1 HTTP/1.1\r\nProxy-Authorization: " + auth() + "x\r\n\r\n", k407},
      {"CONNECT a:1 HTTP/1.1\r\n  PROXY-AUTHORIZATION  :   " + auth() + "  \r\n\r\n", k200},
  };
  for (const auto& c : cases) {
    runFor(
        io,
        [&]() -> asio::awaitable<void> {
          auto client = co_await Client::connect(bridge->port());
          co_await client.send(c.head);
          // The comparisons act as 0 or 1 and pick the length. A refusal asks for 1000 bytes, more
          // than the answer has, so the read ends only when the bridge closes and would show extra
          // bytes. The 200 case asks for exactly 39, because that connection stays open and a
          // longer read would not end.
          EXPECT_EQ(co_await client.read(1000 * (c.answer != k200) + c.answer.size() * (c.answer == k200)),
                    c.answer)
              << c.head;
        }(),
        20s);
  }
  EXPECT_TRUE(logged("WSS CDN bridge: refused a request without the credentials"));
}

TEST_F(BridgeTest, TheHeadLimit) {
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        // 8,192 bytes without the end are still waited for; one more drops.
        auto a = co_await Client::connect(bridge->port());
        co_await a.send(std::string(8192, 'x'));
        co_await rt::sleepFor(200ms);
        // Still counted after 200 ms, so the bridge has neither answered nor dropped the client.
        EXPECT_EQ(bridge->clients(), 1u);
        co_await a.send("y");
        // The drop comes without an answer of any kind.
        EXPECT_EQ(co_await a.read(100), "");
        // A head that ends inside a chunk that passes 8,192 bytes is accepted.
        auto b = co_await Client::connect(bridge->port());
        // The pad line has 7 + 8100 + 2 = 8,109 bytes and the whole head 8,285, so the end of the
        // head lies beyond 8,192. The limit applies to input in which no end has been found yet.
        std::string head = connectHead(std::string("X-Pad: ") + std::string(8100, 'p') + "\r\n");
        co_await b.send(head + std::string(1000, 'q'));
        EXPECT_EQ(co_await b.read(39), "HTTP/1.1 200 Connection established\r\n\r\n");
        // The 1000 bytes behind the head are not lost: they go through the lane and come back from
        // the echo.
        EXPECT_EQ(co_await b.read(1000), std::string(1000, 'q'));
      }(),
      20s);
}

TEST_F(BridgeTest, LaneAndClientCaps) {
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        // Keeps the six clients alive. Were they destroyed in the loop, their lanes would end and
        // the seventh client would not meet the cap.
        std::vector<Client> piped;
        for (int i = 0; i < 6; ++i) {
          piped.push_back(co_await Client::connect(bridge->port()));
          co_await piped.back().send(connectHead());
          // Characters 9 to 11 of the answer are the status code, after "HTTP/1.1 ".
          EXPECT_EQ((co_await piped.back().read(39)).substr(9, 3), "200");
        }
        auto seventh = co_await Client::connect(bridge->port());
        co_await seventh.send(connectHead());
        // The read asks for more than the answer holds, so it also shows that the bridge closed
        // this client and freed its slot.
        EXPECT_EQ(co_await seventh.read(1000),
                  "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(logged("WSS CDN bridge: too many lanes (6), refusing"));
        // Fill the client slots with idle connections: the 17th is dropped.
        std::vector<Client> idle;
        for (int i = 0; i < 10; ++i) idle.push_back(co_await Client::connect(bridge->port()));
        co_await rt::sleepFor(200ms);
        // Six piped clients and ten idle ones make 16; the seventh is no longer counted.
        EXPECT_EQ(bridge->clients(), 16u);
        auto extra = co_await Client::connect(bridge->port());
        // The connect itself succeeds and the bridge then closes the connection without an answer.
        EXPECT_EQ(co_await extra.read(10), "");
      }(),
      20s);
}

TEST_F(BridgeTest, ARefusingEndpointGives502AndIsRemembered) {
  edge.answers["127.0.0.2"].status = 404;
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        auto c = co_await Client::connect(bridge->port());
        co_await c.send(connectHead());
        // The refusal arrives within the lane wait, before any 200 was sent, so the client can
        // still be told with a 502.
        EXPECT_EQ(co_await c.read(1000), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
      }(),
      20s);
  ASSERT_TRUE(bridge->lastError());
  // Both objects keep the failure: the bridge its last error with the status, the dialer a fatal
  // one.
  EXPECT_EQ(bridge->lastError()->status(), 404);
  ASSERT_TRUE(bridge->dialer()->fatalError());
  EXPECT_TRUE(logged("WSS CDN: endpoint unavailable (HTTP 404)"));
}

TEST_F(BridgeTest, ASlowHeadIsDroppedAfterTenSeconds) {
  rt::ManualClock::Scope manual;
  qb::testing::RunOptions opts;
  opts.realIdleGrace = 50ms;
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        auto c = co_await Client::connect(bridge->port());
        // One header line without the empty line after it, so the head stays unfinished and the
        // bridge goes on waiting.
        co_await c.send("CONNECT a:1 HTTP/1.1\r\n");
        EXPECT_EQ(co_await c.read(10), "");
      }(),
      30s, opts);
  EXPECT_TRUE(logged("WSS CDN bridge: timed out"));
}

TEST_F(BridgeTest, SlowLaneAnswers200AfterThreeSecondsAndStopEndsEverything) {
  // The edge gives no answer, so the dial neither succeeds nor fails while the test runs.
  edge.answers["127.0.0.2"].silent = true;
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        auto c = co_await Client::connect(bridge->port());
        co_await c.send(connectHead());
        EXPECT_EQ(co_await c.read(39), "HTTP/1.1 200 Connection established\r\n\r\n");
        EXPECT_TRUE(
            logged("WSS CDN bridge: no lane after 3000 ms; answering 200, the client waits for the race"));
        // The pipe counts from the time its client waits for a lane, not only once bytes can flow.
        EXPECT_EQ(bridge->pipes(), 1u);
        co_await bridge->stop();
        // When stop() returns, the waiting pipe has already ended, and the client then sees its
        // connection closed.
        EXPECT_EQ(bridge->pipes(), 0u);
        EXPECT_EQ(co_await c.read(10), "");
      }(),
      20s);
}

// Waits for the lane behind `conn` to end: its close frame or the end of the
// connection. False when it is still open after `limit`.
asio::awaitable<bool> laneEnds(std::shared_ptr<EdgeConn> conn, std::chrono::milliseconds limit) {
  // Frames other than Close are read and thrown away. The connection is passed as an argument, not
  // captured, so the coroutine holds its own reference while it runs.
  auto ended = [](std::shared_ptr<EdgeConn> c) -> asio::awaitable<bool> {
    while (auto f = co_await c->nextFrame())
      if (f->opcode == wsop::kClose) co_return true;
    co_return true;
  };
  auto got = co_await rt::tryWithTimeout(ended(conn), limit);
  // No value means that the limit passed first, which is reported as a lane still open.
  co_return got.value_or(false);
}

constexpr std::string_view k200 = "HTTP/1.1 200 Connection established\r\n\r\n";

// A client that resets its connection while its CONNECT waits for the lane:
// the 200 cannot be written. Whether the lane comes within the wait (it sits
// in the slot when the write fails) or after it (it finds the slot given
// up), it is closed, and a lane that no client got is not recorded as the
// route.
TEST_F(BridgeTest, AClientLeavingDuringTheLaneWaitLeavesNoLaneOpen) {
  edge.onUpgrade = {};
  struct Case {
    const char* name;
    std::chrono::milliseconds edgeDelay;
    std::size_t routes;
  };
  // The client leaves after 200 ms and the bridge waits 3000 ms for a lane. At 1000 ms the lane
  // arrives within the wait and its route is recorded once; at 4000 ms the bridge has given up,
  // and no route is recorded.
  const Case cases[] = {{"lane within the wait", 1000ms, 1}, {"lane after the wait", 4000ms, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes.clear();
    edge.answers["127.0.0.2"].delay = c.edgeDelay;
    runFor(
        io,
        [&]() -> asio::awaitable<void> {
          auto client = co_await Client::connect(bridge->port());
          co_await client.send(connectHead());
          // Gives the bridge time to read the head and start dialling before the client resets.
          co_await rt::sleepFor(200ms);
          client.reset();
          auto conn = co_await edge.upgraded.pop();
          // The usual ASSERT macros use a plain return, which a coroutine does not allow; this
          // form is needed inside one.
          CO_ASSERT_TRUE(conn.has_value());
          EXPECT_TRUE(co_await laneEnds(*conn, 3000ms)) << "the lane was left open";
          co_await rt::sleepFor(100ms);
          // The counters must fall back to zero as well, since a lane or client still counted
          // would take up room under the caps.
          EXPECT_EQ(bridge->lanes(), 0);
          EXPECT_EQ(bridge->pipes(), 0u);
          EXPECT_EQ(bridge->clients(), 0u);
        }(),
        20s);
    EXPECT_EQ(routes.size(), c.routes);
  }
}

// The lane that is still being dialled when the bridge stops is closed when
// it arrives, also when its client had already been answered.
TEST_F(BridgeTest, ALaneArrivingAfterStopIsClosed) {
  edge.onUpgrade = {};
  // Later than the 3000 ms wait: the client has its 200 after about three seconds, the bridge
  // stops, and the edge accepts the lane about a second after that.
  edge.answers["127.0.0.2"].delay = 4000ms;
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        auto client = co_await Client::connect(bridge->port());
        co_await client.send(connectHead());
        EXPECT_EQ(co_await client.read(k200.size()), k200);
        co_await bridge->stop();
        EXPECT_EQ(co_await client.read(10), "");
        // Waits for the late upgrade, which reaches the edge although the bridge has already
        // stopped.
        auto conn = co_await edge.upgraded.pop();
        CO_ASSERT_TRUE(conn.has_value());
        EXPECT_TRUE(co_await laneEnds(*conn, 3000ms)) << "the lane was left open";
      }(),
      20s);
  EXPECT_TRUE(routes.empty());
}

// After a 200 sent without a lane: a lane that opens later carries the
// client's bytes; a dial that fails later ends the client without an answer
// and without a lane line, and leaves its error for the engine.
TEST_F(BridgeTest, ALaneThatOpensOrFailsAfterThe200) {
  struct Case {
    const char* name;
    int status;
  };
  // The failure first: a winner from an earlier case would change the dial.
  const Case cases[] = {{"fails", 503}, {"opens", 101}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one bridge, so lines and routes of the case before must not count for this
    // one.
    log.clear();
    routes.clear();
    edge.answers["127.0.0.2"].status = c.status;
    // Half a second past the 3000 ms wait, so the 200 goes out first and the dial's result comes
    // after it.
    edge.answers["127.0.0.2"].delay = 3500ms;
    runFor(
        io,
        [&]() -> asio::awaitable<void> {
          auto client = co_await Client::connect(bridge->port());
          co_await client.send(connectHead() + "early,");
          EXPECT_EQ(co_await client.read(k200.size()), k200);
          // Sent while there is still no lane. The bridge has to keep "early," and leave "late"
          // for the pipe, and the echo must return the 6 + 4 bytes in order.
          co_await client.send("late");
          if (c.status == 101) {
            EXPECT_EQ(co_await client.read(10), "early,late");
          } else {
            // A 200 has already gone out, so a 502 can no longer be sent; closing is the only sign
            // the client gets.
            EXPECT_EQ(co_await client.read(10), "");
          }
          co_await rt::sleepFor(100ms);
          // In the good case the client is still open here, so its lane must be too.
          EXPECT_EQ(bridge->lanes(), c.status == 101 ? 1 : 0);
        }(),
        20s);
    EXPECT_TRUE(
        logged("WSS CDN bridge: no lane after 3000 ms; answering 200, the client waits for the race"));
    if (c.status == 101) {
      EXPECT_EQ(routes.size(), 1u);
    } else {
      EXPECT_TRUE(routes.empty());
      ASSERT_TRUE(bridge->lastError());
      EXPECT_EQ(bridge->lastError()->status(), 503);
      EXPECT_FALSE(log.hasPrefix(LogLevel::info, "WSS CDN lane closed: "));
    }
  }
}

// Each way a pipe ends, with the line that names it.
TEST_F(BridgeTest, EachPipeEndIsLoggedWithItsReason) {
  edge.onUpgrade = {};
  enum class End { clientHalfClose, clientReset, nodeClose, nodeVanishes, bridgeStop };
  struct Case {
    End end;
    std::string line;
  };
  // Stopping the bridge has to be the last case, because the cases share one bridge and the others
  // need it to accept clients.
  const Case cases[] = {
      {End::clientHalfClose, "WSS CDN lane closed: client closed the connection (local)"},
      {End::clientReset, "WSS CDN lane closed: client side ended (local)"},
      {End::nodeClose, "WSS CDN lane closed: node sent a Close frame (code 1001)"},
      {End::nodeVanishes, "WSS CDN lane closed: socket closed by the node without a Close frame"},
      {End::bridgeStop, "WSS CDN lane closed: bridge stopped (local)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    runFor(
        io,
        [&]() -> asio::awaitable<void> {
          auto client = co_await Client::connect(bridge->port());
          co_await client.send(connectHead() + "x");
          EXPECT_EQ(co_await client.read(k200.size()), k200);
          auto conn = *co_await edge.upgraded.pop();
          // The frame with "x" shows that the pipe is running, so the end caused below is the end
          // of a pipe and not of a lane wait.
          auto first = co_await conn->nextFrame();
          CO_ASSERT_TRUE(first.has_value());
          switch (c.end) {
            case End::clientHalfClose:
              // Closes only the sending side. The client can still read, and below it sees the
              // bridge close the rest.
              client.s.shutdown(tcp::socket::shutdown_send);
              break;
            case End::clientReset:
              client.reset();
              break;
            case End::nodeClose: {
              // The code of a Close frame is two bytes with the high one first: 0x03E9 is 3*256 +
              // 233 = 1001.
              WsBytes code{0x03, 0xE9};
              co_await conn->sendRaw(nodeFrame(wsop::kClose, code));
              break;
            }
            case End::nodeVanishes:
              conn->destroy();
              break;
            case End::bridgeStop:
              co_await bridge->stop();
              break;
          }
          // Looks up to 100 times at 20 ms intervals, about two seconds, and stops as soon as the
          // line appears.
          for (int i = 0; i < 100 && !logged(c.line); ++i) co_await rt::sleepFor(20ms);
          EXPECT_TRUE(logged(c.line));
          // After a reset the client's own socket is closed, so reading from it would say nothing
          // about the bridge.
          if (c.end != End::clientReset) {
            EXPECT_EQ(co_await client.read(10), "");
          }
          // Here the test itself destroyed the node's connection, so there is nothing left on
          // which to see the lane end.
          if (c.end != End::nodeVanishes) {
            EXPECT_TRUE(co_await laneEnds(conn, 3000ms));
          }
          EXPECT_EQ(bridge->pipes(), 0u);
        }(),
        20s);
  }
}

// A client that does not read what the node sends holds the node back: the
// bridge keeps no more than a few chunks of its own, so the node's writes
// stop until the client reads, and then every byte arrives in order.
TEST_F(BridgeTest, ASlowClientHoldsTheNodeBack) {
  edge.onUpgrade = {};
  // 384 frames of 64 KiB. The total must be more than the sockets and the bridge can hold
  // together, or the node would finish without being held back.
  constexpr std::size_t kTotal = 24 * 1024 * 1024;
  constexpr std::size_t kFrame = 65536;
  std::size_t sent = 0;
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        auto piped = co_await pipedClient();
        auto& client = piped.first;
        auto conn = piped.second;
        auto ex = co_await asio::this_coro::executor;
        rt::spawn(ex, [conn, &sent]() -> asio::awaitable<void> {
          WsBytes payload(kFrame);
          for (std::size_t at = 0; at < kTotal; at += kFrame) {
            // Every block of 4096 bytes carries its own number modulo 256: the block at offset
            // 65536 is filled with 16. The check below can then test one byte per block to see a
            // lost or moved block.
            for (std::size_t i = 0; i < kFrame; ++i) payload[i] = static_cast<std::uint8_t>((at + i) / 4096);
            co_await conn->sendRaw(nodeFrame(wsop::kBinary, payload));
            // Counts a frame only after its write has completed, so the number stands still while
            // the node is held back.
            sent += kFrame;
          }
        });
        co_await rt::sleepFor(1500ms);
        EXPECT_LT(sent, kTotal) << "nothing held the node back";
        // Reading makes room again, so the node can send the rest; the read ends only when the
        // full 24 MiB have come.
        std::string got = co_await client.read(kTotal);
        CO_ASSERT_EQ(got.size(), kTotal);
        bool inOrder = true;
        for (std::size_t i = 0; i < kTotal && inOrder; i += 4096)
          inOrder = static_cast<std::uint8_t>(got[i]) == static_cast<std::uint8_t>(i / 4096);
        EXPECT_TRUE(inOrder);
      }(),
      60s);
}

// A client that reads nothing while the node sends 1 GiB in frames of the
// largest size: the node is held back within a few MiB, and what the bridge
// holds for the client stays under its cap the whole time.
TEST_F(BridgeTest, AClientReadingNothingKeepsTheBridgeUnderItsCap) {
  edge.onUpgrade = {};
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  // Shared between the test and the writer coroutine. Both hold it through a shared_ptr, because
  // the writer may still be running when the test's coroutine ends.
  struct Node {
    std::size_t sent = 0;
    bool stop = false;
  };
  auto node = std::make_shared<Node>();
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        // The client stays open, reading nothing, for the whole run.
        auto piped = co_await pipedClient();
        auto conn = piped.second;
        auto ex = co_await asio::this_coro::executor;
        rt::spawn(ex, [conn, node]() -> asio::awaitable<void> {
          // Built once and sent again and again as a view, so it has to live as long as the
          // writer's loop.
          const WsBytes frame = nodeFrame(wsop::kBinary, WsBytes(kWsMaxFramePayload, 0x42));
          // Destroying the connection at the end makes a pending write throw. That is the expected
          // way out, so the exception is dropped.
          try {
            while (node->sent < kGiB && !node->stop) {
              co_await conn->sendView(frame);
              node->sent += kWsMaxFramePayload;
            }
          } catch (...) {
          }
        });
        std::size_t most = 0;
        // Samples the held bytes every 10 ms for about 1.5 seconds and keeps the highest value.
        for (int i = 0; i < 150; ++i) {
          co_await rt::sleepFor(10ms);
          most = std::max(most, bridge->held());
        }
        EXPECT_LE(most, WsLane::kHeldCap);
        // Without this lower bound the cap would also be met by a bridge that took nothing from
        // the node.
        EXPECT_GT(most, kWsMaxFramePayload) << "the bridge took none of the node's bytes";
        // At most 64 MiB of the 1024 MiB may have left the node.
        EXPECT_LT(node->sent, std::size_t{64} << 20) << "nothing held the node back";
        // The flag comes first, so that a writer woken by the destroy does not start another
        // frame.
        node->stop = true;
        conn->destroy();
      }(),
      30s);
}

TEST(ConnectHead, SameTextAndAuthorization) {
  EXPECT_TRUE(sameText("abc", "abc"));
  EXPECT_FALSE(sameText("abc", "abd"));
  // A text that is only the beginning of the other must not pass, and the empty text equals only
  // itself.
  EXPECT_FALSE(sameText("abc", "abcd"));
  EXPECT_FALSE(sameText("", "a"));
  EXPECT_TRUE(sameText("", ""));
  EXPECT_EQ(basicProxyAuth("user", "pass"), "Basic dXNlcjpwYXNz");
  // The line with an empty name before its colon is passed over, the name matches in lower case,
  // and no space is needed after the colon.
  std::vector<std::string_view> lines{"Host: x", ": nothing", "proxy-authorization:Basic dXNlcjpwYXNz"};
  EXPECT_TRUE(proxyAuthorized(lines, "Basic dXNlcjpwYXNz"));
  // Without a colon the line is no header, although the right name and credentials are in it.
  lines = {"Proxy-Authorization Basic dXNlcjpwYXNz"};
  EXPECT_FALSE(proxyAuthorized(lines, "Basic dXNlcjpwYXNz"));
}

}  // namespace
}  // namespace qb::helper
