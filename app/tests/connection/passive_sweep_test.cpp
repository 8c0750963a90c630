// The controller's passive sweep over a scripted connect function: when it
// may run, what it learns, and that a user's connect stops it between two
// connects.

#include <gtest/gtest.h>

#include "app/tests/connection/controller_fixture.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using SweepAnswer = qb::testing::ScriptedConnect::Answer;

class SweepController : public TestController {
 public:
  using ConnectionController::_deps;
  using ConnectionController::_passiveSweep;
  using ConnectionController::_session;
  using ConnectionController::_sweepIdle;
  using TestController::TestController;
};

class PassiveSweepTest : public ControllerTest {
 protected:
  PassiveSweepTest() {
    controller = std::make_unique<SweepController>(deps);
    controller->build();
    qb::testing::settle(io);
  }
  SweepController& ctl() { return static_cast<SweepController&>(*controller); }
  EndpointMemory& memory() { return ctl()._memory().memory(); }
  void sweep() {
    log->lines.clear();
    qb::testing::runFor(io, ctl()._passiveSweep(), 1min);
  }
  static constexpr const char* kNet = "unknown|?|direct";
};

TEST_F(PassiveSweepTest, IdleOnlyWhenNothingIsConnectedOrGoingOn) {
  struct Case {
    const char* what;
    std::function<void(SweepController&)> change;
  } cases[] = {
      {"busy", [](SweepController& c) { c._publish({.busy = true}); }},
      {"testing", [](SweepController& c) { c._publish({.testing = true}); }},
      {"engine connected",
       [](SweepController& c) {
         {
           VpnStatus moved = c.display().status();
           moved.state = VpnState::connected;
           c.display().take(moved);
         }
       }},
      {"shown connecting", [](SweepController& c) { c.display().expect(VpnState::connecting); }},
      {"a session",
       [](SweepController& c) { c._session = std::make_shared<Session>(DiagnosticsEntry{}, false); }},
      {"a capacity retry",
       [](SweepController& c) {
         c.retries().onCapacity(statusOf(VpnState::error, "buc-1", "server_busy"), c.currentAttempt(),
                                "buc-1");
       }},
      {"a drop retry", [](SweepController& c) { c.retries().onInstantDrop(c.currentAttempt()); }},
      {"a port retry", [](SweepController& c) { c.retries().schedulePortRetry(nullptr, {}); }},
      {"torn down", [](SweepController& c) { c.tearDown(); }},
  };
  for (const auto& c : cases) {
    controller = std::make_unique<SweepController>(deps);
    controller->build();
    qb::testing::settle(io);
    EXPECT_TRUE(ctl()._sweepIdle()) << c.what;
    c.change(ctl());
    EXPECT_FALSE(ctl()._sweepIdle()) << c.what;
  }
  controller = std::make_unique<SweepController>(deps);
  controller->build();
  VpnStatus moved = ctl().display().status();
  moved.state = VpnState::error;
  ctl().display().take(moved);
  EXPECT_TRUE(ctl()._sweepIdle()) << "an engine error is idle too";
}

TEST_F(PassiveSweepTest, ASweepLearnsAndTheNextWaitsAnHour) {
  net.scriptOthers(SweepAnswer::connect, 20ms);
  sweep();
  ASSERT_EQ(net.calls().size(), 2u) << "the best endpoint and one with few outcomes";
  EXPECT_EQ(log->lines, std::vector<std::string>{"sweep: 2/2 answered"});
  const NetworkFlags* flags = memory().peekFlags(kNet);
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->lastSweep);
  EXPECT_TRUE(ctl()._memory().savePending());
  for (const auto& call : net.calls()) EXPECT_EQ(call.port, 443) << "the first port of the order";

  sweep();
  EXPECT_EQ(net.calls().size(), 2u) << "within the hour: no plan";
  EXPECT_TRUE(log->lines.empty());
}

TEST_F(PassiveSweepTest, ADirectCheckClearsTheRelayMark) {
  NetworkFlags& flags = memory().flags(kNet);
  flags.relayRequired = true;
  flags.failedDirectStreak = 5;
  net.scriptOthers(SweepAnswer::connect, 20ms);
  sweep();
  EXPECT_EQ(net.calls().size(), 1u);
  EXPECT_EQ(log->lines, std::vector<std::string>{"sweep: 1/1 answered (direct check)"});
  EXPECT_FALSE(memory().flags(kNet).relayRequired);
  EXPECT_EQ(memory().flags(kNet).failedDirectStreak, 0);
}

TEST_F(PassiveSweepTest, AUserConnectStopsItBetweenConnects) {
  net.scriptOthers(SweepAnswer::connect, 20ms);
  const ConnectFn inner = net.fn();
  int dials = 0;
  ctl()._deps.route.endpointConnect = [&, inner](std::string host, int port, std::optional<ProxyConfig> proxy,
                                                 rt::LoopClock::duration timeout) {
    // The user presses connect while the first connect is on its way.
    if (++dials == 1) ctl()._publish({.busy = true});
    return inner(std::move(host), port, std::move(proxy), timeout);
  };
  sweep();
  EXPECT_EQ(dials, 1);
  // What the one connect measured is still learned.
  EXPECT_EQ(log->lines, std::vector<std::string>{"sweep: 1/1 answered"});
}

TEST_F(PassiveSweepTest, NotIdleMeansNoDial) {
  ctl()._publish({.busy = true});
  sweep();
  EXPECT_TRUE(net.calls().empty());
}

}  // namespace
}  // namespace qb::app::testing
