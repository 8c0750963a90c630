/*
 * Runs supervise() on a private io_context against scripted fakes and a manual clock, and checks
 * the statuses it publishes, the lines it logs and the reason it ends with. The fixture's start()
 * spawns the coroutine, whose completion handler stores the reason, so an empty `reason` means it
 * still runs. advance() then moves time in small steps, while the tests change the fakes in
 * between to play a lost tunnel, another gateway, a suspend or a failing read. A run that has not
 * ended by itself is cancelled through its session.
 */
#include "helper/engine/run/supervision.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/engine/run/supervision_cpu.hpp"
#include "helper/testing/engine_parts.hpp"
#include "helper/testing/fake_network.hpp"
#include "helper/testing/fake_tunnel_backend.hpp"
#include "helper/testing/log_capture.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qb::helper::testing;

// The defaults describe a client that is alive and answering, so a case names only what is wrong
// with it.
TunnelStatus supStatus(TunnelPhase phase, std::optional<TunnelFailure> failure = std::nullopt,
                       bool alive = true, bool hung = false) {
  TunnelStatus s;
  s.phase = phase;
  s.failure = std::move(failure);
  s.clientAlive = alive;
  s.hung = hung;
  return s;
}

// The VPN client as the health check sees it: scripted poll answers (then
// connected), each poll taking `pollTime`, and counted reads.
class SupBackend : public FakeTunnelBackend {
 public:
  // The count rises before the wait, so a poll that is still sleeping already shows in `polls`.
  // With no answers left it reports connected, so a test of a healthy tunnel needs no script.
  asio::awaitable<TunnelStatus> poll() override {
    ++polls;
    if (pollTime > 0ns) co_await rt::sleepFor(pollTime);
    if (answers.empty()) co_return supStatus(TunnelPhase::connected);
    auto next = answers.front();
    answers.pop_front();
    co_return next;
  }
  asio::awaitable<std::optional<SessionInfo>> sessionInfo() override {
    ++infoReads;
    co_return info;
  }
  std::deque<TunnelStatus> answers;
  std::chrono::nanoseconds pollTime{0};
  int polls = 0;
  int infoReads = 0;
};

// One object plays both CPU interfaces. Each cumulative read adds 0.1 s, while the scope read
// reports the same running total without adding to it, and `fail` makes both throw.
class SupCpuSource : public CpuSource, public CpuScopeSource {
 public:
  asio::awaitable<std::optional<double>> cumulativeCpuSeconds() override {
    if (fail) throw std::runtime_error("no proc");
    seconds += 0.1;
    co_return seconds;
  }
  asio::awaitable<std::optional<CpuScopeTimes>> scopeTimes() override {
    // Counted before the throw, so a failed read counts too.
    ++scopeReads;
    if (fail) throw std::runtime_error("no proc");
    CpuScopeTimes t;
    t.helperSeconds = seconds;
    t.complete = true;
    co_return t;
  }
  double seconds = 0;
  bool fail = false;
  int scopeReads = 0;
};

// The order of the members matters, since C++ initialises them as declared: the loop, the log and
// the fakes come before `deps`, which copies them, then `parts`, then the references into it and
// the subscription on its stream.
class SupervisionTest : public ::testing::Test {
 protected:
  // Counters above zero keep the session facts out of the byte counts; the fallback test sets them
  // to zero itself.
  SupervisionTest() { network->traffic = TrafficCounters{1000, 200}; }

