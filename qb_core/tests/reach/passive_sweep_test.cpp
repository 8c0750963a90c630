/*
 * Checks the sweep that measures known endpoints in the background. PassiveSweep::plan chooses
 * candidates from the memory of a network, run connects to them, and learn writes the times and
 * network flags back for the next plan. Plan and learn take the present time as an argument and
 * are tested with a fixed instant and no loop. The run tests use virtual time and scripted
 * answers, as the launch gap and the time-out are what they check.
 */
#include "qb_core/reach/passive_sweep.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/scripted_connect.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScriptedConnect;
using Answer = ScriptedConnect::Answer;

// One fixed instant serves as now throughout, so ages such as 59 min or 1 h less 1 ms are exact.
const MemoryTime kSweepNow = *parseIsoTime("2026-12-21T12:00:00Z");
// The key under which flags and stats are stored. Setting up, planning and looking up must use the
// same string, or a test reads another network's empty memory.
constexpr const char* kSweepNet = "wifi|203.0.113.0/24|direct";

ServerEndpoint sweepEp(std::string server, std::string dial, EndpointKind kind = EndpointKind::directName) {
  return {std::move(server), dial, dial, kind};
}

std::vector<std::string> sweepDials(const SweepPlan& p) {
  std::vector<std::string> out;
  for (const auto& c : p.candidates) out.push_back(c.endpoint.dial);
  return out;
}

// Endpoints of one server with the given number of recorded successes each,
// all seen now so that they rank by their counts.
EndpointMemory sweepMemory(const std::vector<std::pair<ServerEndpoint, int>>& counts) {
  EndpointMemory m;
  for (const auto& [e, ok] : counts) {
    // stat() creates the entry it returns, so a zero count is skipped to leave the endpoint
    // unknown rather than known with no success.
    if (ok == 0) continue;
    EndpointStat& s = m.stat(kSweepNet, e);
    s.ok = ok;
    s.lastOk = kSweepNow;
  }
  return m;
}

// A sweep is due again after exactly 60 min, not after 59. A last sweep that lies 5 min in the
// future, as after the wall clock was set back, counts as not due.
TEST(PassiveSweepPlan, HourlyLimit) {
  const std::vector<ServerEndpoint> registry{sweepEp("a", "a1")};
  EndpointMemory m;
  EXPECT_EQ(sweepDials(PassiveSweep::plan(kSweepNet, m, kSweepNow, 443, registry)),
            std::vector<std::string>{"a1"})
      << "never swept";
  EXPECT_EQ(m.peekFlags(kSweepNet), nullptr) << "planning creates nothing";
  struct Case {
    std::chrono::minutes ago;
    bool planned;
  } cases[] = {{59min, false}, {60min, true}, {-5min, false}};
  for (const auto& c : cases) {
    // flags() creates the entry, which is why the check that planning creates nothing has to come
    // before this loop.
    m.flags(kSweepNet).lastSweep = kSweepNow - c.ago;
    SweepPlan p = PassiveSweep::plan(kSweepNet, m, kSweepNow, 443, registry);
    EXPECT_EQ(!p.isEmpty(), c.planned) << c.ago.count() << " min ago";
    EXPECT_FALSE(p.directCheck);
  }
}

