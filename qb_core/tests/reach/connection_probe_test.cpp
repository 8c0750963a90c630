/*
 * Checks that a probe opens eight connections at once, gives each one second, and reports the
 * times of those that came up, in rising order. Two tests run on a manual clock with scripted
 * answers, so elapsed times can be compared exactly; the last uses real loopback sockets and real
 * time to see the connections end on the listener's side.
 */
#include "qb_core/reach/connection_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qb_core/reach/endpoint_race.hpp"
#include "qb_core/testing/loopback_server.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/scripted_connect.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::ScriptedConnect;
using Answer = ScriptedConnect::Answer;

VpnServer probeTarget(std::string host, int port) {
  VpnServer s;
  s.id = "buc-1";
  s.host = std::move(host);
  s.port = port;
  return s;
}

// Each of the eight calls answers with the next script in the list.
ConnectFn eachCallScripted(ScriptedConnect& net, std::vector<std::pair<Answer, RaceDuration>> scripts) {
  for (std::size_t i = 0; i < scripts.size(); ++i)
    net.script("call" + std::to_string(i), scripts[i].first, scripts[i].second);
  auto next = std::make_shared<std::size_t>(0);
  ConnectFn inner = net.fn();
  return [next, inner](std::string, int port, std::optional<ProxyConfig> proxy, RaceDuration timeout) {
    return inner("call" + std::to_string((*next)++), port, std::move(proxy), timeout);
  };
}

TEST(ConnectionProbe, CountsWhatCameUpWithinTheSecond) {
  rt::ManualClock::Scope clock;
  asio::io_context io;
  ScriptedConnect net;
  // Four count: 10, 30, 40 and 999 ms. The 1200 ms connect would succeed, but too late, and like
  // the one that never answers it is cut off at one second, so the whole probe takes 1 s and not
  // 1.2 s.
  std::vector<std::pair<Answer, RaceDuration>> scripts{
      {Answer::connect, 40ms}, {Answer::connect, 10ms},   {Answer::refuse, 5ms},    {Answer::connect, 30ms},
      {Answer::never, 0ms},    {Answer::connect, 1200ms}, {Answer::connect, 999ms}, {Answer::noName, 1ms}};
  auto start = rt::LoopClock::now();
  auto r = testing::runFor(
      io, probeConnections(probeTarget("srv", 443), std::nullopt, eachCallScripted(net, scripts)), 1min);
  EXPECT_EQ(rt::LoopClock::now() - start, 1s) << "ends with the slowest attempt's time-out";
  EXPECT_EQ(r.attempted(), 8);
  using M = ConnectionProbeResult::Millis;
  EXPECT_EQ(r.established(), (std::vector<M>{M(10), M(30), M(40), M(999)}));
  EXPECT_EQ(net.calls().size(), 8u);
  for (const auto& c : net.calls()) {
    EXPECT_EQ(c.at, 0ms) << "all eight start at once";
    EXPECT_EQ(c.timeout, 1s);
  }
  EXPECT_EQ(net.inFlight(), 0) << "the 1.2 s connect was abandoned at its time-out";
}

TEST(ConnectionProbe, NothingReachableGivesNoTimes) {
  rt::ManualClock::Scope clock;
  asio::io_context io;
  ScriptedConnect net;
  // One script serves all eight calls here, since each asks for the same host. With no time to
  // report, median and cap are null while the attempts still count as 0/8.
  net.script("down", Answer::refuse, 2ms);
  ProxyConfig proxy("127.0.0.1", 3128);
  auto r = testing::runFor(io, probeConnections(probeTarget("down", 443), proxy, net.fn()), 1min);
  EXPECT_TRUE(r.established().empty());
  EXPECT_EQ(r.toString(), "ConnectionProbeResult(0/8, median null, cap null)");
  ASSERT_EQ(net.calls().size(), 8u);
  EXPECT_TRUE(net.calls()[0].proxy) << "the proxy reaches every connect";
}

// On real loopback sockets: eight connections come up, and the listener sees
// every one of them end once the probe is over.
TEST(ConnectionProbe, LoopbackConnectionsAreHeldTogetherThenAborted) {
  asio::io_context io;
  // Declared before the server, whose handler holds references to both.
  int open = 0, ended = 0;
  testing::LoopbackServer server(io, [&](tcp::socket sock) -> asio::awaitable<void> {
    ++open;
    char b[16];
    // Keeps the accepted socket open until the read ends. as_tuple hands an error back as a value;
    // a reset connection would otherwise throw and skip the two counters below.
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    (void)n;
    (void)ec;
    --open;
    ++ended;
  });
  auto r = testing::runFor(io, probeConnections(probeTarget("127.0.0.1", server.port()), std::nullopt), 10s);
  EXPECT_EQ(r.established().size(), 8u);
  // The listener's handlers run on the same io_context, so it has to be driven further after the
  // probe has returned before they can notice that their connections ended.
  EXPECT_TRUE(testing::driveUntil(
      io, [&] { return ended == 8; }, 5s));
  EXPECT_EQ(open, 0);
  EXPECT_EQ(server.accepted(), 8);
}

}  // namespace
}  // namespace qb