  // Starts the supervision of a connected session; its reason lands in `reason`.
  void start(std::optional<PhysicalRoute> startRoute = PhysicalRoute{"192.0.2.1", "eth0", "192.0.2.10"}) {
    ConnectRequest r;
    r.primary.id = "buc-1";
    r.primary.host = "198.51.100.7";
    // Each start replaces the fixture's session, so a test that starts again must first let the
    // earlier run end.
    session =
        std::make_shared<Session>(std::move(r), false, std::nullopt, VirtualMacPolicy({}), AutoIntent{});
    SupervisionInput input{"buc-1", {"198.51.100.7"}, std::move(startRoute)};
    asio::co_spawn(io, supervise(ctx, session, std::move(input)),
                   [this](std::exception_ptr e, std::string r) {
                     // An exception thrown here comes out of the io_context call that runs the
                     // handler, so an unexpected failure breaks the test instead of looking like a
                     // supervision that still runs.
                     if (e) std::rethrow_exception(e);
                     reason = std::move(r);
                   });
    qb::testing::settle(io);
  }
  // The last step is the remainder: 999 ms is nine steps of 100 ms and one of 99 ms.
  void advance(rt::LoopClock::duration d) {
    // A step at a time, so that each tick sees the time it is due.
    for (auto left = d; left > 0ns; left -= std::min<rt::LoopClock::duration>(left, 100ms))
      qb::testing::advance(io, std::min<rt::LoopClock::duration>(left, 100ms));
  }
  int connectedStatuses() const { return static_cast<int>(connected.size()); }

  rt::ManualClock::Scope clock;
  asio::io_context io;
  LogCapture log;
  std::shared_ptr<SupBackend> backend = std::make_shared<SupBackend>();
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<SupCpuSource> cpu = std::make_shared<SupCpuSource>();
  // The clock behind monoMs is separate from the manual clock: advance() does not move it, and it
  // stays at 0 unless a test sets it.
  std::int64_t monoNow = 0;
  EngineDeps deps = supervisionDeps();
  EngineContextParts parts{deps, "0123456789abcdef"};
  StatusPublisher& status = parts.status;
  EngineContext& ctx = parts.ctx;
  std::shared_ptr<Session> session;
  std::optional<std::string> reason;
  std::vector<VpnStatus> connected;
  // Keeps connected statuses only, and nothing clears them between two starts in one test.
  rt::Subscription watching = status.stream().listen([this](const VpnStatus& s) {
    if (s.state == VpnState::connected) connected.push_back(s);
  });

 private:
  // Ready before the parts, which take their collaborators from it.
  EngineDeps supervisionDeps() {
    // The same FakeNetwork stands behind the host routes and the tunnel link, so one object
    // scripts both the gateway and the traffic counters and counts the calls to either.
    EngineDeps d;
    d.executor = io.get_executor();
    d.log = log.log();
    d.backend = backend;
    d.hostRoutes = network;
    d.tunnelLink = network;
    d.cpuSource = cpu;
    d.monoMs = [this] { return monoNow; };
    return d;
  }
};

// At 999 ms nothing is published yet, because the first tick is due a full second after the start.
// The byte counts are those the fixture's constructor set. Cancelling the session makes
// supervise() return a reason rather than throw.
TEST_F(SupervisionTest, PublishesOneConnectedStatusASecondWithTheCounters) {
  start();
  advance(999ms);
  EXPECT_EQ(connectedStatuses(), 0);
  advance(5001ms);
  ASSERT_EQ(connectedStatuses(), 5);
  const auto& last = connected.back();
  EXPECT_EQ(last.serverId, "buc-1");
  EXPECT_EQ(last.bytesIn, 1000);
  EXPECT_EQ(last.bytesOut, 200);
  EXPECT_TRUE(last.sampledAt.has_value());
  EXPECT_FALSE(reason);
  session->cancel();
  qb::testing::settle(io);
  EXPECT_EQ(reason, "cancelled");
}

