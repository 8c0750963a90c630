/*
 * Runs the HTTP client against small scripted servers on the loopback interface and checks both
 * ends: what the client returned, and which bytes or connections the peer saw. Direct and proxied
 * requests come first, then the limits on size and time, bodies streamed from a source, and
 * connections kept for reuse. Client and peer share one io_context, so neither moves unless the
 * test drives the loop. Peers record into their own fields, so they must live as long as the
 * connections they serve.
 */
#include "qb_core/net/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "qb_core/net/proxied_http.hpp"
#include "qb_core/testing/loopback_server.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::LoopbackServer;

// A plain HTTP peer: records the request head, answers with fixed bytes.
struct PlainPeer {
  std::string answer;
  std::string head;
  LoopbackServer::Handler handler() {
    // The coroutine owns the socket, so returning closes the connection. It holds `this`, so the
    // peer must outlive it.
    return [this](tcp::socket sock) -> asio::awaitable<void> {
      char b[2048];
      // Body bytes that arrive in the same read as the blank line land in `head` too, so tests
      // search this text instead of comparing it whole.
      while (head.find("\r\n\r\n") == std::string::npos) {
        // as_tuple hands over the error as a value, so a client that hangs up ends the coroutine
        // quietly instead of by an exception.
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        head.append(b, n);
      }
      if (answer.empty()) {  // hold the connection, say nothing
        for (;;) {
          // Reading on is how the peer notices that the client has gone: the read then fails and
          // the coroutine ends.
          auto [ec, n] = co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
          (void)n;
          if (ec) co_return;
        }
      }
      co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    };
  }
};

HttpRequest post(std::string url) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = "hello";
  return r;
}

TEST(HttpClient, PlainExchangeDirectAndThroughAForwardingProxy) {
  asio::io_context io;
  PlainPeer peer;
  // The body comes in chunks: a size line of 2, the text "hi" and the closing chunk of size 0. The
  // client must return "hi" without that framing.
  peer.answer = "HTTP/1.1 201 Made\r\nX-Thing: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n";
  LoopbackServer server(io, peer.handler());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/p?q=1";
  HttpClient direct(io.get_executor());
  auto r = testing::runFor(io, direct.send(post(url), 5s), 10s);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.reason, "Made");
  EXPECT_EQ(r.body, "hi");
  // Sent as "X-Thing" and found as "x-thing": the lookup ignores case, and an absent header gives
  // an empty result.
  EXPECT_EQ(r.header("x-thing"), "1");
  EXPECT_FALSE(r.header("proxy-authenticate"));
  EXPECT_EQ(peer.head.rfind("POST /p?q=1 HTTP/1.1\r\n", 0), 0u) << peer.head;
  EXPECT_NE(peer.head.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
  EXPECT_EQ(peer.head.find("Proxy-Authorization"), std::string::npos);

  // Through a proxy, plain http goes to the proxy with the whole URL.
  PlainPeer proxy;
  proxy.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  LoopbackServer proxyServer(io, proxy.handler());
  auto viaProxy =
      proxiedHttpClient(io.get_executor(), ProxyConfig("127.0.0.1", proxyServer.port(), "bob", "pw"));
  // The host in the URL need not resolve here, since the client connects to the proxy and names
  // the target in the request line. The credentials go out with the first request, without waiting
  // for a challenge.
  auto p = testing::runFor(io, viaProxy->send(post("http://api.example/x"), 5s), 10s);
  EXPECT_EQ(p.body, "ok");
  EXPECT_EQ(proxy.head.rfind("POST http://api.example/x HTTP/1.1\r\n", 0), 0u) << proxy.head;
  EXPECT_NE(proxy.head.find("Proxy-Authorization: Basic Ym9iOnB3\r\n"), std::string::npos);
}

TEST(HttpClient, BodiesBeyondTheLimitAreRefused) {
  asio::io_context io;
  PlainPeer peer;
  // A chunked answer announces no total length, so the limit can be noticed only while reading:
  // the first 8 bytes fit into 10, the second chunk would make 16.
  peer.answer =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n";
  LoopbackServer server(io, peer.handler());
  HttpClient client(io.get_executor(), HttpClientOptions{{}, 10});
  auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  try {
    testing::runFor(io, client.send(post(url), 5s), 10s);
    FAIL() << "no error";
  } catch (const HttpException& e) {
    EXPECT_STREQ(e.what(), "Answer body exceeds 10 bytes");
  }
}

