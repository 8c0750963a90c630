/*
 * Checks how CdnDialer orders, staggers, times out and reuses its connection attempts, and how
 * planLaneStages lays out the targets. The fixture gives the dialer an opener that looks up a
 * scripted Behaviour by target key, records the dial and returns a FakeSocket, which answers the
 * upgrade request without any network. A test fills `net`, runs a coroutine against the manual
 * clock, then compares `dials`, `destroyed`, the log and the dialer's own state with exact values.
 * The planLaneStages test works on plain data and needs no fixture.
 */
#include "helper/cdn/cdn_dialer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>

#include "helper/testing/log_capture.hpp"
#include "qb_core/runtime/notifier.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qb::testing::runFor;
using rt::LoopClock;

// A connection that answers the upgrade with a chosen status and then stays
// quiet until it is closed.
class FakeSocket final : public LaneSocket {
 public:
  explicit FakeSocket(int status, bool* destroyedFlag) : _status(status), _destroyedFlag(destroyedFlag) {}
  // Waits in a loop because a wake may mean either a queued answer or destruction. What does not
  // fit into `into` stays in `_pending`, so a small buffer gets the head in pieces.
  asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> into) override {
    while (_pending.empty() && !_destroyed) co_await _changed.wait();
    if (_destroyed) throw boost::system::system_error(asio::error::operation_aborted);
    std::size_t n = std::min(into.size(), _pending.size());
    std::copy_n(_pending.begin(), n, into.begin());
    _pending.erase(0, n);
    co_return n;
  }
  // Only the first write that starts with "GET " is answered; later writes succeed and are
  // discarded. The key is looked for in this one buffer, so the request has to arrive in a single
  // write.
  asio::awaitable<void> writeAll(std::span<const std::uint8_t> bytes) override {
    if (_destroyed) throw boost::system::system_error(asio::error::broken_pipe);
    std::string text(bytes.begin(), bytes.end());
    if (!_answered && text.starts_with("GET ")) {
      _answered = true;
      // 19 is the length of "Sec-WebSocket-Key: ", so `at` is the first character of the key,
      // which runs to the end of its line.
      auto at = text.find("Sec-WebSocket-Key: ") + 19;
      auto key = text.substr(at, text.find("\r\n", at) - at);
      if (_status == 101)
        _pending =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            wsAcceptOf(key) + "\r\n\r\n";
      else
        _pending = "HTTP/1.1 " + std::to_string(_status) + " No\r\n\r\n";
      _changed.notifyAll();
    }
    co_return;
  }
  void destroy() noexcept override {
    _destroyed = true;
    // The flag lives in the test's map, so it can be read after the socket is gone. It records a
    // destroy() call, not the destructor.
    if (_destroyedFlag) *_destroyedFlag = true;
    _changed.notifyAll();
  }

 private:
  int _status;
  bool* _destroyedFlag;
  bool _answered = false;
  bool _destroyed = false;
  std::string _pending;
  rt::Notifier _changed;
};

// What the fake network does for one target key.
struct Behaviour {
  LoopClock::duration delay = 0ms;
  int status = 101;   // 0: the TCP connect fails
  bool hang = false;  // never connects
};

class DialerTest : public ::testing::Test {
 protected:
  rt::ManualClock::Scope manual;
  std::map<std::string, Behaviour> net;                            // by target key
  std::vector<std::pair<std::string, LoopClock::duration>> dials;  // key, time since start
  std::map<std::string, bool> destroyed;
  testing::LogCapture log;
  LoopClock::time_point start = LoopClock::now();
  // Last, so that it goes first: pending coroutines still point at the above.
  asio::io_context io;

  // Each dial is recorded before the first wait, so `dials` holds start times, not opening times.
  // The number in the tag counts from 1 and keeps repeated dials of one key apart.
  LaneOpener opener() {
    return [this](const LaneTarget& target, bool) -> asio::awaitable<std::unique_ptr<LaneSocket>> {
      const std::string key = target.key();
      dials.emplace_back(key, LoopClock::now() - start);
      const std::string tag = key + "#" + std::to_string(dials.size());
      // Copied before any wait, so a later change to `net` affects new dials only. A key without
      // an entry connects at once and answers 101.
      Behaviour b = net.count(key) ? net[key] : Behaviour{};
      if (b.hang) {
        rt::Notifier never;
        co_await never.wait();
      }
      if (b.delay > 0ms) co_await rt::sleepFor(b.delay);
      if (b.status == 0) throw LaneError("WSS CDN: cannot connect (Connection refused)");
      // The pointer stays valid while other dials add entries, because std::map does not move its
      // nodes.
      co_return std::make_unique<FakeSocket>(b.status, &destroyed[tag]);
    };
  }

