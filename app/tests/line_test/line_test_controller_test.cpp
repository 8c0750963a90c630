// The line test's run over scripted steps on the manual clock: when it may
// start, what its result says, a failure and a connect during the run that
// both keep the earlier result, and the labels of the point that measured.

#include "app/connection/line_test_controller.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

LineTestOutcome lineRunOutcome(std::optional<std::string> asked, std::optional<std::string> measured,
                               std::optional<double> down, std::string point = "buc-1-speed") {
  LineTestOutcome outcome;
  outcome.serverId = std::move(asked);
  outcome.measuredServerId = std::move(measured);
  outcome.result.downMbps = down;
  outcome.result.upMbps = down ? std::optional<double>(*down / 2) : std::nullopt;
  outcome.result.server = std::move(point);
  return outcome;
}

class LineRunTest : public ::testing::Test {
 protected:
  LineRunTest() {
    LineTestDeps d;
    d.view = [this]() -> const ConnectionViewState& { return view.value(); };
    d.listenView = [this](LineTestDeps::ViewListener l) { return view.listen(std::move(l)); };
    d.proxy = [this]() -> asio::awaitable<LineTestDeps::Proxy> { co_return proxy; };
    d.target = [this](LineTestDeps::Proxy p) -> asio::awaitable<LineTestTarget> {
      ++targets;
      proxiesSeen.push_back(p.has_value());
      if (targetFails) throw std::runtime_error("no settings");
      co_return target;
    };
    d.pathMtu = [this](LineTestTarget, bool viaProxy) -> asio::awaitable<std::optional<LineTestPathAnswer>> {
      probedViaProxy = viaProxy;
      co_await rt::sleepFor(probeTakes);
      co_return path;
    };
    d.speedTest = [this](LineSpeedTestArgs args) -> asio::awaitable<LineTestOutcome> {
      ++speedTests;
      tokens.push_back(args.cancel);
      askedServer = args.serverId;
      // The path probe runs beside the latency probes.
      if (args.alongside) co_await args.alongside();
      if (hold) co_await hold->wait();
      if (killSwitchDuring) {
        ConnectionViewState next = view.value();
        next.vpn.killSwitchHeld = *killSwitchDuring;
        view.set(next);
      }
      co_return outcome;
    };
    d.serverLabel = [](const std::string& id) -> std::optional<std::string> {
      if (id == "buc-1") return std::string("Bucharest 1");
      if (id == "buc-2") return std::string("Bucharest 2");
      return std::nullopt;
    };
    d.now = [] { return rt::Clock::wallNow(); };
    controller = std::make_unique<LineTestController>(io.get_executor(), std::move(d));
    target.serverId = "buc-1";
    target.label = "Bucharest 1";
    target.address = "192.0.2.10";
    outcome = lineRunOutcome("buc-1", "buc-1", 93.5);
  }

  void setVpn(VpnState state, bool testing = false) {
    ConnectionViewState next = view.value();
    next.vpn.state = state;
    next.testing = testing;
    view.set(next);
  }
  void runToEnd() { qb::testing::runFor(io, controller->run(), 1min); }
  // Starts a run and lets it reach its speed test.
  void start() {
    rt::spawn(io, [](LineTestController& c) -> asio::awaitable<void> { co_await c.run(); }(*controller));
    qb::testing::settle(io);
    qb::testing::advance(io, 1s);
  }

  rt::ManualClock::Scope manual;
  asio::io_context io;
  rt::Observable<ConnectionViewState> view{ConnectionViewState{}};
  std::optional<ProxyConfig> proxy;
  LineTestTarget target;
  bool targetFails = false;
  std::optional<LineTestPathAnswer> path = LineTestPathAnswer{1420};
  rt::LoopClock::duration probeTakes = 300ms;
  std::optional<rt::Completer<void>> hold;
  // The kill switch's held flag as the speed test ends; none: unchanged.
  std::optional<bool> killSwitchDuring;
  LineTestOutcome outcome;
  int targets = 0;
  int speedTests = 0;
  std::vector<bool> proxiesSeen;
  std::optional<bool> probedViaProxy;
  std::optional<std::string> askedServer;
  std::vector<std::shared_ptr<LineTestCancel>> tokens;
  std::unique_ptr<LineTestController> controller;
};