TEST(HttpClient, OneLimitAndCloseEndAPendingExchange) {
  asio::io_context io;
  PlainPeer silent;
  LoopbackServer server(io, silent.handler());
  auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  HttpClient client(io.get_executor());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(testing::runFor(io, client.send(post(url), 300ms), 10s), HttpTimeoutException);
  // The lower bound shows that the time limit ended the exchange and not an earlier error.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  PlainPeer held;
  LoopbackServer heldServer(io, held.handler());
  bool ended = false;
  auto heldUrl = "http://127.0.0.1:" + std::to_string(heldServer.port()) + "/";
  // Spawned instead of awaited, so the test can act while the exchange is pending. The completion
  // handler writes to `ended`, so the test waits for it before the variable goes out of scope.
  asio::co_spawn(io, client.send(post(heldUrl), 60s), [&](std::exception_ptr e, HttpResponse) {
    ended = true;
    EXPECT_TRUE(e);
  });
  // The full head at the peer proves that the request is out and the client is waiting for its
  // answer. Its own limit is 60 s, so an end within the 5 s below comes from close().
  testing::driveUntil(
      io, [&] { return held.head.find("\r\n\r\n") != std::string::npos; }, 5s);
  client.close();
  testing::driveUntil(
      io, [&] { return ended; }, 5s);
  EXPECT_TRUE(ended);
  EXPECT_THROW(testing::runFor(io, client.send(post("ftp://x/"), 1s), 5s), HttpException);
}

// Gives its pieces one by one and claims `stated` bytes in all.
class PieceSource final : public HttpBodySource {
 public:
  // The stated length is independent of the pieces, so a source can promise too much or too
  // little.
  PieceSource(std::vector<std::string> pieces, std::uint64_t stated)
      : _pieces(std::move(pieces)), _stated(stated) {}
  std::uint64_t size() const override { return _stated; }
  // The view points into the source's own strings, so the source must outlive its use. Once the
  // pieces run out, an empty view marks the end.
  std::string_view next() override { return _at < _pieces.size() ? std::string_view(_pieces[_at++]) : ""; }
  // Receives the running total, not the length of the latest piece.
  void written(std::uint64_t sent) override { writtenCalls.push_back(sent); }
  std::vector<std::uint64_t> writtenCalls;

 private:
  std::vector<std::string> _pieces;
  std::size_t _at = 0;
  std::uint64_t _stated;
};

// Reads a whole request (head and Content-Length body), then answers.
struct WholeRequestPeer {
  std::string received;
  LoopbackServer::Handler handler() {
    return [this](tcp::socket sock) -> asio::awaitable<void> {
      char b[4096];
      for (;;) {
        auto headEnd = received.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          auto at = received.find("Content-Length: ");
          // The text searched for is 16 characters long, so the substring starts at the digits,
          // and stoul stops at the line end. Without the header the length is 0 and the head alone
          // completes the request.
          auto length = at == std::string::npos ? 0 : std::stoul(received.substr(at + 16));
          if (received.size() >= headEnd + 4 + length) break;
        }
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        received.append(b, n);
      }
      const std::string answer = "HTTP/1.1 201 Made\r\nContent-Length: 2\r\n\r\nok";
      co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    };
  }
};

