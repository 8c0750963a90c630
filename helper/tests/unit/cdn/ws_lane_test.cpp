/*
 * Runs WsLane against a test edge on loopback addresses, over real sockets and TLS, and once
 * against a socket written here. Most tests open a lane, take the edge's side of the connection
 * from edge.upgraded, then drive both ends and check the bytes, the lane's reason and the
 * LaneError text. Edge behaviour is set in edge.answers before the lane is opened, since it shapes
 * the upgrade itself. The bodies are coroutines that runFor drives on one io_context with a time
 * limit.
 */
#include "helper/cdn/ws_lane.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "helper/tests/unit/cdn/test_edge.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using qb::testing::runFor;

const TestPki& lanePki() { return edgePki(); }

// The address that is dialled and the name that is checked are separate: edge is the loopback
// address, while host goes into the Host header and is matched against the certificate. Tests
// change one and keep the other to provoke a single failure.
LaneTarget targetFor(const TestEdge& edge, std::string address = "127.0.0.2") {
  LaneTarget t;
  t.serverId = "s1";
  t.host = "edge.test";
  t.edge = std::move(address);
  t.port = edge.port;
  t.path = "/lane";
  t.token = "secret-token";
  t.stage = "dns";
  return t;
}

// The lane's next `n` payload bytes (fewer when it ends first).
asio::awaitable<WsBytes> received(WsLane& lane, std::size_t n) {
  WsBytes got;
  auto data = lane.data();
  while (got.size() < n) {
    // An empty result is an orderly end of the stream. A lane that ended with an error throws
    // LaneError from here instead, which passes on to the caller.
    auto chunk = co_await data.next();
    if (!chunk) break;
    // Chunks are added whole, so the result can be longer than n; comparing it with the sent bytes
    // also catches surplus data.
    got.insert(got.end(), chunk->begin(), chunk->end());
  }
  co_return got;
}

class WsLaneTest : public ::testing::Test {
 protected:
  // Declared before edge, which is built on it, and therefore destroyed after it.
  boost::asio::io_context io;
  TestEdge edge{io, lanePki(), {"127.0.0.2"}};

  asio::awaitable<std::shared_ptr<WsLane>> open(LaneTarget t) {
    return WsLane::open(std::move(t), openLaneSocket, true);
  }
};

TEST_F(WsLaneTest, UpgradesAndCarriesBytesBothWays) {
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        auto lane = co_await open(targetFor(edge));
        auto conn = co_await edge.upgraded.pop();
        CO_ASSERT_TRUE(conn.has_value());
        const std::string& req = (*conn)->request;
        EXPECT_EQ(headerValue(req, "X-Auth-Token"), "secret-token");
        EXPECT_EQ(headerValue(req, "Host"), "edge.test:" + std::to_string(edge.port));
        EXPECT_EQ(req.substr(0, 20), "GET /lane HTTP/1.1\r\n");
        // The echo runs beside this body, so the edge is already reading and answering while the
        // write below is in progress.
        rt::spawn(io, echoNode(*conn));

        // 300000 bytes need 19 frames of at most 16 KiB, and the changing pattern shows pieces
        // that are lost or swapped.
        WsBytes sent(300000);
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 31);
        co_await lane->write(sent);
        EXPECT_EQ(co_await received(*lane, sent.size()), sent);
        co_await lane->close();
        EXPECT_EQ(lane->reason(), "closed locally");
        lane->add(sent);  // ignored after close
        EXPECT_EQ(lane->unflushed(), 0u);
      }(),
      20s);
}

TEST_F(WsLaneTest, PingPongAndTheNodesClose) {
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        auto lane = co_await open(targetFor(edge));
        auto conn = *co_await edge.upgraded.pop();
        WsBytes ping{'h', 'i'};
        co_await conn->sendRaw(nodeFrame(wsop::kPong, ping));
        // The pong sent just before this ping must draw no answer. The first frame the edge then
        // reads has to be the reply to the ping, with the same payload.
        co_await conn->sendRaw(nodeFrame(wsop::kPing, ping));
        auto pong = co_await conn->nextFrame();
        CO_ASSERT_TRUE(pong.has_value());
        EXPECT_EQ(pong->opcode, wsop::kPong);
        EXPECT_TRUE(pong->masked);
        EXPECT_EQ(pong->payload, ping);

        WsBytes code{0x03, 0xE9};  // 1001
        co_await conn->sendRaw(nodeFrame(wsop::kClose, code));
        auto close = co_await conn->nextFrame();
        CO_ASSERT_TRUE(close.has_value());
        EXPECT_EQ(close->opcode, wsop::kClose);
        // The lane answers with its own code 1000 (0x03E8) and does not echo the 1001 it was sent.
        EXPECT_EQ(close->payload, (WsBytes{0x03, 0xE8}));
        co_await lane->done();
        EXPECT_EQ(lane->reason(), "node sent a Close frame (code 1001)");
        // A Close frame from the node is an orderly end, so the reader gets an empty result and no
        // exception.
        auto end = co_await lane->data().next();
        EXPECT_FALSE(end.has_value());
      }(),
      20s);
}