  CdnEndpoint endpoint(std::vector<std::string> hosts = {"a.cdn"}, std::vector<int> ports = {443}) {
    CdnEndpoint e;
    e.serverId = "s1";
    e.tlsName = "vpn.test";
    e.hosts = std::move(hosts);
    e.ports = std::move(ports);
    e.path = "/lane";
    return e;
  }

  std::shared_ptr<CdnDialer> dialer(CdnEndpoint ep, ResolvedHosts resolved,
                                    std::vector<std::string> edges = {},
                                    std::optional<CdnRoute> route = std::nullopt) {
    CdnDialer::Settings s;
    s.endpoint = std::move(ep);
    s.resolved = std::move(resolved);
    s.edgeIps = std::move(edges);
    s.route = std::move(route);
    s.opener = opener();
    s.tls = true;
    s.log = log.log();
    return CdnDialer::create(std::move(s));
  }

  template <class F>
  void run(F f, LoopClock::duration deadline = 120s) {
    // Reset here so that dial times count from the start of the coroutine, not from the fixture's
    // construction.
    start = LoopClock::now();
    runFor(io, f(), deadline);
  }
};

std::vector<std::string> keys(const std::vector<LaneTarget>& stage) {
  std::vector<std::string> out;
  for (const auto& t : stage) out.push_back(t.key());
  return out;
}

TEST(PlanLaneStages, OrderLimitsAndDeduplication) {
  CdnEndpoint ep;
  ep.serverId = "s1";
  ep.hosts = {"h1", "h2"};
  ep.ports = {443, 8443};
  ep.path = "/p";
  ep.token = "t";
  ResolvedHosts resolved{{"h1", {"1.0.0.1", "1.0.0.2", "1.0.0.3"}},
                         {"h2", {"2.0.0.1", "2.0.0.2", "2.0.0.3"}}};

  // Targets run by host, then address, then port, with two addresses taken per host: 2 x 2 x 2
  // gives 8, and the third address of each host is left out.
  auto stages = planLaneStages({}, ep, resolved, std::nullopt);
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(keys(stages[0]), (std::vector<std::string>{"h1|1.0.0.1|443", "h1|1.0.0.1|8443", "h1|1.0.0.2|443",
                                                       "h1|1.0.0.2|8443", "h2|2.0.0.1|443", "h2|2.0.0.1|8443",
                                                       "h2|2.0.0.2|443", "h2|2.0.0.2|8443"}));
  EXPECT_EQ(stages[0][0].stage, "dns");
  EXPECT_EQ(stages[0][0].token, "t");
  EXPECT_EQ(stages[0][0].path, "/p");

  // Edges pair with the hosts in turn, on the first port; one already in the
  // "dns" stage is not dialled again; the route target only once.
  CdnRoute route{"s1", "h1", std::string("1.0.0.1"), 443};
  stages = planLaneStages({"9.0.0.1", "9.0.0.2", "9.0.0.3", "2.0.0.1"}, ep, resolved, route);
  ASSERT_EQ(stages.size(), 3u);
  EXPECT_EQ(keys(stages[0]), std::vector<std::string>{"h1|1.0.0.1|443"});
  EXPECT_EQ(stages[0][0].stage, "route");
  EXPECT_EQ(stages[1].size(), 7u);
  EXPECT_EQ(keys(stages[2]),
            (std::vector<std::string>{"h1|9.0.0.1|443", "h2|9.0.0.2|443", "h1|9.0.0.3|443"}));

  // A route without an edge whose host did not resolve plans no route stage;
  // a route of another server neither.
  ResolvedHosts none{{"h1", {}}, {"h2", {}}};
  stages = planLaneStages({"9.0.0.1"}, ep, none, CdnRoute{"s1", "h1", std::nullopt, 443});
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(stages[0][0].stage, "edge");
  stages = planLaneStages({}, ep, resolved, CdnRoute{"s2", "h1", std::string("7.7.7.7"), 443});
  EXPECT_EQ(stages.size(), 1u);
  // Without an edge, the route takes its host's first address.
  stages = planLaneStages({}, ep, resolved, CdnRoute{"s1", "h2", std::nullopt, 8443});
  EXPECT_EQ(keys(stages[0]), std::vector<std::string>{"h2|2.0.0.1|8443"});
}