// A stop (the app quit while connected) publishes disconnecting, then
// cancels the session. One that lands in any step of a counter read's end
// must not be followed by a connected status from that read.
TEST_F(SupervisionTest, AStopInAnyStepOfACounterReadsEndIsFollowedByNoConnectedStatus) {
  std::vector<VpnState> states;
  rt::Subscription order =
      status.stream().listen([&states](const VpnStatus& s) { states.push_back(s.state); });
  // Each pass stops one handler later than the one before. poll_one runs at most one ready handler
  // and returns at once when none is ready, so a count beyond the end of the read does no harm.
  for (int steps = 0; steps <= 16; ++steps) {
    SCOPED_TRACE(::testing::Message() << "the stop " << steps << " steps after the read ended");
    reason.reset();
    start();
    advance(1s);
    // The first tick has passed with a working read; the second one now gets stuck in its read,
    // which the wait count below confirms before the release.
    network->hang("counters");
    advance(1s);
    ASSERT_EQ(network->waiting("counters"), 1);
    network->release("counters");
    for (int i = 0; i < steps; ++i) io.poll_one();
    // What was published before the stop is allowed, so both records are emptied just ahead of it.
    log.clear();
    states.clear();
    VpnStatus stopping;
    stopping.state = VpnState::disconnecting;
    status.emit(stopping);
    session->cancel();
    qb::testing::settle(io);
    const auto stopAt = std::find(states.begin(), states.end(), VpnState::disconnecting);
    ASSERT_NE(stopAt, states.end());
    EXPECT_EQ(std::find(stopAt, states.end(), VpnState::connected), states.end());
    // The log is checked too, because a connected status that the publisher refused would not have
    // to appear among the states.
    EXPECT_FALSE(log.has(LogLevel::error, "status transition disconnecting -> connected not allowed"));
    EXPECT_EQ(reason, "cancelled");
  }
}

// Only the incoming size is given, so bytesOut stays 0 while bytesIn becomes 5000. The last status
// after two ticks is the one examined, since the facts come from a check and need not be there for
// the first status.
TEST_F(SupervisionTest, ZeroCountersFallBackToTheSessionFactsAndTheFactsFillTheStatus) {
  network->traffic = TrafficCounters{0, 0};
  SessionInfo info;
  info.incomingDataSize = 5000;
  info.tcpConnections = 4;
  info.udpAccelerationActive = true;
  backend->info = info;
  start();
  advance(2s);
  ASSERT_GE(connectedStatuses(), 2);
  const auto& last = connected.back();
  EXPECT_EQ(last.bytesIn, 5000);
  EXPECT_EQ(last.bytesOut, 0);
  EXPECT_EQ(last.connections, 4);
  EXPECT_EQ(last.udpActive, true);
  session->cancel();
}

// The polls take no time here, so check and tick numbers agree: the reads go from 1 to 2 on tick 4
// and to 3 on tick 7.
TEST_F(SupervisionTest, SessionFactsAreReadOnChecksOneFourSevenAndOneCheckRunsAtATime) {
  start();
  const std::vector<int> wanted{1, 1, 1, 2, 2, 2, 3};
  for (std::size_t tick = 0; tick < wanted.size(); ++tick) {
    advance(1s);
    EXPECT_EQ(backend->infoReads, wanted[tick]) << "after tick " << tick + 1;
  }
  session->cancel();
  qb::testing::settle(io);
}

TEST_F(SupervisionTest, ASlowCheckLetsTicksGoOnWithoutASecondCheck) {
  // The check started at 1 s polls until 3.5 s, so the ticks at 2 s and 3 s publish without
  // starting another, and the one at 4 s starts the second.
  backend->pollTime = 2500ms;
  start();
  advance(1s);
  EXPECT_EQ(backend->polls, 1);
  advance(2s);
  // Ticks 2 and 3 came while the first check still waited for its poll.
  EXPECT_EQ(connectedStatuses(), 3);
  EXPECT_EQ(backend->polls, 1);
  advance(1s);
  EXPECT_EQ(connectedStatuses(), 4);
  EXPECT_EQ(backend->polls, 2);
  session->cancel();
  qb::testing::settle(io);
}