TEST_F(WsLaneTest, FramesInTheAnswersChunkComeFirstAndACloseWithoutCode) {
  WsBytes early{'e', 'a', 'r', 'l', 'y'};
  auto f1 = nodeFrame(wsop::kBinary, early);
  auto f2 = nodeFrame(wsop::kClose, {});
  // Both frames are sent directly behind the response head. Bytes read past the head belong to the
  // frame parser, and dropping them would lose "early" and leave the lane waiting for a close that
  // had already come.
  edge.answers["127.0.0.2"].extraAfterHead =
      std::string(f1.begin(), f1.end()) + std::string(f2.begin(), f2.end());
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        auto lane = co_await open(targetFor(edge));
        auto chunk = co_await lane->data().next();
        CO_ASSERT_TRUE(chunk.has_value());
        EXPECT_EQ(*chunk, early);
        co_await lane->done();
        // The Close frame has no payload, so the reason carries no code.
        EXPECT_EQ(lane->reason(), "node sent a Close frame");
      }(),
      20s);
}

TEST_F(WsLaneTest, ProtocolErrorsAndTextFramesEndTheLane) {
  struct Case {
    WsBytes frame;
    int closeCode;
    std::string reason;
    std::string error;
  };
  // The two rows fail at different levels. A text frame is valid for the parser and is refused by
  // the lane with 1003, unsupported data; opcode 3 is refused by the parser and becomes 1002,
  // protocol error. Each has one wording for reason() and another for the error the reader sees.
  std::vector<Case> cases{
      {nodeFrame(wsop::kText, WsBytes{'x'}), 1003, "text frame from the node",
       "WSS CDN: text frame from the node"},
      {WsBytes{0x83, 0}, 1002, "protocol error from the node (reserved opcode 3)",
       "WSS CDN: protocol error (reserved opcode 3)"},
  };
  for (const auto& c : cases) {
    runFor(
        io,
        [&]() -> asio::awaitable<void> {
          auto lane = co_await open(targetFor(edge));
          auto conn = *co_await edge.upgraded.pop();
          co_await conn->sendRaw(c.frame);
          auto close = co_await conn->nextFrame();
          CO_ASSERT_TRUE(close.has_value());
          EXPECT_EQ(close->opcode, wsop::kClose);
          // The close code is the first two payload bytes, high byte first: 03 EB is 1003.
          EXPECT_EQ((close->payload[0] << 8) | close->payload[1], c.closeCode);
          co_await lane->done();
          EXPECT_EQ(lane->reason(), c.reason);
          std::string error;
          // The failure reaches the reader as an exception from next(). If nothing is thrown,
          // error stays empty and the comparison below fails.
          try {
            co_await lane->data().next();
          } catch (const LaneError& e) {
            error = e.message();
          }
          EXPECT_EQ(error, c.error);
        }(),
        20s);
  }
}

TEST_F(WsLaneTest, RefusedUpgrades) {
  struct Case {
    EdgeAnswer answer;
    std::string message;
    std::optional<int> status;
  };
  // A status other than 101 is kept in the error for the caller. The last row did get its 101 and
  // failed on the accept value, so it has no status to report.
  std::vector<Case> cases{
      {{403, false, false, "", false}, "WSS CDN: endpoint unavailable (HTTP 403)", 403},
      {{404, false, false, "", false}, "WSS CDN: endpoint unavailable (HTTP 404)", 404},
      {{503, false, false, "", false}, "WSS CDN: endpoint unavailable (HTTP 503)", 503},
      {{101, true, false, "", false}, "WSS CDN: bad Sec-WebSocket-Accept", std::nullopt},
  };
  for (const auto& c : cases) {
    edge.answers["127.0.0.2"] = c.answer;
    runFor(
        io,
        [&]() -> asio::awaitable<void> {
          // Stays empty if the open succeeds, so an accepted upgrade fails the ASSERT below.
          std::optional<LaneError> error;
          try {
            co_await open(targetFor(edge));
          } catch (const LaneError& e) {
            error = e;
          }
          CO_ASSERT_TRUE(error.has_value());
          EXPECT_EQ(error->message(), c.message);
          EXPECT_EQ(error->status(), c.status);
        }(),
        20s);
  }
}

