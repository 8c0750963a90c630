/*
 * Checks how TunnelMtu picks the MTU for a session and what it leaves behind: the value on the
 * adapter, the log lines, the status facts and the session's own MTU state. Each test builds fresh
 * benches on a fake network and backend, shapes a session, and drives either applyMtu or noteLane
 * followed by lowerForLateLane. The expected values turn on the ceiling of the lane (1383 for udp,
 * 1363 for icmp, 1341 for dns) and on whether the session is Automatic, Manual or running a plan.
 */
#include "helper/engine/mtu/tunnel_mtu.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "helper/engine/status_publisher.hpp"
#include "helper/testing/fake_network.hpp"
#include "helper/testing/fake_tunnel_backend.hpp"
#include "helper/testing/log_capture.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;

class MtuBench {
 public:
  MtuBench() {
    status =
        std::make_unique<StatusPublisher>(io.get_executor(), log.log(), [] { return rt::Clock::monoMs(); });
    // status has to be filled first, because it is dereferenced here.
    mtu = std::make_unique<TunnelMtu>(network, backend, *status, log.log());
  }

  // A session of a plain connect with `tuning` (none: no MTU asked).
  std::shared_ptr<Session> session(std::optional<int> profileMtu, bool automatic) {
    ConnectRequest r;
    r.primary.id = "buc-1";
    r.primary.host = "198.51.100.7";
    // The MTU and the Automatic flag are set independently, so a test can have an Automatic
    // session that names no MTU.
    if (profileMtu) r.tuning = TuningProfile{}.copyWith({.mtu = *profileMtu});
    if (automatic) r.tuningAuto = true;
    return std::make_shared<Session>(r, false, std::nullopt, VirtualMacPolicy({}), AutoIntent{"epoch", 1});
  }

  // A session running a plan step on `lane` whose stage applies `profileMtu`.
  std::shared_ptr<Session> planSession(AutoLane lane, int profileMtu) {
    // The request itself carries no MTU and is not Automatic, so the lane and the value can come
    // only from the plan step.
    auto s = session(std::nullopt, false);
    s->planStep.lane = lane;
    s->planStep.applied = TuningProfile{}.copyWith({.mtu = profileMtu});
    return s;
  }

  // Applies the MTU with session facts that report `transport`.
  void apply(std::shared_ptr<Session> s, std::optional<std::string> transport = std::nullopt) {
    // Without a transport the task yields an empty optional, so the MTU step has no session facts
    // to go by.
    std::optional<SessionInfo> info;
    if (transport) {
      info.emplace();
      info->transport = transport;
    }
    // The facts go in as a coroutine parameter, which is copied into the coroutine frame. A
    // capture would live in the temporary closure and dangle once this statement ends.
    auto task = TunnelMtu::InfoTask::start(
        io, [](std::optional<SessionInfo> v) -> boost::asio::awaitable<std::optional<SessionInfo>> {
          co_return v;
        }(info));
    qb::testing::runFor(io, mtu->applyMtu(std::move(s), task), 1min);
  }

  // Declared first, so the manual clock is in place before the other members are built and is
  // removed after they are gone.
  rt::ManualClock::Scope clock;
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeTunnelBackend> backend = std::make_shared<FakeTunnelBackend>();
  LogCapture log;
  std::unique_ptr<StatusPublisher> status;
  std::unique_ptr<TunnelMtu> mtu;
  // Declared last, so it is destroyed first: coroutine frames still pending in it go away while
  // the network, log, status and mtu objects still exist.
  boost::asio::io_context io;
};

TEST(TunnelMtu, AutomaticUdpLaneIsLoweredToItsCeiling) {
  MtuBench b;
  auto s = b.session(1400, true);
  b.apply(s, "udp");
  // 1400 is 17 above the udp ceiling of 1383, and an Automatic session takes the smaller of the
  // two.
  EXPECT_EQ(b.network->mtu, 1383);
  EXPECT_TRUE(b.log.has(LogLevel::info,
                        "R-UDP bulk on udp: tunnel MTU 1400 lowered to the lane ceiling 1383 (Automatic)"));
  EXPECT_TRUE(b.log.has(LogLevel::info, "tunnel MTU set to 1383"));
  EXPECT_EQ(b.status->facts().mtuApplied, 1383);
  EXPECT_EQ(s->mtu.applied, 1383);
  EXPECT_TRUE(s->mtu.lowered);
  EXPECT_TRUE(b.mtu->changed());
  EXPECT_EQ(b.mtu->tunnelMtu(), 1383);
}

