// The controller's passive sweep over a scripted connect function: when it
// may run, what it learns, and that a user's connect stops it between two
// connects.

#include <gtest/gtest.h>

#include "app/tests/connection/controller_harness.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using SweepAnswer = qb::testing::ScriptedConnect::Answer;

// The table's lambdas reach the fixture through a PassiveSweepTest reference. From a test class
// derived from it, protected members are not accessible that way, so what they need is public.
class PassiveSweepTest : public ControllerHarness {
 public:
  // What the cases of a table change.
  ConnectionController& ctl() { return *controller; }
  using ControllerHarness::currentAttempt;
  using ControllerHarness::view;

 protected:
  PassiveSweepTest() { make(); }
  EndpointMemory& memory() { return deps.endpointMemory->memory(); }
  void sweep() {
    // Drops earlier lines, so a test can compare the whole log with what this one sweep wrote.
    log->lines.clear();
    qb::testing::runFor(io, view().passiveSweep(), 1min);
  }
  // The id of a fingerprint with unknown transport, no public prefix and no proxy. The endpoint
  // memory keeps its flags under this id.
  static constexpr const char* kNet = "unknown|?|direct";
};

TEST_F(PassiveSweepTest, IdleOnlyWhenNothingIsConnectedOrGoingOn) {
  struct Case {
    const char* what;
    std::function<void(PassiveSweepTest&)> change;
  } cases[] = {
      {"busy", [](PassiveSweepTest& t) { t.view().publish({.busy = true}); }},
      {"testing", [](PassiveSweepTest& t) { t.view().publish({.testing = true}); }},
      {"engine connected",
       [](PassiveSweepTest& t) {
         {
           VpnStatus moved = partsOf(t.ctl()).display.status();
           moved.state = VpnState::connected;
           partsOf(t.ctl()).display.take(moved);
         }
       }},
      {"shown connecting",
       [](PassiveSweepTest& t) { partsOf(t.ctl()).display.expect(VpnState::connecting); }},
      {"a session",
       [](PassiveSweepTest& t) {
         t.view().setSession(std::make_shared<Session>(DiagnosticsEntry{}, false));
       }},
      {"a capacity retry",
       [](PassiveSweepTest& t) {
         // A busy server leaves a retry waiting. Nothing is connecting at that moment, but a sweep
         // must still keep out of its way.
         partsOf(t.ctl()).retries.onCapacity(statusOf(VpnState::error, "buc-1", "server_busy"),
                                             t.currentAttempt(), "buc-1");
       }},
      {"a drop retry",
       [](PassiveSweepTest& t) { partsOf(t.ctl()).retries.onInstantDrop(t.currentAttempt()); }},
      {"a port retry", [](PassiveSweepTest& t) { partsOf(t.ctl()).retries.schedulePortRetry(nullptr, {}); }},
      {"torn down", [](PassiveSweepTest& t) { t.ctl().tearDown(); }},
  };
  for (const auto& c : cases) {
    // A new controller for each case, first checked to be idle, so that the one change is what
    // ends the idleness.
    make();
    EXPECT_TRUE(view().sweepIdle()) << c.what;
    c.change(*this);
    EXPECT_FALSE(view().sweepIdle()) << c.what;
  }
  // The last case left a torn-down controller, so a new one is needed before the error state can
  // be tried.
  controller.reset();
  controller = std::make_unique<ConnectionController>(deps);
  controller->build();
  VpnStatus moved = partsOf(ctl()).display.status();
  moved.state = VpnState::error;
  partsOf(ctl()).display.take(moved);
  EXPECT_TRUE(view().sweepIdle()) << "an engine error is idle too";
}

TEST_F(PassiveSweepTest, ASweepLearnsAndTheNextWaitsAnHour) {
  net.scriptOthers(SweepAnswer::connect, 20ms);
  sweep();
  ASSERT_EQ(net.calls().size(), 2u) << "the best endpoint and one with few outcomes";
  EXPECT_EQ(log->lines, std::vector<std::string>{"sweep: 2/2 answered"});
  const NetworkFlags* flags = memory().peekFlags(kNet);
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->lastSweep);
  EXPECT_TRUE(deps.endpointMemory->savePending());
  for (const auto& call : net.calls()) EXPECT_EQ(call.port, 443) << "the first port of the order";

  // The sweep time stored by the first run blocks the second. The call count adds up over both, so
  // 2 means that no further connect was made.
  sweep();
  EXPECT_EQ(net.calls().size(), 2u) << "within the hour: no plan";
  EXPECT_TRUE(log->lines.empty());
}

TEST_F(PassiveSweepTest, ADirectCheckClearsTheRelayMark) {
  NetworkFlags& flags = memory().flags(kNet);
  // With the mark set, the sweep makes one direct connect instead of the usual two. Its success
  // clears the mark and also sets the streak from 5 back to 0.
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
  // Kept so that the wrapper below can pass each connect on to the scripted network and still get
  // its answer.
  const ConnectFn inner = net.fn();
  int dials = 0;
  deps.route.endpointConnect = [&, inner](std::string host, int port, std::optional<ProxyConfig> proxy,
                                          rt::LoopClock::duration timeout) {
    // The user presses connect while the first connect is on its way.
    if (++dials == 1) view().publish({.busy = true});
    return inner(std::move(host), port, std::move(proxy), timeout);
  };
  // The fixture's constructor has already made a controller with the plain connect function; only
  // a new one picks up the wrapper.
  make();
  sweep();
  EXPECT_EQ(dials, 1);
  // What the one connect measured is still learned.
  EXPECT_EQ(log->lines, std::vector<std::string>{"sweep: 1/1 answered"});
}

TEST_F(PassiveSweepTest, NotIdleMeansNoDial) {
  view().publish({.busy = true});
  sweep();
  EXPECT_TRUE(net.calls().empty());
}

}  // namespace
}  // namespace qb::app::testing