TEST_F(WsLaneTest, CertificatesThatDoNotVerifyAreRefused) {
  // Signed by a root nobody trusts, and a trusted chain for another name.
  TestPki stranger = TestPki::make("DNS:edge.test", "Stranger Root");
  TestEdge other(io, stranger, {"127.0.0.3"});
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        // The first target reaches an edge whose certificate has the right name but an unknown
        // root. The second reaches the ordinary edge and expects a name its certificate does not
        // hold. Each breaks one half of the verification.
        for (auto t : {targetFor(other, "127.0.0.3"), [&] {
                         auto t = targetFor(edge);
                         t.host = "other.test";
                         return t;
                       }()}) {
          std::string message;
          try {
            co_await open(t);
          } catch (const LaneError& e) {
            message = e.message();
          }
          // rfind with position 0 tests for a prefix; the text in brackets comes from the TLS
          // library, so only its key phrase is checked.
          EXPECT_EQ(message.rfind("WSS CDN: outer TLS failed (", 0), 0u) << message;
          EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
        }
      }(),
      20s);
}

TEST_F(WsLaneTest, ConnectFailuresAndBadEndpoints) {
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        auto t = targetFor(edge, "127.0.0.9");  // nobody listens there
        std::string message;
        try {
          co_await open(t);
        } catch (const LaneError& e) {
          message = e.message();
        }
        EXPECT_EQ(message, "WSS CDN: cannot connect (Connection refused)");
        t = targetFor(edge);
        t.path = "/a b";
        try {
          // message still holds the connect error here, so an open that wrongly succeeded would
          // fail the comparison below. The expected text wraps the "invalid path" of the request
          // builder in a LaneError.
          co_await open(t);
        } catch (const LaneError& e) {
          message = e.message();
        }
        EXPECT_EQ(message, "WSS CDN: invalid endpoint (invalid path)");
      }(),
      20s);
}

TEST_F(WsLaneTest, SilentNodeTimesOutOnTheManualClock) {
  // Has to be in place before the lane opens, so that the timeout for the upgrade is set on this
  // clock and need not be waited out in real time.
  rt::ManualClock::Scope manual;
  edge.answers["127.0.0.2"].silent = true;
  qb::testing::RunOptions opts;
  // The edge is reached over real sockets, whose bytes take real time even though the lane's
  // timeout runs on the manual clock.
  opts.realIdleGrace = 100ms;
  std::string message;
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await open(targetFor(edge));
        } catch (const LaneError& e) {
          message = e.message();
        }
      }(),
      30s, opts);
  EXPECT_EQ(message, "WSS CDN: no answer to the upgrade");
}

TEST_F(WsLaneTest, AWriterWaitsForTheBacklogAndIsReleasedWhenTheConnectionFails) {
  // The edge does not read: the kernel buffers fill and the backlog stays.
  edge.answers["127.0.0.2"].noRead = true;
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        auto lane = co_await open(targetFor(edge));
        auto conn = *co_await edge.upgraded.pop();
        WsBytes mib(1 << 20, 7);
        bool released = false;
        // The writer holds its own reference to the lane, but mib and released are locals of this
        // body. The body must therefore not return before the writer has ended, which the check of
        // released at the end confirms.
        rt::spawn(io, [&, lane]() -> asio::awaitable<void> {
          // The loop offers up to 16 MiB, and finished() stops it once the connection fails, so it
          // does not go on writing to a dead lane.
          for (int i = 0; i < 16 && !lane->finished(); ++i) co_await lane->write(mib);
          released = true;
        });
        co_await rt::sleepFor(300ms);
        EXPECT_FALSE(released);
        // write() waits while more than the backlog limit is unsent, which is why the writer is
        // still held here.
        EXPECT_GT(lane->unflushed(), WsLane::kBacklog);
        conn->destroy();
        co_await lane->done();
        // done() and the blocked writer are both released by the same failure; the pause gives the
        // writer its turn to resume and set the flag.
        co_await rt::sleepFor(50ms);
        EXPECT_TRUE(released);
        // Either the reading or the writing side may notice the broken connection first, so any
        // reason that starts with "socket" is accepted.
        EXPECT_TRUE(lane->reason() == "socket write failed" || lane->reason()->rfind("socket", 0) == 0)
            << *lane->reason();
      }(),
      20s);
}