TEST(TunnelMtu, ManualDnsLaneKeepsItsValueWithAWarning) {
  MtuBench b;
  auto s = b.session(1450, false);
  b.apply(s, "dns");
  EXPECT_EQ(b.network->mtu, 1450);
  EXPECT_TRUE(
      b.log.has(LogLevel::warn,
                "R-UDP bulk on dns: tunnel MTU 1450 is above the lane ceiling 1341 (Manual: applied as set; "
                "full-size packets may fragment)"));
  // The adapter did get 1450, but the applied fact stays empty: in this Manual case the value was
  // set as asked and not lowered.
  EXPECT_FALSE(b.status->facts().mtuApplied);
  EXPECT_FALSE(s->mtu.lowered);
}

TEST(TunnelMtu, ATcpSessionWithoutAnMtuLeavesTheAdapterAlone) {
  MtuBench b;
  b.apply(b.session(std::nullopt, false), "tcp");
  EXPECT_TRUE(b.network->mtuSets.empty());
  EXPECT_TRUE(b.log.lines().empty());
  EXPECT_FALSE(b.mtu->changed());
}

// With no MTU asked, the comparison starts from 1500, so the icmp ceiling of 1363 still counts as
// a lowering and is logged as one.
TEST(TunnelMtu, AnAutomaticRudpSessionWithoutAnMtuGetsTheLaneCeiling) {
  MtuBench b;
  b.apply(b.session(std::nullopt, true), "icmp");
  EXPECT_EQ(b.network->mtu, 1363);
  EXPECT_TRUE(b.log.has(LogLevel::info,
                        "R-UDP bulk on icmp: tunnel MTU 1500 lowered to the lane ceiling 1363 (Automatic)"));
}