// The poll count shows how much proof a loss needs. Code 150 or a client that is gone ends the
// session on that answer, while offline or hung must be confirmed by a second poll, which follows
// within the same check. A failure text goes into the reason in brackets, and an empty one leaves
// the brackets out.
TEST_F(SupervisionTest, PollAnswersGiveTheirLossReason) {
  const TunnelFailure remote{150, "The server ended the session"};
  const TunnelFailure cause{1, "the link broke"};
  const TunnelFailure empty{1, ""};
  struct SupCase {
    const char* name;
    std::vector<TunnelStatus> answers;
    std::optional<std::string> reason;
    int polls;
  };
  const std::vector<SupCase> cases{
      {"code 150 while connected", {supStatus(TunnelPhase::connected, remote)}, "remote_disconnect", 1},
      {"code 150 on the second poll",
       {supStatus(TunnelPhase::offline), supStatus(TunnelPhase::offline, remote)},
       "remote_disconnect",
       2},
      {"offline twice with a text",
       {supStatus(TunnelPhase::offline, cause), supStatus(TunnelPhase::offline, cause)},
       "session ended (the link broke)",
       2},
      {"offline twice with an empty text",
       {supStatus(TunnelPhase::offline, empty), supStatus(TunnelPhase::offline, empty)},
       "session ended",
       2},
      {"client gone",
       {supStatus(TunnelPhase::offline, cause, false)},
       "vpnclient exited (the link broke)",
       1},
      {"client gone without a text",
       {supStatus(TunnelPhase::offline, std::nullopt, false)},
       "vpnclient exited",
       1},
      {"client hung",
       {supStatus(TunnelPhase::offline, std::nullopt, true, true),
        supStatus(TunnelPhase::offline, std::nullopt, true, true)},
       "vpnclient not answering",
       2},
      {"connecting, then connected", {supStatus(TunnelPhase::connecting)}, std::nullopt, 2},
  };
  // The cases share one fixture, so the script, the poll count, the reason and the log are reset
  // for each.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend->answers.assign(c.answers.begin(), c.answers.end());
    backend->polls = 0;
    reason.reset();
    log.clear();
    start();
    advance(1s);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(backend->polls, c.polls);
    // Only the kept tunnel is still supervised here; it has to be cancelled before the fixture can
    // go on.
    if (!c.reason) {
      EXPECT_TRUE(log.has(LogLevel::info, "status check said connecting; the next one did not: tunnel kept"));
      session->cancel();
      qb::testing::settle(io);
      EXPECT_EQ(reason, "cancelled");
    }
  }
}

// The interface and the local address stay the same and only the gateway moves from .1 to .254,
// which is enough to count as a change. The supervision itself pins the server's host again and
// disconnects before it returns its reason.
TEST_F(SupervisionTest, AChangedGatewayRepinsDisconnectsAndEndsWithNetworkChanged) {
  start();
  advance(2s);
  EXPECT_FALSE(reason);
  network->route = PhysicalRoute{"192.0.2.254", "eth0", "192.0.2.10"};
  advance(1s);
  EXPECT_EQ(reason, "network changed");
  EXPECT_EQ(network->pinned, std::set<std::string>{"198.51.100.7"});
  EXPECT_EQ(network->calls("pinHostRoutes"), 1);
  EXPECT_EQ(backend->disconnects, 1);
  EXPECT_TRUE(log.has(LogLevel::info, "network changed: another gateway"));
}

// A cable pulled and put back: the same gateway, but the link took the pins
// with it. Each check puts back what is missing, with one line, and the
// session stays; pins that cannot be put back mean a changed network.
TEST_F(SupervisionTest, PinsALinkFlapTookArePutBackOrTheNetworkCountsAsChanged) {
  // `pinned` is what the host has and `pinsAsked` what it should have; clearing only the first
  // plays the loss of the routes.
  network->pinned = network->pinsAsked = {"198.51.100.7"};
  start();
  advance(2s);
  // Five checks without any route neither end the session nor count as a changed network.
  network->route.reset();
  network->pinned.clear();
  advance(5s);
  EXPECT_FALSE(reason);
  network->route = PhysicalRoute{"192.0.2.1", "eth0", "192.0.2.10"};
  advance(3s);
  EXPECT_FALSE(reason);
  EXPECT_EQ(network->pinned, std::set<std::string>{"198.51.100.7"});
  int putBack = 0;
  // Three checks run after the link is back, but only the first finds a pin missing, so the line
  // appears once.
  for (const auto& line : log.texts(LogLevel::info)) putBack += line == "host routes put back: 1 over eth0";
  EXPECT_EQ(putBack, 1);
  EXPECT_EQ(backend->disconnects, 0);
  EXPECT_EQ(network->calls("pinHostRoutes"), 0);

  // The gateway is still the one from the start, so here the failed restore alone ends the
  // session.
  network->pinned.clear();
  network->failWith("restoreHostRoutes", "a host route could not be put back: Error: Network is down.");
  advance(1s);
  EXPECT_EQ(reason, "network changed");
  EXPECT_EQ(backend->disconnects, 1);
  EXPECT_TRUE(log.has(LogLevel::info,
                      "network changed: the host routes could not be put back (a host route could not be put "
                      "back: Error: Network is down.)"));
}