// Writes of every size class leave as masked binary frames of at most
// 16 KiB that put the bytes back together at the edge; an empty write sends
// nothing.
TEST_F(WsLaneTest, EverySizeReachesTheEdgeByteForByte) {
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        auto lane = co_await open(targetFor(edge));
        auto conn = *co_await edge.upgraded.pop();
        const WsBytes marker{0xEE};
        for (std::size_t n :
             {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535}, std::size_t{65536},
              kWsMaxSendPayload, kWsMaxSendPayload + 1, 3 * WsLane::kBacklog + 5}) {
          WsBytes sent(n);
          // Adding n shifts the pattern between most sizes, so bytes left over from an earlier
          // round would stand out.
          for (std::size_t i = 0; i < n; ++i) sent[i] = static_cast<std::uint8_t>(i * 131 + n);
          co_await lane->write(sent);
          // The marker shows where the data ends. With n = 0 it must be the very first frame,
          // which proves that the empty write sent nothing.
          co_await lane->write(marker);
          WsBytes got;
          while (true) {
            auto f = co_await conn->nextFrame();
            CO_ASSERT_TRUE(f.has_value());
            EXPECT_EQ(f->opcode, wsop::kBinary);
            EXPECT_TRUE(f->masked);
            EXPECT_LE(f->payload.size(), kWsMaxSendPayload);
            // Checked before the payload is added: once all n bytes are in, the next frame must be
            // the marker alone, so two writes may not share a frame.
            if (got.size() == n) {
              EXPECT_EQ(f->payload, marker) << n;
              break;
            }
            got.insert(got.end(), f->payload.begin(), f->payload.end());
          }
          EXPECT_EQ(got, sent) << n;
        }
        co_await lane->close();
      }(),
      30s);
}

// A node that asks for new keys in the middle of the stream: the lane
// answers while it reads, and both ways go on.
TEST_F(WsLaneTest, ANodesKeyUpdateIsAnsweredAndBothWaysGoOn) {
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        auto lane = co_await open(targetFor(edge));
        auto conn = *co_await edge.upgraded.pop();
        WsBytes big(200000);
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
        for (int round = 0; round < 3; ++round) {
          // OpenSSL only schedules the update here; it goes out with the next write, the sendRaw
          // below. SSL_KEY_UPDATE_REQUESTED also asks the lane to change its own sending keys, so
          // its answer has to be written while it is reading.
          CO_ASSERT_EQ(SSL_key_update(conn->stream().native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
          co_await conn->sendRaw(nodeFrame(wsop::kBinary, big));
          EXPECT_EQ(co_await received(*lane, big.size()), big);
          // Sent after the lane has read the request, so this direction is tested across the key
          // change too. Three rounds show that it works repeatedly on one connection.
          co_await lane->write(big);
          WsBytes back;
          while (back.size() < big.size()) {
            auto f = co_await conn->nextFrame();
            CO_ASSERT_TRUE(f.has_value());
            back.insert(back.end(), f->payload.begin(), f->payload.end());
          }
          EXPECT_EQ(back, big);
        }
        EXPECT_FALSE(lane->finished());
        co_await lane->close();
      }(),
      30s);
}

// A node that answers the upgrade, then pings without end and never reads:
// every write after the upgrade hangs until the connection is destroyed.
class PingFloodSocket : public LaneSocket {
 public:
  // Shared by the test and the socket, so the counters can still be read after the lane has let go
  // of its socket.
  struct Feed {
    std::size_t pings = 0;
    std::size_t limit = 0;  // pings sent at most; reads then hang
    bool destroyed = false;
    // Wakes reads and writes that hang; each of them checks destroyed again after waking.
    rt::Notifier changed;
  };
  explicit PingFloodSocket(std::shared_ptr<Feed> feed) : _feed(std::move(feed)) {}

  asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> into) override {
    // The local copy keeps the Feed alive through the waits below, even if the socket object goes
    // away meanwhile.
    auto feed = _feed;
    // A later loop step, as a socket's read would be.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // The answer may be taken in several pieces, depending on the reader's buffer. Pings start
    // only when all of it has been read.
    if (!_answer.empty()) {
      const std::size_t n = std::min(into.size(), _answer.size());
      std::copy_n(_answer.begin(), n, into.begin());
      _answer.erase(0, n);
      co_return n;
    }
    while (!feed->destroyed && feed->pings >= feed->limit) co_await feed->changed.wait();
    if (feed->destroyed) throw boost::system::system_error(asio::error::operation_aborted);
    static const WsBytes ping = nodeFrame(wsop::kPing, WsBytes(125, 'p'));
    std::size_t n = 0;
    // Only whole pings are copied. Each is 2 + 125 = 127 bytes, so a 65536-byte buffer takes 516
    // of them, and a buffer under 127 bytes would make the read return 0.
    while (n + ping.size() <= into.size() && feed->pings < feed->limit) {
      std::copy(ping.begin(), ping.end(), into.begin() + static_cast<std::ptrdiff_t>(n));
      n += ping.size();
      ++feed->pings;
    }
    co_return n;
  }

  asio::awaitable<void> writeAll(std::span<const std::uint8_t> bytes) override {
    auto feed = _feed;
    // The first write is taken as the complete upgrade request, because the accept value is worked
    // out from the key header inside it. The lane must send the request in one call.
    if (!_upgraded) {
      _upgraded = true;
      const std::string request(bytes.begin(), bytes.end());
      _answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          wsAcceptOf(headerValue(request, "Sec-WebSocket-Key")) + "\r\n\r\n";
      co_return;
    }
    while (!feed->destroyed) co_await feed->changed.wait();
    // Reached only after destroy(), so a hanging write ends with an error and never reports
    // success.
    throw boost::system::system_error(asio::error::broken_pipe);
  }

  void destroy() noexcept override {
    // Set before the notification, or a woken loop could find the flag still false and go back to
    // waiting.
    _feed->destroyed = true;
    _feed->changed.notifyAll();
  }

 private:
  std::shared_ptr<Feed> _feed;
  bool _upgraded = false;
  std::string _answer;
};

// Pongs for a node that never reads are bounded: the lane stops reading once
// its write backlog passes the limit, and ends when it stays full.
TEST(WsLaneFlood, PongsForANodeThatNeverReadsAreBounded) {
  boost::asio::io_context io;
  // The 10 ms and 60 s below are manual time, so the long wait does not hold up the test.
  rt::ManualClock::Scope manual;
  auto feed = std::make_shared<PingFloodSocket::Feed>();
  feed->limit = 100000;  // 13 MB of pongs if every ping were answered
  // Ignores the target and the flag and hands the lane the flooding socket, so no network or TLS
  // is involved. The closure owns a reference to feed and outlives the run below.
  LaneOpener opener = [feed](const LaneTarget&, bool) -> asio::awaitable<std::unique_ptr<LaneSocket>> {
    co_return std::make_unique<PingFloodSocket>(feed);
  };
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        LaneTarget t;
        t.host = "edge.test";
        t.edge = "127.0.0.2";
        t.port = 443;
        t.path = "/lane";
        auto lane = co_await WsLane::open(t, opener, false);
        // The loop idles (and the manual clock moves) only once nothing reads.
        co_await rt::sleepFor(10ms);
        EXPECT_LT(feed->pings, feed->limit) << "the lane read every ping";
        // Pings that were already read can still add pongs after the limit is passed, so the bound
        // is looser than kBacklog itself. Each pong takes 2 + 4 + 125 = 131 bytes with its mask
        // key.
        EXPECT_LE(lane->unflushed(), 2 * WsLane::kBacklog + 65536 * 3);
        // A full backlog alone does not end the lane; it must stay full for a while first, which
        // the wait below covers.
        EXPECT_FALSE(lane->finished());
        // The result is empty if 60 s pass before the lane ends. The lane is passed as a parameter
        // and not captured, so the coroutine's own frame keeps it alive while it waits.
        auto ended = co_await rt::tryWithTimeout(
            [](std::shared_ptr<WsLane> l) -> asio::awaitable<bool> {
              co_await l->done();
              co_return true;
            }(lane),
            60s);
        EXPECT_TRUE(ended.has_value()) << "the lane stayed full and open";
        EXPECT_EQ(lane->reason(), "node stopped reading (write backlog full)");
        // The lane must also destroy its socket when it gives up, as the hanging write would
        // otherwise never return.
        EXPECT_TRUE(feed->destroyed);
      }(),
      120s);
}

}  // namespace
}  // namespace qb::helper