// A value set live during one plan stage may or may not survive into the next. Between two TCP
// lanes the smaller of 1300 and the stage value wins; a value set on an R-UDP stage is dropped on
// another lane, even when the new stage allows 1400; on the same lane it stays, even above the
// stage's 1200.
TEST(TunnelMtu, LiveMtusAcrossPlanStages) {
  struct Row {
    std::string name;
    AutoLane setOn;
    AutoLane runs;
    int stageMtu;
    int want;
    std::string dropLine;  // empty: kept
  };
  const std::vector<Row> rows = {
      {"TCP stage value at or above the live one: kept", AutoLane::tcpPrimary, AutoLane::tcpOtherPorts, 1400,
       1300, ""},
      {"TCP stage value below the live one: dropped", AutoLane::tcpPrimary, AutoLane::tcpOtherPorts, 1280,
       1280,
       "tunnel MTU 1300 was set live on the tcp.primary stage; this attempt runs tcp.other_ports: the "
       "stage's value "
       "applies"},
      {"set on an R-UDP stage: dropped elsewhere", AutoLane::restrictedRudp, AutoLane::tcpOtherPorts, 1400,
       1400,
       "tunnel MTU 1300 was set live on the restricted.rudp stage; this attempt runs tcp.other_ports: the "
       "stage's "
       "value applies"},
      {"same stage lane: kept", AutoLane::restrictedDns, AutoLane::restrictedDns, 1200, 1300, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MtuBench b;
    auto s = b.planSession(row.runs, row.stageMtu);
    // The live value records the lane it was set on and no transport, so the lanes alone decide
    // whether it is kept.
    s->mtu.live = LiveMtu{1300, std::nullopt, row.setOn};
    b.apply(s);
    EXPECT_EQ(b.network->mtu, row.want);
    if (row.dropLine.empty())
      EXPECT_TRUE(b.log.texts(LogLevel::info).size() == 1u) << "only the set line";
    else
      EXPECT_TRUE(b.log.has(LogLevel::info, row.dropLine));
  }
}

TEST(TunnelMtu, APlanOnAnRudpLaneIsLoweredAsAnEngineLimit) {
  MtuBench b;
  // No transport is reported here, so the udp ceiling follows from the plan step's lane. The
  // session is not flagged Automatic either: running a plan is enough to have 1450 lowered.
  b.apply(b.planSession(AutoLane::restrictedRudp, 1450));
  EXPECT_EQ(b.network->mtu, 1383);
  EXPECT_TRUE(
      b.log.has(LogLevel::info,
                "R-UDP bulk on udp: tunnel MTU 1450 lowered to the lane ceiling 1383 (plan: engine limit)"));
}

TEST(TunnelMtu, ALiveMtuOfAnotherTransportGivesWayToTheRequest) {
  MtuBench b;
  auto s = b.session(1350, false);
  // Here the live value is tied to a transport instead of a plan lane. It is smaller than the
  // request's 1350, yet it still loses, because udp and tcp do not match.
  s->mtu.live = LiveMtu{1200, std::string("udp"), std::nullopt};
  b.apply(s, "tcp");
  EXPECT_EQ(b.network->mtu, 1350);
  EXPECT_TRUE(b.log.has(
      LogLevel::info,
      "tunnel MTU 1200 was set live on udp; this connection runs on TCP: the request's value applies"));
}

TEST(TunnelMtu, NegotiatedSizesThatSetTheMtuEndTheStep) {
  MtuBench b;
  b.backend->build.sizeNegotiation = true;
  bool asked = false;
  // The hook answers true, meaning the negotiated sizes took care of the MTU. applyMtu must then
  // stop before it touches the adapter or notes the lane, although 1400 on udp would otherwise be
  // lowered to 1383.
  b.mtu->setNegotiatedTun([&asked](std::shared_ptr<Session>) -> boost::asio::awaitable<bool> {
    asked = true;
    co_return true;
  });
  auto s = b.session(1400, true);
  s->mtu.sizeOption = QbSizeOption(true, 1400);
  b.apply(s, "udp");
  EXPECT_TRUE(asked);
  EXPECT_TRUE(s->mtu.sizesAsked);
  EXPECT_TRUE(b.network->mtuSets.empty());
  EXPECT_FALSE(b.mtu->laneCarrier()) << "the lane is not noted after negotiated sizes";
}

TEST(TunnelMtu, AFailedSetClearsTheAppliedFacts) {
  MtuBench b;
  b.network->failWith("setMtu", "ip link mtu failed: RTNETLINK answers: Invalid argument");
  auto s = b.session(1400, true);
  b.apply(s, "udp");
  EXPECT_TRUE(b.log.has(
      LogLevel::warn,
      "could not set the tunnel MTU to 1383: ip link mtu failed: RTNETLINK answers: Invalid argument"));
  EXPECT_FALSE(b.status->facts().mtuApplied);
  EXPECT_FALSE(s->mtu.applied);
  EXPECT_FALSE(s->mtu.lowered);
  // After the failed set the reported tunnel MTU is 1500, not the 1383 that was tried.
  EXPECT_EQ(b.mtu->tunnelMtu(), 1500);
}

TEST(TunnelMtu, ALateLaneLowersOnceAndAFailureStopsFurtherTries) {
  // The lane is known only after the tunnel came up at 1500.
  MtuBench b;
  auto s = b.session(std::nullopt, true);
  VpnStatus up;
  up.state = VpnState::connected;
  b.status->emit(up);
  SessionInfo info;
  info.transport = "dns";
  b.mtu->noteLane(*s, info);
  // This predicate stays true throughout, so it is not what holds back a further set in the checks
  // below.
  auto current = [] { return true; };

  b.network->failOnce("setMtu", "device busy");
  qb::testing::runFor(b.io, b.mtu->lowerForLateLane(s, current), 1min);
  EXPECT_TRUE(s->mtu.noRetry);
  EXPECT_TRUE(b.log.has(LogLevel::warn, "could not set the tunnel MTU to 1341: device busy (not retried)"));
  qb::testing::runFor(b.io, b.mtu->lowerForLateLane(s, current), 1min);
  // The fake records the failed try as well, so a single 1341 shows that the second call did not
  // reach the adapter.
  EXPECT_EQ(b.network->mtuSets, std::vector<int>{1341});

  // Without a failure it lowers and publishes the status again.
  MtuBench ok;
  auto t = ok.session(std::nullopt, true);
  ok.status->emit(up);
  ok.mtu->noteLane(*t, info);
  qb::testing::runFor(ok.io, ok.mtu->lowerForLateLane(t, current), 1min);
  EXPECT_EQ(ok.network->mtu, 1341);
  EXPECT_EQ(ok.status->facts().mtuApplied, 1341);
  EXPECT_TRUE(ok.log.has(LogLevel::info,
                         "R-UDP bulk on dns: tunnel MTU 1500 lowered to the lane ceiling 1341 (Automatic)"));
  EXPECT_EQ(ok.status->last().state, VpnState::connected);
  // Already at the ceiling: nothing more to do.
  qb::testing::runFor(ok.io, ok.mtu->lowerForLateLane(t, current), 1min);
  // The count is still one, because the MTU already equals the ceiling of 1341.
  EXPECT_EQ(ok.network->mtuSets.size(), 1u);

  // A Manual session never gets a ceiling.
  MtuBench manual;
  auto m = manual.session(std::nullopt, false);
  manual.status->emit(up);
  manual.mtu->noteLane(*m, info);
  EXPECT_FALSE(manual.mtu->laneCeiling(*m));
  qb::testing::runFor(manual.io, manual.mtu->lowerForLateLane(m, current), 1min);
  EXPECT_TRUE(manual.network->mtuSets.empty());
}

}  // namespace
}  // namespace qb::helper