// A change needs two routes to compare. The first run has none from its start, so even another
// interface passes unnoticed; the second has one, but the host reports no current route.
TEST_F(SupervisionTest, NoChangeIsSeenWithoutAStartRouteOrWithoutARoute) {
  start(std::nullopt);
  network->route = PhysicalRoute{"192.0.2.254", "eth1", "192.0.2.11"};
  advance(3s);
  EXPECT_FALSE(reason);
  session->cancel();
  qb::testing::settle(io);

  // Still holds "cancelled" from the first run, which would hide whether the second one ends.
  reason.reset();
  network->route.reset();
  start();
  advance(3s);
  EXPECT_FALSE(reason);
  EXPECT_EQ(backend->disconnects, 0);
  session->cancel();
  qb::testing::settle(io);
}

// The gap between two ticks can hold the 20 s of sleep plus the one-second wait around it, so 20
// and 21 are both right.
TEST_F(SupervisionTest, ASuspendBetweenTicksEndsWithTheGapInWholeSeconds) {
  start();
  advance(1s);
  rt::ManualClock::advanceSuspended(20s);
  advance(1s);
  ASSERT_TRUE(reason);
  EXPECT_TRUE(*reason == "resumed after 20s (sleep)" || *reason == "resumed after 21s (sleep)") << *reason;
  EXPECT_EQ(backend->disconnects, 1);
}

// The wall clock jumps three hours ahead and then six back. The statuses still come once a second,
// five in 1 + 2 + 2 seconds, so neither the ticks nor the sleep check follow wall time.
TEST_F(SupervisionTest, AWallClockStepIsNoSleep) {
  start();
  advance(1s);
  rt::ManualClock::setWall(rt::Clock::wallNow() + std::chrono::hours(3));
  advance(2s);
  rt::ManualClock::setWall(rt::Clock::wallNow() - std::chrono::hours(6));
  advance(2s);
  EXPECT_FALSE(reason);
  EXPECT_EQ(connectedStatuses(), 5);
  session->cancel();
  qb::testing::settle(io);
}

// The error costs one check and not the supervision. Two polls after two ticks show that the check
// with the failing route read had polled as well.
TEST_F(SupervisionTest, AFailingCheckWarnsAndTheNextTickChecksAgain) {
  network->failOnce("physicalRoute", "ip failed");
  start();
  advance(1s);
  EXPECT_TRUE(log.has(LogLevel::warn, "status check failed: ip failed"));
  EXPECT_FALSE(reason);
  advance(1s);
  EXPECT_EQ(network->calls("physicalRoute"), 2);
  EXPECT_EQ(backend->polls, 2);
  session->cancel();
  qb::testing::settle(io);
}

// The check hangs in its route read when the session is cancelled. Once released it finds another
// gateway, which in a live session would pin and disconnect; after the end it must do neither, nor
// set the CPU percent or replace the reason.
TEST_F(SupervisionTest, ACheckStillRunningAfterTheEndChangesNothing) {
  network->hang("physicalRoute");
  start();
  advance(1s);
  backend->answers.assign({supStatus(TunnelPhase::connected, TunnelFailure{150, "gone"})});
  session->cancel();
  qb::testing::settle(io);
  EXPECT_EQ(reason, "cancelled");
  network->route = PhysicalRoute{"192.0.2.254", "eth0", "192.0.2.10"};
  network->release("physicalRoute");
  advance(2s);
  EXPECT_EQ(reason, "cancelled");
  EXPECT_EQ(network->calls("pinHostRoutes"), 0);
  EXPECT_EQ(backend->disconnects, 0);
  EXPECT_FALSE(status.facts().cpuPercent);
}