TEST_F(LineRunTest, ARunWritesTheTargetTheOutcomeAndThePathAndClosesItsToken) {
  target.manual = true;
  target.source = LineTestSource::manual;
  const auto before = rt::Clock::wallNow();
  runToEnd();
  const LineTestState& s = controller->state();
  EXPECT_FALSE(s.testing);
  ASSERT_TRUE(s.outcome);
  EXPECT_EQ(s.outcome->result.downMbps, 93.5);
  EXPECT_EQ(askedServer, "buc-1");
  EXPECT_TRUE(s.manual);
  EXPECT_EQ(s.source, LineTestSource::manual);
  EXPECT_EQ(s.targetLabel, "Bucharest 1");
  EXPECT_EQ(s.measuredLabel, "Bucharest 1");
  EXPECT_EQ(s.pathMtu, 1420);
  EXPECT_TRUE(s.pathMtuMeasured);
  EXPECT_FALSE(s.viaProxy);
  EXPECT_FALSE(s.killSwitchHeld);
  EXPECT_FALSE(s.fellBack());
  ASSERT_TRUE(s.at);
  EXPECT_GE(*s.at, before);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_TRUE(tokens[0]->cancelled());
  EXPECT_EQ(probedViaProxy, false);
}

// The run starts only while nothing else measures and the VPN is down.
TEST_F(LineRunTest, ARunStartsOnlyWhenDisconnectedOrInErrorAndNothingElseTests) {
  struct Case {
    VpnState state;
    bool sessionTesting;
    bool runs;
  };
  const Case cases[] = {
      {VpnState::disconnected, false, true},  {VpnState::error, false, true},
      {VpnState::connecting, false, false},   {VpnState::connected, false, false},
      {VpnState::reconnecting, false, false}, {VpnState::disconnecting, false, false},
      {VpnState::disconnected, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(name(k.state)) + (k.sessionTesting ? " testing" : ""));
    speedTests = 0;
    setVpn(k.state, k.sessionTesting);
    runToEnd();
    EXPECT_EQ(speedTests, k.runs ? 1 : 0);
    EXPECT_FALSE(controller->state().testing);
  }
}

TEST_F(LineRunTest, ASecondPressWhileTestingIsIgnored) {
  hold.emplace();
  start();
  EXPECT_TRUE(controller->state().testing);
  runToEnd();  // the second press returns at once
  EXPECT_EQ(targets, 1);
  EXPECT_TRUE(controller->state().testing);
  hold->complete();
  qb::testing::advance(io, 1s);
  EXPECT_FALSE(controller->state().testing);
  EXPECT_EQ(speedTests, 1);
  EXPECT_TRUE(controller->state().outcome);
}

// A connect during the run: the token closes the run's clients at once,
// `testing` goes false, the earlier result stays and the stale run writes
// nothing when its speed test ends.
TEST_F(LineRunTest, AConnectDuringTheRunCancelsItAndKeepsTheEarlierResult) {
  runToEnd();
  const LineTestState earlier = controller->state();
  ASSERT_TRUE(earlier.outcome);
  outcome = lineRunOutcome("buc-1", "buc-2", 11.0);
  hold.emplace();
  start();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_FALSE(tokens[1]->cancelled());
  setVpn(VpnState::connecting);
  EXPECT_TRUE(tokens[1]->cancelled());
  EXPECT_FALSE(controller->state().testing);
  EXPECT_EQ(controller->state(), earlier);
  hold->complete();
  qb::testing::advance(io, 5s);
  EXPECT_EQ(controller->state(), earlier);
  // A change among the other states does not touch the idle state.
  setVpn(VpnState::connected);
  EXPECT_EQ(controller->state(), earlier);
}

// A run abandoned by a connect still closing holds the next one back: the
// runs never overlap.
TEST_F(LineRunTest, TheNextRunWaitsForAnAbandonedOneToEnd) {
  hold.emplace();
  start();
  setVpn(VpnState::connecting);
  setVpn(VpnState::disconnected);
  auto first = *hold;
  hold.emplace();
  start();
  EXPECT_TRUE(controller->state().testing);
  EXPECT_EQ(targets, 1);
  EXPECT_EQ(speedTests, 1);
  first.complete();
  qb::testing::advance(io, 1s);
  EXPECT_EQ(targets, 2);
  hold->complete();
  qb::testing::advance(io, 1s);
  EXPECT_FALSE(controller->state().testing);
  EXPECT_TRUE(controller->state().outcome);
  EXPECT_EQ(speedTests, 2);
}