// By successes the ranking is A (10), B (5), C (1). The plan takes the top one and then the first
// with little history, so B is passed over. The registry is handed in reverse to show that the
// order comes from the memory.
TEST(PassiveSweepPlan, TopCandidateAndTheFirstLittleKnownOne) {
  const ServerEndpoint a = sweepEp("s", "A"), b = sweepEp("s", "B"), c = sweepEp("s", "C");
  EndpointMemory m = sweepMemory({{a, 10}, {b, 5}, {c, 1}});
  SweepPlan p = PassiveSweep::plan(kSweepNet, m, kSweepNow, 8080, {c, b, a});
  EXPECT_EQ(sweepDials(p), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(p.candidates[0].port, 8080);

  // A lone endpoint is planned once, not a second time as the little-known one.
  EXPECT_EQ(sweepDials(PassiveSweep::plan(kSweepNet, m, kSweepNow, 443, {a})), std::vector<std::string>{"A"});
  // Relays are never swept; nothing else left gives the empty plan.
  SweepPlan relaysOnly =
      PassiveSweep::plan(kSweepNet, m, kSweepNow, 443, {sweepEp("s", "R", EndpointKind::relay)});
  EXPECT_TRUE(relaysOnly.isEmpty());
  EXPECT_FALSE(relaysOnly.directCheck);
}

// On a marked network the plan is empty until the last direct check is 24 h old, or there has been
// none. B has no history and would join an ordinary sweep, but a direct check takes only A. No
// lastSweep is set, so the hourly limit plays no part.
TEST(PassiveSweepPlan, DailyDirectCheckOnMarkedNetworks) {
  const ServerEndpoint a = sweepEp("s", "A"), b = sweepEp("s", "B");
  for (bool relay : {true, false}) {
    EndpointMemory m = sweepMemory({{a, 3}});
    // A reference into the memory, so each change made through it is seen by the next plan call.
    NetworkFlags& f = m.flags(kSweepNet);
    f.relayRequired = relay;
    // One mark is set per round, to show that either of them is enough.
    f.proxyRequired = !relay;
    f.lastDirectCheck = kSweepNow - 23h;
    EXPECT_TRUE(PassiveSweep::plan(kSweepNet, m, kSweepNow, 443, {a, b}).isEmpty());
    f.lastDirectCheck = kSweepNow - 24h;
    SweepPlan p = PassiveSweep::plan(kSweepNet, m, kSweepNow, 443, {a, b});
    EXPECT_EQ(sweepDials(p), std::vector<std::string>{"A"}) << "only the top direct candidate";
    EXPECT_TRUE(p.directCheck);
    f.lastDirectCheck.reset();
    EXPECT_TRUE(PassiveSweep::plan(kSweepNet, m, kSweepNow, 443, {a, b}).directCheck);
  }
}

// An attempt carries either a time or an error: without a time an exception is stored, which makes
// it a failed one.
RaceAttempt sweepAttempt(const ServerEndpoint& e, std::optional<RaceDuration> elapsed) {
  RaceAttempt a{Candidate{e, 443, 0}, elapsed, nullptr};
  if (!elapsed) a.error = std::make_exception_ptr(std::runtime_error("refused"));
  return a;
}

// The marks are cleared only if the plan was a direct check and a direct endpoint answered. The
// other three cases each miss one of these conditions and must leave the marks alone.
TEST(PassiveSweepLearn, TimesFlagsAndTheDirectCheck) {
  const ServerEndpoint direct = sweepEp("s", "D"), relay = sweepEp("s", "R", EndpointKind::relay);
  struct Case {
    const char* name;
    bool directCheck;
    std::vector<RaceAttempt> attempts;
    bool cleared;
  } cases[] = {
      {"direct answered", true, {sweepAttempt(direct, RaceDuration(42700us))}, true},
      {"only failures", true, {sweepAttempt(direct, std::nullopt)}, false},
      {"relay answered", true, {sweepAttempt(relay, RaceDuration(10ms))}, false},
      {"ordinary sweep", false, {sweepAttempt(direct, RaceDuration(10ms))}, false},
  };
  for (const auto& c : cases) {
    EndpointMemory m;
    NetworkFlags& f = m.flags(kSweepNet);
    f.relayRequired = true;
    f.proxyRequired = true;
    f.failedDirectStreak = 6;
    // The plan has no candidates: learn works from the attempts and needs the plan only for its
    // directCheck flag.
    PassiveSweep::learn(m, kSweepNet, SweepPlan{{}, c.directCheck}, c.attempts, kSweepNow);
    const NetworkFlags& after = *m.peekFlags(kSweepNet);
    EXPECT_EQ(after.lastSweep, kSweepNow) << c.name;
    EXPECT_EQ(after.lastDirectCheck.has_value(), c.directCheck) << c.name;
    EXPECT_EQ(!after.relayRequired && !after.proxyRequired && after.failedDirectStreak == 0, c.cleared)
        << c.name;
    // The check above would also accept a half-cleared network as not cleared, so the relay mark
    // is compared by itself.
    EXPECT_EQ(after.relayRequired, !c.cleared) << c.name;
  }

  EndpointMemory m;
  // 42700 us are stored as 42, cut and not rounded to 43. The failed relay attempt must not create
  // an entry.
  PassiveSweep::learn(m, kSweepNet, SweepPlan{},
                      {sweepAttempt(direct, RaceDuration(42700us)), sweepAttempt(relay, std::nullopt)},
                      kSweepNow);
  const EndpointStat* s = m.peek(kSweepNet, direct);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->tcpMs, std::vector<std::int64_t>{42}) << "whole milliseconds";
  EXPECT_EQ(s->lastTcp, kSweepNow);
  EXPECT_EQ(s->ok, 0) << "a sweep is no connect of a session";
  EXPECT_EQ(m.peek(kSweepNet, relay), nullptr) << "failed attempts leave no stat";
}