// One monotonic time per tick. The first read at 0 is the baseline, 2999 ms is too short a window,
// and 3000 ms gives the first full sample and the single log line. Later ticks still renew the
// stored sample, so it ends at 5000.
TEST_F(SupervisionTest, TheFirstFullCpuSampleIsLoggedOnceAndTheCheckSetsThePercent) {
  const std::vector<std::int64_t> monoAt{0, 2999, 3000, 4000, 5000};
  start();
  for (std::size_t i = 0; i < monoAt.size(); ++i) {
    monoNow = monoAt[i];
    advance(1s);
    if (i == 1) {
      EXPECT_TRUE(log.texts(LogLevel::info).empty()) << "a 2999 ms window is logged";
    }
  }
  int logged = 0;
  for (const auto& line : log.texts(LogLevel::info)) logged += line.rfind("cpu sample: ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(logged, 1);
  ASSERT_TRUE(status.facts().cpuSample);
  EXPECT_EQ(status.facts().cpuSample->sampledAtMonoMs, 5000);
  EXPECT_TRUE(status.facts().cpuPercent.has_value());
  EXPECT_EQ(cpu->scopeReads, 5);
  session->cancel();
  qb::testing::settle(io);
}

// Both CPU reads throw on each of the four ticks. Counting all the warnings shows that the sample
// warns only once and that the failing usage read stays at debug level.
TEST_F(SupervisionTest, AFailingCpuSourceWarnsOncePerSupervisionAndCostsOnlyTheCpuFields) {
  cpu->fail = true;
  start();
  advance(4s);
  EXPECT_EQ(log.texts(LogLevel::warn).size(), 1u);
  EXPECT_TRUE(log.hasPrefix(LogLevel::warn, "cpu sample unavailable (cpuPercent is not affected): "));
  EXPECT_TRUE(log.hasPrefix(LogLevel::debug, "cpu usage unavailable: "));
  EXPECT_EQ(connectedStatuses(), 4);
  EXPECT_FALSE(status.facts().cpuPercent);
  EXPECT_FALSE(reason);
  session->cancel();
  qb::testing::settle(io);
}

TEST(SupervisionCpuText, DescribesASample) {
  CpuSampleV1 full;
  full.windowMs = 3000;
  full.vpnCpuSeconds = 0.75;
  full.logicalProcessors = 8;
  full.systemBusyFraction = 0.125;
  full.powerSave = false;
  full.thermalPressure = ThermalPressure::fair;
  full.completeness = CpuCompleteness::complete;
  EXPECT_EQ(describeCpuSample(full),
            "cpu sample: 0.25 busy cores of 8 processors over 3000 ms, machine load 13 %, battery saver off, "
            "thermal fair, scope complete");
  // 1 s over 4000 ms is 0.25 again. Fields left unset are named as not read instead of being shown
  // as zero or off.
  CpuSampleV1 bare;
  bare.windowMs = 4000;
  bare.vpnCpuSeconds = 1;
  EXPECT_EQ(
      describeCpuSample(bare),
      "cpu sample: 0.25 busy cores of ? processors over 4000 ms, machine load not read, battery saver not "
      "read, thermal not read, scope not claimed complete");
  bare.powerSave = true;
  bare.completeness = CpuCompleteness::partial;
  EXPECT_EQ(
      describeCpuSample(bare),
      "cpu sample: 0.25 busy cores of ? processors over 4000 ms, machine load not read, battery saver on, "
      "thermal not read, scope partial");
}

}  // namespace
}  // namespace qb::helper