// A failed step reaches the caller and shows the earlier result again.
TEST_F(LineRunTest, AFailingTargetReachesTheCallerAndRestoresTheEarlierState) {
  runToEnd();
  const LineTestState earlier = controller->state();
  targetFails = true;
  EXPECT_THROW(runToEnd(), std::runtime_error);
  EXPECT_EQ(controller->state(), earlier);
  EXPECT_EQ(speedTests, 1);
  // The next run is not held by the failed one.
  targetFails = false;
  runToEnd();
  EXPECT_EQ(speedTests, 2);
}

TEST_F(LineRunTest, AProxyMakesTheRunViaProxyAndAnEmptyProbeLeavesThePathUnmeasured) {
  proxy = ProxyConfig("proxy.example", 3128);
  path.reset();
  runToEnd();
  const LineTestState& s = controller->state();
  EXPECT_EQ(proxiesSeen, std::vector<bool>{true});
  EXPECT_EQ(probedViaProxy, true);
  EXPECT_TRUE(s.viaProxy);
  EXPECT_FALSE(s.pathMtuMeasured);
  EXPECT_FALSE(s.pathMtu);
  // A probe whose echoes never came back still answered.
  path = LineTestPathAnswer{};
  runToEnd();
  EXPECT_TRUE(controller->state().pathMtuMeasured);
  EXPECT_FALSE(controller->state().pathMtu);
}

// Held when the test started or when it ended.
TEST_F(LineRunTest, TheKillSwitchHeldAtTheStartOrTheEndIsNoted) {
  struct Case {
    const char* what;
    bool atStart;
    bool atEnd;
    bool held;
  };
  const Case cases[] = {
      {"never", false, false, false},
      {"only at the start", true, false, true},
      {"only at the end", false, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ConnectionViewState next = view.value();
    next.vpn.killSwitchHeld = k.atStart;
    view.set(next);
    killSwitchDuring = k.atEnd;
    runToEnd();
    EXPECT_EQ(controller->state().killSwitchHeld, k.held);
  }
}

// Which point measured, as the line card names it.
TEST_F(LineRunTest, TheMeasuredLabelAndFellBackFollowThePointThatAnswered) {
  struct Case {
    const char* what;
    LineTestOutcome outcome;
    std::optional<std::string> measured;
    bool fellBack;
  };
  const Case cases[] = {
      {"own point", lineRunOutcome("buc-1", "buc-1", 90.0), "Bucharest 1", false},
      {"the next server", lineRunOutcome("buc-1", "buc-2", 80.0), "Bucharest 2", true},
      {"the CDN point", lineRunOutcome("buc-1", std::nullopt, 70.0, "cloudflare"), "CDN", true},
      {"nothing answered", lineRunOutcome("buc-1", std::nullopt, std::nullopt, "other"), std::nullopt, true},
      {"own point without a rate", lineRunOutcome("buc-1", "buc-1", std::nullopt), "Bucharest 1", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    outcome = k.outcome;
    runToEnd();
    EXPECT_EQ(controller->state().measuredLabel, k.measured);
    EXPECT_EQ(controller->state().fellBack(), k.fellBack);
  }
  // No target label: nothing to fall back from.
  target.label.reset();
  outcome = lineRunOutcome("buc-1", "buc-2", 80.0);
  runToEnd();
  EXPECT_FALSE(controller->state().fellBack());
}

TEST_F(LineRunTest, DisposingCancelsTheRunningToken) {
  hold.emplace();
  start();
  ASSERT_EQ(tokens.size(), 1u);
  controller->dispose();
  EXPECT_TRUE(tokens[0]->cancelled());
  hold->complete();
  qb::testing::advance(io, 1s);
}

TEST(LineTestTargetText, NamesTheServerTheChoiceAndTheSource) {
  LineTestTarget target;
  target.serverId = "buc-2";
  target.manual = true;
  target.source = LineTestSource::manual;
  EXPECT_EQ(toString(target), "LineTestTarget(buc-2, manual: true, LineTestSource.manual)");
  EXPECT_EQ(toString(LineTestTarget{}), "LineTestTarget(none, manual: false, LineTestSource.ranking)");
}

}  // namespace
}  // namespace qb::app::testing