// The line counts attempts with a time against all attempts, here 1 of 2, and the plan adds only
// the suffix. due() includes the limit itself: exactly 1 h is due, 1 ms less is not, and no
// earlier time is due at once.
TEST(PassiveSweepLearn, LogLineAndDue) {
  const ServerEndpoint e = sweepEp("s", "D");
  std::vector<RaceAttempt> two{sweepAttempt(e, RaceDuration(5ms)), sweepAttempt(e, std::nullopt)};
  EXPECT_EQ(PassiveSweep::logLine(SweepPlan{{}, false}, two), "sweep: 1/2 answered");
  EXPECT_EQ(PassiveSweep::logLine(SweepPlan{{}, true}, two), "sweep: 1/2 answered (direct check)");
  EXPECT_TRUE(PassiveSweep::detail::due(std::nullopt, 1h, kSweepNow));
  EXPECT_TRUE(PassiveSweep::detail::due(kSweepNow - 1h, 1h, kSweepNow));
  EXPECT_FALSE(PassiveSweep::detail::due(kSweepNow - 1h + 1ms, 1h, kSweepNow));
}

// As the clock is the first member, the loop and the script are created and destroyed within
// virtual time.
struct SweepRunFixture : ::testing::Test {
  rt::ManualClock::Scope clock;
  asio::io_context io;
  ScriptedConnect net;
  std::vector<Candidate> two{Candidate{sweepEp("s", "first"), 443, 0},
                             Candidate{sweepEp("s", "second"), 992, 0}};
};

// The second runs from 200 to 210 ms, while the first is open until 600 ms. Results follow the
// launch order, so index 0 is still the slower one. A null stop test lets every launch go ahead.
TEST_F(SweepRunFixture, SecondLaunchesTwoHundredMsLaterWhileTheFirstConnects) {
  net.script("first", Answer::connect, 600ms);
  net.script("second", Answer::refuse, 10ms);
  auto got = testing::runFor(io, PassiveSweep::run(two, nullptr, net.fn(), std::nullopt), 1min);
  ASSERT_EQ(net.calls().size(), 2u);
  EXPECT_EQ(net.calls()[1].at, 200ms);
  EXPECT_EQ(net.maxInFlight(), 2);
  EXPECT_EQ(net.calls()[0].timeout, 1500ms);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].elapsed, RaceDuration(600ms)) << "launch order kept, though the second ended first";
  EXPECT_TRUE(got[1].failed());
}

TEST_F(SweepRunFixture, TimeOutAndStopTest) {
  net.script("first", Answer::never);
  // The stop test is asked before each launch. The first question gives 1 > 1, false, and "first"
  // starts; the second gives 2 > 1, true, and "second" never does. The run still waits for the
  // attempt already open.
  int asked = 0;
  auto got = testing::runFor(io,
                             PassiveSweep::run(
                                 two, [&] { return ++asked > 1; }, net.fn(), std::nullopt),
                             1min);
  ASSERT_EQ(got.size(), 1u) << "the stop test ended the launches";
  EXPECT_TRUE(got[0].failed()) << "timed out after 1.5 s";
  EXPECT_EQ(net.inFlight(), 0);
  EXPECT_EQ(net.cancelled(), 1);
}

}  // namespace
}  // namespace qb