TEST_F(DialerTest, AttemptsAreStaggeredAndTheFirstToOpenWins) {
  auto d = dialer(endpoint({"a.cdn", "b.cdn"}),
                  {{"a.cdn", {"10.0.0.1", "10.0.0.2"}}, {"b.cdn", {"10.0.0.3", "10.0.0.4"}}});
  // This target opens at 5 s, after the winner but within the extra sleep, which ends at 11.25 s.
  // The two 100 s entries stay unfinished for the whole run and only show when they were started.
  net["a.cdn|10.0.0.1|443"] = {5s, 101, false};
  net["a.cdn|10.0.0.2|443"] = {1s, 101, false};  // opens at 1.25 s
  net["b.cdn|10.0.0.3|443"] = {100s, 0, false};
  net["b.cdn|10.0.0.4|443"] = {100s, 0, false};
  run([&]() -> asio::awaitable<void> {
    auto lane = co_await d->open();
    EXPECT_EQ(lane->target().edge, "10.0.0.2");
    EXPECT_EQ(lane->target().stage, "dns");
    co_await rt::sleepFor(10s);  // the slower first target opens late and is closed
  });
  ASSERT_EQ(dials.size(), 4u);
  EXPECT_EQ(dials[0].second, 0ms);
  EXPECT_EQ(dials[1].second, 250ms);
  EXPECT_EQ(dials[2].second, 500ms);
  EXPECT_EQ(dials[3].second, 750ms);
  EXPECT_TRUE(destroyed["a.cdn|10.0.0.1|443#1"]);
  EXPECT_FALSE(destroyed["a.cdn|10.0.0.2|443#2"]);
  const auto logs = log.texts(LogLevel::info);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "WSS CDN a.cdn via 10.0.0.2:443 (dns): up"), 1);
}

TEST_F(DialerTest, AStageThatFailsFastStillStartsEveryTarget) {
  auto d = dialer(endpoint({"a.cdn"}, {443, 8443}), {{"a.cdn", {"10.0.0.1"}}});
  net["a.cdn|10.0.0.1|443"] = {0ms, 0, false};
  net["a.cdn|10.0.0.1|8443"] = {0ms, 0, false};
  LoopClock::duration failedAt{};
  run([&]() -> asio::awaitable<void> {
    try {
      co_await d->open();
    } catch (const LaneError& e) {
      EXPECT_EQ(e.message(), "WSS CDN: cannot connect (Connection refused)");
    }
    failedAt = LoopClock::now() - start;
  });
  EXPECT_EQ(dials.size(), 2u);
  // Both failures are immediate, yet the second dial waits for its 250 ms slot, so the stage ends
  // at 250 ms and not at 0.
  EXPECT_EQ(failedAt, 250ms);
  EXPECT_EQ(d->lastError()->message(), "WSS CDN: cannot connect (Connection refused)");
  EXPECT_FALSE(d->fatalError());
}

TEST_F(DialerTest, AStatusBeatsAnEarlierConnectFailure) {
  auto d = dialer(endpoint({"a.cdn"}), {{"a.cdn", {"10.0.0.1", "10.0.0.2"}}});
  net["a.cdn|10.0.0.1|443"] = {0ms, 0, false};
  // The 503 from the second dial is reported in place of the connect failure, but it leaves
  // fatalError() empty, unlike the 404 in the next test.
  net["a.cdn|10.0.0.2|443"] = {0ms, 503, false};
  run([&]() -> asio::awaitable<void> {
    std::optional<LaneError> error;
    try {
      co_await d->open();
    } catch (const LaneError& e) {
      error = e;
    }
    CO_ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), "WSS CDN: endpoint unavailable (HTTP 503)");
    EXPECT_EQ(error->status(), 503);
  });
  EXPECT_FALSE(d->fatalError());
}

TEST_F(DialerTest, ARefusalEndsTheDialAndEveryLaterDial) {
  auto d = dialer(endpoint({"a.cdn"}), {{"a.cdn", {"10.0.0.1"}}}, {"10.9.9.9"});
  net["a.cdn|10.0.0.1|443"] = {0ms, 404, false};
  run([&]() -> asio::awaitable<void> {
    // The first pass meets the 404; the second must get the same status from the error the dialer
    // kept, without adding to `dials`.
    for (int i = 0; i < 2; ++i) {
      std::optional<LaneError> error;
      try {
        co_await d->open();
      } catch (const LaneError& e) {
        error = e;
      }
      CO_ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->status(), 404);
    }
  });
  EXPECT_EQ(dials.size(), 1u) << "the edge stage is never tried, the second dial fails at once";
  ASSERT_TRUE(d->fatalError());
  EXPECT_EQ(d->fatalError()->message(), "WSS CDN: endpoint unavailable (HTTP 404)");
}