TEST(HttpClient, AStreamedBodyGoesOutPieceByPieceWithItsStatedLength) {
  asio::io_context io;
  WholeRequestPeer peer;
  LoopbackServer server(io, peer.handler());
  auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/up";
  HttpClient client(io.get_executor());
  auto source =
      std::make_shared<PieceSource>(std::vector<std::string>{"abc", std::string(70000, 'x'), "z"}, 70004);
  auto request = post(url);
  // A request may carry a body or a source but not both, so the text set by post() has to go
  // first.
  request.body.clear();
  request.bodySource = source;
  std::vector<int> statuses;
  request.onStatus = [&](int status) { statuses.push_back(status); };
  auto r = testing::runFor(io, client.send(std::move(request), 5s), 10s);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(statuses, std::vector<int>{201});
  // Totals after each piece: 3, then 3 + 70000, then one more byte.
  EXPECT_EQ(source->writtenCalls, (std::vector<std::uint64_t>{3, 70003, 70004}));
  auto headEnd = peer.received.find("\r\n\r\n");
  EXPECT_NE(peer.received.substr(0, headEnd).find("Content-Length: 70004"), std::string::npos);
  EXPECT_EQ(peer.received.substr(headEnd + 4), "abc" + std::string(70000, 'x') + "z");

  // A source that breaks its word fails the send instead of leaving the peer waiting.
  struct Case {
    std::vector<std::string> pieces;
    std::uint64_t stated;
    const char* error;
  } cases[] = {
      {{"abc"}, 10, "Request body shorter than its stated length"},
      {{"abc", "def"}, 4, "Request body longer than its stated length"},
  };
  // The first source runs dry after 3 of 10 stated bytes; the second would reach 6 where 4 were
  // stated. Either way the send fails with its own message.
  for (const auto& c : cases) {
    auto lying = post(url);
    lying.body.clear();
    lying.bodySource = std::make_shared<PieceSource>(c.pieces, c.stated);
    try {
      testing::runFor(io, client.send(std::move(lying), 5s), 10s);
      ADD_FAILURE() << "no error";
    } catch (const HttpException& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  auto both = post(url);
  both.bodySource = std::make_shared<PieceSource>(std::vector<std::string>{"a"}, 1);
  // post() has already set a body, so the added source gives the request two, and it is refused.
  EXPECT_THROW(testing::runFor(io, client.send(std::move(both), 5s), 10s), HttpException);
}

// Serves request after request on each connection, as `mode` says.
struct KeepAlivePeer {
  enum class Mode {
    keep,              // answers each and waits for the next
    sayClose,          // answers "Connection: close"
    closeAfterAnswer,  // closes after each answer, unannounced
    dropSecond,        // closes on a connection's second request, unanswered
    hangSecond,        // stops part-way through the second answer's body
  };
  Mode mode = Mode::keep;
  int closed = 0;                   // connections that ended
  std::vector<std::string> bodies;  // the bodies of the requests answered
  LoopbackServer::Handler handler() {
    return [this](tcp::socket sock) -> asio::awaitable<void> {
      // Counting in the destructor covers each way out of the coroutine, including the returns
      // after a failed read.
      struct Count {
        int& n;
        ~Count() { ++n; }
      } count{closed};
      // Lives across the requests of a connection, so bytes read beyond one request are kept for
      // the next.
      std::string data;
      char b[4096];
      const auto fill = [&]() -> asio::awaitable<bool> {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        data.append(b, n);
        co_return true;
      };
      for (int served = 0;; ++served) {
        std::size_t headEnd;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos)
          if (!co_await fill()) co_return;
        const auto at = data.find("Content-Length: ");
        // npos is larger than any head end, so a missing header gives 0, and the same words inside
        // a body are not taken for a header.
        const std::size_t length = at < headEnd ? std::stoul(data.substr(at + 16)) : 0;
        while (data.size() < headEnd + 4 + length)
          if (!co_await fill()) co_return;
        // The request has been read in full but is not recorded, so `bodies` lists answered
        // requests, and one that is sent again appears once.
        if (served > 0 && mode == Mode::dropSecond) co_return;
        bodies.push_back(data.substr(headEnd + 4, length));
        data.erase(0, headEnd + 4 + length);
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (mode == Mode::sayClose)
          answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        // Nine bytes are promised and two sent. The loop then waits for another request, so the
        // connection stays open and the client sees neither the rest nor an end.
        if (served > 0 && mode == Mode::hangSecond) answer = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nok";
        co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
        if (mode == Mode::sayClose || mode == Mode::closeAfterAnswer) co_return;
      }
    };
  }
};

// The requests are taken by value because the coroutine runs on after the spawning expression has
// ended. `client` and `failures` are references and must outlive it.
asio::awaitable<void> sendAll(HttpClient& client, std::vector<HttpRequest> requests, int& failures) {
  for (auto& r : requests) {
    try {
      co_await client.send(std::move(r), 2s);
    } catch (const std::exception&) {
      // Counting the failure instead of passing it on lets the remaining requests go out.
      ++failures;
    }
  }
}

TEST(HttpClient, KeepsAtMostTwoConnectionsPerHostAndClosesThemWithTheClient) {
  asio::io_context io;
  KeepAlivePeer peer;
  LoopbackServer server(io, peer.handler());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  // Without keeping, a connection per request, closed after it.
  {
    HttpClient once(io.get_executor());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(testing::runFor(io, once.send(post(url), 5s), 10s).body, "ok");
    EXPECT_EQ(server.accepted(), 2);
  }
  auto client = std::make_unique<HttpClient>(io.get_executor());
  client->keepConnections(2);
  // One after the other: one connection.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(testing::runFor(io, client->send(post(url), 5s), 10s).body, "ok");
  // Two connections came from `once`; the four requests here share one more.
  EXPECT_EQ(server.accepted(), 3);
  // Three at once need three; two of them are kept for the next three.
  int failures = 0;
  // The first round finds one kept connection and opens two, making 5. Two are kept at its end, so
  // the second round opens one more, making 6. Within a task the second request reuses a kept
  // connection.
  for (int round = 0; round < 2; ++round) {
    int done = 0;
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(io, sendAll(*client, {post(url), post(url)}, failures),
                     [&](std::exception_ptr) { ++done; });
    testing::driveUntil(
        io, [&] { return done == 3; }, 10s);
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server.accepted(), 6);
  // 2 without keeping, 4 one after the other, and 2 rounds of 3 tasks with 2 requests each: 2 + 4
  // + 12 = 18.
  EXPECT_EQ(peer.bodies.size(), 18u);
  // No connection outlives its client.
  client.reset();
  // The peer learns of the closing through its pending reads, so the loop has to run on before the
  // count is right.
  testing::driveUntil(
      io, [&] { return peer.closed == 6; }, 5s);
  EXPECT_EQ(peer.closed, 6);
}

// Rewinds as often as asked when `rewinds`.
class OnePieceSource final : public HttpBodySource {
 public:
  OnePieceSource(std::string piece, bool rewinds) : _piece(std::move(piece)), _rewinds(rewinds) {}
  std::uint64_t size() const override { return _piece.size(); }
  // exchange returns the old flag while setting it: the first call gives the piece, later ones an
  // empty view until a rewind.
  std::string_view next() override { return std::exchange(_given, true) ? "" : std::string_view(_piece); }
  // The flag is reset even when the answer is false, so the caller must go by the return value.
  bool rewind() override {
    _given = false;
    return _rewinds;
  }

 private:
  std::string _piece;
  bool _rewinds;
  bool _given = false;
};

// A keeping client and a peer in one mode, on one loop.
struct KeptSetup {
  // The comma expression sets the mode before the handler is made. This relies on the member
  // order: `io` and `peer` are declared before `server` and so already exist.
  explicit KeptSetup(KeepAlivePeer::Mode mode) : server(io, (peer.mode = mode, peer.handler())) {
    client.keepConnections(2);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/"; }
  HttpRequest streamed(std::string body, bool rewinds) const {
    auto r = post(url());
    r.body.clear();
    r.bodySource = std::make_shared<OnePieceSource>(std::move(body), rewinds);
    return r;
  }
  asio::io_context io;
  KeepAlivePeer peer;
  LoopbackServer server;
  HttpClient client{io.get_executor()};
};

TEST(HttpClient, AKeptConnectionTheServerClosedIsGivenUpWithoutFailingTheRequest) {
  using Mode = KeepAlivePeer::Mode;
  // In each of these modes a connection yields one answer, so three requests need three
  // connections. With dropSecond, "body1" first goes out on the kept connection, is dropped there,
  // and is sent again on a new one; "body2" fares the same.
  for (const Mode mode : {Mode::sayClose, Mode::closeAfterAnswer, Mode::dropSecond}) {
    SCOPED_TRACE(static_cast<int>(mode));
    KeptSetup k(mode);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(
          testing::runFor(k.io, k.client.send(k.streamed("body" + std::to_string(i), true), 5s), 10s).body,
          "ok");
    EXPECT_EQ(k.server.accepted(), 3);
    // Each body arrives whole and once, which for a repeated request needs the source to rewind.
    EXPECT_EQ(k.peer.bodies, (std::vector<std::string>{"body0", "body1", "body2"}));
  }

  // A body that cannot go again fails the request as a closed connection;
  // an answer that stops part-way on a kept connection ends at the limit.
  struct Failing {
    Mode mode;
    bool rewinds;
    const char* error;  // none: the time limit
  } failing[] = {{Mode::dropSecond, false, "Connection closed before the answer was complete"},
                 {Mode::hangSecond, true, nullptr}};
  for (const auto& f : failing) {
    KeptSetup k(f.mode);
    // Opens the connection that is then kept, so the streamed request becomes its second one,
    // where both modes misbehave.
    EXPECT_EQ(testing::runFor(k.io, k.client.send(post(k.url()), 5s), 10s).body, "ok");
    const auto started = std::chrono::steady_clock::now();
    try {
      testing::runFor(k.io, k.client.send(k.streamed("again", f.rewinds), 300ms), 10s);
      ADD_FAILURE() << "no error";
    } catch (const HttpTimeoutException&) {
      // Handlers are tried in order, so with the timeout first the two kinds of failure stay
      // apart.
      EXPECT_EQ(f.error, nullptr);
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    } catch (const HttpException& e) {
      ASSERT_NE(f.error, nullptr);
      EXPECT_STREQ(e.what(), f.error);
    }
    // No second connection is opened in either case: one body cannot be repeated, and the other
    // request had already begun to receive its answer.
    EXPECT_EQ(k.server.accepted(), 1);
  }
}

}  // namespace
}  // namespace qb