TEST_F(DialerTest, TheBudgetStopsBeforeTheNextStage) {
  CdnEndpoint ep = endpoint({"a.cdn"});
  CdnDialer::Settings s;
  auto d0 = dialer(ep, {{"a.cdn", {"10.0.0.1"}}}, {"10.9.9.9"},
                   CdnRoute{"s1", "a.cdn", std::string("10.5.5.5"), 443});
  // d0 is never opened. It only supplies filled-in settings, from which the dialer under test is
  // created with a 20 s attempt limit.
  s = d0->settings();
  s.attemptTimeout = 20s;
  auto d = CdnDialer::create(s);
  net["a.cdn|10.5.5.5|443"] = {0ms, 0, true};
  net["a.cdn|10.0.0.1|443"] = {0ms, 0, true};
  LoopClock::duration endedAt{};
  run([&]() -> asio::awaitable<void> {
    std::string message;
    try {
      co_await d->open();
    } catch (const LaneError& e) {
      message = e.message();
    }
    // The route attempt hangs from 0 to 20 s and times out. The dns dial starts then but is cut
    // off at 30 s, after 10 s of its own 20, so the limit on the whole open() ends it.
    endedAt = LoopClock::now() - start;
    EXPECT_EQ(message, "WSS CDN: no route (time ran out)");
  });
  EXPECT_EQ(dials.size(), 2u) << "route and dns; the edge stage has no time left";
  EXPECT_EQ(endedAt, 30s);
}

TEST_F(DialerTest, OneLeaderRacesTheOthersWaitThenReuseTheWinner) {
  auto d = dialer(endpoint({"a.cdn"}), {{"a.cdn", {"10.0.0.1", "10.0.0.2"}}});
  // The leader dials at 0 and 250 ms and wins at 2 s; the waiter's single dial starts at that
  // moment and opens at 4 s.
  net["a.cdn|10.0.0.1|443"] = {2s, 101, false};
  net["a.cdn|10.0.0.2|443"] = {2s, 0, false};
  std::vector<std::shared_ptr<WsLane>> lanes;
  run([&]() -> asio::awaitable<void> {
    int done = 0;
    for (int i = 0; i < 2; ++i) {
      rt::spawn(io, [&]() -> asio::awaitable<void> {
        lanes.push_back(co_await d->open());
        ++done;
      });
    }
    while (done < 2) co_await rt::sleepFor(100ms);
  });
  ASSERT_EQ(lanes.size(), 2u);
  EXPECT_NE(lanes[0], lanes[1]);
  // The leader dialled both targets; the waiter then dialled only the winner.
  ASSERT_EQ(dials.size(), 3u);
  EXPECT_EQ(dials[2].first, "a.cdn|10.0.0.1|443");
  EXPECT_EQ(dials[2].second, 2s);
  EXPECT_EQ(d->winner()->key(), "a.cdn|10.0.0.1|443");
}

TEST_F(DialerTest, AFailedWinnerRetryRunsTheFullOrderWithoutIt) {
  auto d = dialer(endpoint({"a.cdn"}), {{"a.cdn", {"10.0.0.1", "10.0.0.2"}}});
  run([&]() -> asio::awaitable<void> {
    // With no entry in `net` the first target opens at once, before the second one's 250 ms slot,
    // so this open() costs one dial.
    auto first = co_await d->open();
    EXPECT_EQ(first->target().edge, "10.0.0.1");
    net["a.cdn|10.0.0.1|443"] = {0ms, 0, false};
    d->setSource("192.168.1.5");
    auto second = co_await d->open();
    EXPECT_EQ(second->target().edge, "10.0.0.2");
    EXPECT_EQ(second->target().source, "192.168.1.5");
  });
  ASSERT_EQ(dials.size(), 3u);
  EXPECT_EQ(dials[1].first, "a.cdn|10.0.0.1|443");
  EXPECT_EQ(dials[2].first, "a.cdn|10.0.0.2|443");
  EXPECT_TRUE(
      log.has(LogLevel::info,
              "WSS CDN a.cdn via 10.0.0.1:443 (dns): WSS CDN: cannot connect (Connection refused); the "
              "full order again"));
  EXPECT_EQ(d->winner()->edge, "10.0.0.2");
}

TEST_F(DialerTest, AnAttemptThatTakesTooLongTimesOut) {
  auto d = dialer(endpoint({"a.cdn"}), {{"a.cdn", {"10.0.0.1"}}});
  // The 9 s delay exceeds the default attempt limit, but the opener runs on and still makes a
  // socket at 9 s. The flag can turn true only after that, so the 5 s sleep has to carry the clock
  // past it.
  net["a.cdn|10.0.0.1|443"] = {9s, 101, false};
  run([&]() -> asio::awaitable<void> {
    std::string message;
    try {
      co_await d->open();
    } catch (const LaneError& e) {
      message = e.message();
    }
    EXPECT_EQ(message, "WSS CDN: attempt timed out");
    co_await rt::sleepFor(5s);  // the late lane is closed
  });
  EXPECT_TRUE(destroyed["a.cdn|10.0.0.1|443#1"]);
}

}  // namespace
}  // namespace qb::helper
