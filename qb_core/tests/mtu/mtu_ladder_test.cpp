/*
 * Runs the MTU ladder against a fake path and a fake engine, and checks both what it returns and
 * what it writes to the network flags. For a connect, connectedAt builds the run, the test adjusts
 * single fields, and runFor drives it on an io_context. The tester logs the ranges it was asked to
 * search and the engine the values it was asked to apply, so the order of steps is checked along
 * with the result. A run holds pointers to the tester and the flags, so both must outlive it.
 */
#include "qb_core/mtu/mtu_ladder.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>

#include "qb_core/mtu/mtu_policy.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {

namespace testing {
// The ladder's recording step, which only its runs call.
struct MtuLadderTestView {
  static void verified(NetworkFlags& flags, int mtu, MemoryTime now, bool ceilingBound = false,
                       bool headroom = true, bool manualBound = false) {
    MtuLadder::_verified(flags, mtu, now, ceilingBound, headroom, manualBound);
  }
};
}  // namespace testing

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qb::testing::runFor;

const MemoryTime kLadderNow = *parseIsoTime("2026-06-10T12:00:00Z");

// A path that carries sizes up to `limit`; a run below the limit's reach
// reports the lower bound blocked. `checks` overrides single sizes.
class LimitTester : public MtuTester {
 public:
  explicit LimitTester(int limit) : limit(limit) {}
  int limit;
  std::map<int, MtuProbeOutcome> checks;
  std::vector<std::pair<int, int>> runs;
  std::vector<int> checked;

  asio::awaitable<MtuProbeOutcome> check(int size) override {
    checked.push_back(size);
    if (auto it = checks.find(size); it != checks.end()) co_return it->second;
    co_return size <= limit ? MtuProbeOutcome::ok : MtuProbeOutcome::tooBigPath;
  }
  // Answers from limit alone and ignores checks: for 1280 to 1500, a limit of 1600 gives 1500,
  // 1420 gives 1420, and 1200 gives no mtu but minBlocked. A test can thus let check contradict a
  // search. Overriding this overload hides the others of the base, which the using line below
  // brings back.
  asio::awaitable<MtuProbeResult> run(int min, int max) override {
    runs.emplace_back(min, max);
    MtuProbeResult r;
    r.probes = 10;
    if (limit >= max)
      r.mtu = max;
    else if (limit >= min)
      r.mtu = limit;
    else
      r.minBlocked = true;
    co_return r;
  }
  using MtuTester::run;
};

// The helper's setMtu: applies what it is asked unless told otherwise; a
// value mapped to none fails.
struct FakeMtuEngine {
  std::vector<int> asked;
  std::map<int, std::optional<int>> answers;
  // The lambda keeps this, so the fake must outlive the run that holds it. The request is logged
  // before the answer is looked up, so failed calls are in asked too. A size mapped to none throws
  // inside the coroutine, so the ladder meets the failure when it awaits.
  LiveMtuSetter setter() {
    return [this](int mtu) -> asio::awaitable<int> {
      asked.push_back(mtu);
      auto it = answers.find(mtu);
      if (it == answers.end()) co_return mtu;
      if (!it->second) throw std::runtime_error("setMtu timed out");
      co_return *it->second;
    };
  }
};

MtuLadder::AfterConnect connectedAt(int current, LimitTester& tester, NetworkFlags& flags) {
  MtuLadder::AfterConnect a;
  a.alive = [] { return true; };
  a.traffic = [] { return true; };
  a.engineTakesMtu = true;
  a.ceiling = 1500;
  a.raiseAllowed = true;
  a.current = current;
  a.emergencyAllowed = true;
  a.flags = &flags;
  a.now = kLadderNow;
  a.tester = &tester;
  return a;
}

TEST(MtuLadder, AfterConnectLowersLiveOrAdvises) {
  asio::io_context io;
  {
    LimitTester tester(1420);
    NetworkFlags flags;
    FakeMtuEngine engine;
    auto run = connectedAt(1500, tester, flags);
    run.engine = engine.setter();
    const auto o = runFor(io, MtuLadder::afterConnect(run), 1s);
    EXPECT_EQ(o.toString(),
              "MtuLadderOutcome(measured 1420, keep, live 1420, 1 changes, MtuProbeResult(1420, 10 probes))");
    EXPECT_EQ(tester.runs, (std::vector<std::pair<int, int>>{{1280, 1500}}));
    EXPECT_EQ(engine.asked, std::vector<int>{1420});
    EXPECT_EQ(flags.maxMtu, 1420);
    EXPECT_EQ(flags.measuredMax, 1420);
    EXPECT_EQ(flags.maxMtuVerifiedAt, kLadderNow);
  }
  struct Case {
    int limit;
    bool withEngine;
    // Only whether this is set matters: the 0 in the rows never reaches the engine.
    std::optional<int> setMtuAnswer;  // none: setMtu fails
    MtuAdvice advice;
    std::size_t setMtuCalls;
  } cases[] = {
      {1420, false, 0, MtuAdvice::reconnect, 0},      // gap 80
      {1472, false, 0, MtuAdvice::lowerNextTime, 0},  // gap 28
      {1496, true, 0, MtuAdvice::lowerNextTime, 0},   // gap 4: too small to change live
      {1420, true, std::nullopt, MtuAdvice::reconnect, 1},
  };
  // Without a live change the gap decides: 80 asks for a reconnect, 28 waits for the next connect.
  // When setMtu throws, the gap of 80 falls back to the reconnect, and changes stays 0 because
  // only applied values count.
  for (const auto& c : cases) {
    LimitTester tester(c.limit);
    NetworkFlags flags;
    flags.nextTrial = 1500;
    FakeMtuEngine engine;
    if (!c.setMtuAnswer) engine.answers[c.limit] = std::nullopt;
    auto run = connectedAt(1500, tester, flags);
    if (c.withEngine) run.engine = engine.setter();
    run.trial = true;
    const auto o = runFor(io, MtuLadder::afterConnect(run), 1s);
    EXPECT_EQ(o.advice, c.advice) << c.limit;
    EXPECT_EQ(o.measured, c.limit);
    EXPECT_EQ(o.live, std::nullopt);
    EXPECT_EQ(o.changes, 0);
    EXPECT_EQ(engine.asked.size(), c.setMtuCalls);
    EXPECT_EQ(flags.maxMtu, c.limit);
    EXPECT_EQ(flags.nextTrial, std::nullopt);
    // A trial that found less blocks trials for 30 days.
    EXPECT_EQ(flags.noTrialUntil, kLadderNow + std::chrono::days(30));
  }
}

// 1500 is applied, but the path carries only 1492, so the next step down is asked. That one passes
// and is kept, which makes two changes, no way back to 1400 and no block on later trials.
TEST(MtuLadder, LiveRaiseStopsAtTheFirstStepThatPasses) {
  asio::io_context io;
  LimitTester tester(1492);
  NetworkFlags flags;
  FakeMtuEngine engine;
  auto run = connectedAt(1400, tester, flags);
  run.engine = engine.setter();
  const auto o = runFor(io, MtuLadder::afterConnect(run), 1s);
  EXPECT_EQ(engine.asked, (std::vector<int>{1500, 1492}));
  EXPECT_EQ(o.advice, MtuAdvice::keep);
  EXPECT_EQ(o.live, 1492);
  EXPECT_EQ(o.measured, 1492);
  EXPECT_EQ(o.changes, 2);
  EXPECT_EQ(flags.maxMtu, 1492);
  EXPECT_EQ(flags.measuredMax, 1492);
  EXPECT_EQ(flags.noTrialUntil, std::nullopt);
}

// Every row starts at 1400 on a path that carries just 1400, so no raise can hold. The rows differ
// in how far the ladder gets and whether it has to go back.
TEST(MtuLadder, FailedRaisesRestoreTheMtuAndBlockTrials) {
  asio::io_context io;
  struct Case {
    const char* what;
    std::map<int, std::optional<int>> answers;
    std::vector<int> asked;
    // Counts applied values, not requests: five steps and one restore make 6, while five steps and
    // two restores that throw make 5.
    int changes;
    bool restoreFailed;
  } cases[] = {
      {"every step fails its check", {}, {1500, 1492, 1464, 1450, 1436, 1400}, 6, false},
      {"both restores fail", {{1400, std::nullopt}}, {1500, 1492, 1464, 1450, 1436, 1400, 1400}, 5, true},
      {"the engine applies another value", {{1500, 1400}}, {1500, 1400}, 2, false},
      {"setMtu fails at once: nothing to restore", {{1500, std::nullopt}}, {1500}, 0, false},
  };
  for (const auto& c : cases) {
    LimitTester tester(1400);
    NetworkFlags flags;
    FakeMtuEngine engine;
    // In the third row 1500 comes back as 1400: the ladder stops instead of trying 1492, yet still
    // asks for 1400 once, so there are 2 changes. In the last row nothing was applied, so no
    // restore is asked for.
    engine.answers = c.answers;
    auto run = connectedAt(1400, tester, flags);
    run.engine = engine.setter();
    const auto o = runFor(io, MtuLadder::afterConnect(run), 1s);
    EXPECT_EQ(engine.asked, c.asked) << c.what;
    EXPECT_EQ(o.changes, c.changes) << c.what;
    EXPECT_EQ(o.restoreFailed, c.restoreFailed) << c.what;
    // Failed restores leave the engine at 1436, a size this path does not carry, so the advice
    // becomes a reconnect.
    EXPECT_EQ(o.advice, c.restoreFailed ? MtuAdvice::reconnect : MtuAdvice::keep) << c.what;
    EXPECT_EQ(o.live, std::nullopt) << c.what;
    EXPECT_EQ(o.measured, 1400) << c.what;
    EXPECT_EQ(flags.noTrialUntil, kLadderNow + std::chrono::days(30)) << c.what;
    EXPECT_EQ(o.toString().find("restore failed") != std::string::npos, c.restoreFailed) << c.what;
  }
}

TEST(MtuLadder, RaiseAsksLivenessBeforeEveryStepAndKeepsUnderTheCeiling) {
  asio::io_context io;
  LimitTester tester(1400);
  NetworkFlags flags;
  FakeMtuEngine engine;
  int livenessAsked = 0;
  auto run = connectedAt(1400, tester, flags);
  run.engine = engine.setter();
  run.ceiling = 1470;
  // Asked at every step, skipped ones included: 1500 and 1492 lie above the
  // ceiling, 1464 is tried, and before 1450 the session is gone.
  run.alive = [&] { return ++livenessAsked <= 3; };
  const auto o = runFor(io, MtuLadder::afterConnect(run), 1s);
  // The way back to 1400 is taken although the session has been reported gone, so 1464 does not
  // stay applied.
  EXPECT_EQ(engine.asked, (std::vector<int>{1464, 1400}));
  EXPECT_EQ(o.changes, 2);
}

TEST(MtuLadder, WithoutAnEngineTheNextTrialIsPlanned) {
  asio::io_context io;
  LimitTester tester(1500);
  NetworkFlags flags;
  auto run = connectedAt(1400, tester, flags);
  const auto o = runFor(io, MtuLadder::afterConnect(run), 1s);
  EXPECT_EQ(o.advice, MtuAdvice::keep);
  EXPECT_EQ(flags.nextTrial, 1436);
  EXPECT_EQ(flags.maxMtu, 1400);
  // Bounded by the connect's MTU, not by the path: no measured maximum.
  EXPECT_EQ(flags.measuredMax, std::nullopt);

  // A manual MTU plans nothing; an engine that takes no MTU only measures.
  NetworkFlags manualFlags;
  auto manual = connectedAt(1400, tester, manualFlags);
  manual.manual = true;
  runFor(io, MtuLadder::afterConnect(manual), 1s);
  EXPECT_EQ(manualFlags.nextTrial, std::nullopt);
  EXPECT_EQ(manualFlags.maxMtu, std::nullopt);

  LimitTester plain(1420);
  NetworkFlags untouched;
  auto noMtu = connectedAt(1400, plain, untouched);
  noMtu.engineTakesMtu = false;
  const auto measured = runFor(io, MtuLadder::afterConnect(noMtu), 1s);
  EXPECT_EQ(plain.runs, (std::vector<std::pair<int, int>>{{1280, 1500}}));
  EXPECT_EQ(measured.measured, 1420);
  EXPECT_EQ(untouched, NetworkFlags{});
}

// In these rows a trial goes at most 40 up and not past the ceiling. 1200 gets 1240 and 1460 gets
// 1500, but 1400 gets 1436 and 1430 gets 1464, which are steps of the live raise, rather than 1440
// and 1470. A gap of 10 to the ceiling, 1390 under 1400, still gets a trial; gaps of 4 and 5 get
// none.
TEST(MtuLadder, NextTrialFor) {
  const std::tuple<int, int, std::optional<int>> cases[] = {
      {1400, 1500, 1436}, {1460, 1500, 1500}, {1430, 1500, 1464},         {1200, 1500, 1240},
      {1390, 1400, 1400}, {1395, 1500, 1435}, {1496, 1500, std::nullopt}, {1395, 1400, std::nullopt},
  };
  for (const auto& [current, ceiling, expected] : cases)
    EXPECT_EQ(MtuLadder::nextTrialFor(current, ceiling), expected) << current << " under " << ceiling;
}

// The first search finds its lower bound of 1280 blocked, and the second, from 500 to 1279, finds
// 1200. That is recorded as an emergency value whether or not an engine can apply it.
TEST(MtuLadder, EmergencyBelow1280) {
  asio::io_context io;
  struct Case {
    const char* what;
    bool withEngine;
    std::optional<int> applied;  // what setMtu(1200) answers; none fails
    MtuAdvice advice;
    std::optional<int> live;
    bool hostile;
  } cases[] = {
      {"the engine applies it", true, 1200, MtuAdvice::keep, 1200, false},
      {"the engine applies more than asked", true, 1280, MtuAdvice::keep, 1280, true},
      {"setMtu fails", true, std::nullopt, MtuAdvice::reconnect, std::nullopt, false},
      {"no engine", false, 0, MtuAdvice::reconnect, std::nullopt, false},
  };
  for (const auto& c : cases) {
    LimitTester tester(1200);
    NetworkFlags flags;
    flags.nextTrial = 1450;
    FakeMtuEngine engine;
    engine.answers[1200] = c.applied;
    auto run = connectedAt(1500, tester, flags);
    if (c.withEngine) run.engine = engine.setter();
    const auto o = runFor(io, MtuLadder::afterConnect(run), 1s);
    EXPECT_EQ(tester.runs, (std::vector<std::pair<int, int>>{{1280, 1500}, {500, 1279}})) << c.what;
    EXPECT_TRUE(o.emergency) << c.what;
    EXPECT_EQ(o.advice, c.advice) << c.what;
    EXPECT_EQ(o.measured, 1200) << c.what;
    EXPECT_EQ(o.live, c.live) << c.what;
    EXPECT_EQ(o.changes, c.live ? 1 : 0) << c.what;
    EXPECT_EQ(o.result.mtu, 1200) << c.what;
    EXPECT_EQ(flags.maxMtu, 1200) << c.what;
    EXPECT_TRUE(flags.mtuEmergency) << c.what;
    EXPECT_EQ(flags.mtuEmergencyAt, kLadderNow) << c.what;
    EXPECT_EQ(flags.nextTrial, std::nullopt) << c.what;
    // An engine that answers 1280 to a request for 1200 won't go as low as the path needs, so the
    // network is marked hostile. maxMtu still says 1200, and verifiedMax lifts it to 1280.
    EXPECT_EQ(flags.mtuHostile, c.hostile) << c.what;
    EXPECT_EQ(MtuPolicy::verifiedMax(&flags, kLadderNow), c.hostile ? 1280 : 1200) << c.what;
  }
}

TEST(MtuLadder, EmergencyNeedsALiveSessionWithTrafficAndA1280ThatFails) {
  asio::io_context io;
  auto outcomeWith = [&](auto tweak, LimitTester& tester, NetworkFlags& flags) {
    auto run = connectedAt(1500, tester, flags);
    tweak(run);
    return runFor(io, MtuLadder::afterConnect(run), 1s);
  };
  using Run = MtuLadder::AfterConnect;
  const std::pair<const char*, std::function<void(Run&)>> refusals[] = {
      {"no traffic", [](Run& r) { r.traffic = [] { return false; }; }},
      {"session gone", [](Run& r) { r.alive = [] { return false; }; }},
      {"not allowed", [](Run& r) { r.emergencyAllowed = false; }},
      {"hostile network", [](Run& r) { r.flags->mtuHostile = true; }},
  };
  for (const auto& [what, tweak] : refusals) {
    LimitTester tester(1200);
    NetworkFlags flags;
    const auto o = outcomeWith(tweak, tester, flags);
    EXPECT_FALSE(o.emergency) << what;
    EXPECT_EQ(o.measured, std::nullopt) << what;
    EXPECT_EQ(o.advice, MtuAdvice::keep) << what;
    EXPECT_EQ(flags.maxMtu, std::nullopt) << what;
    EXPECT_EQ(tester.runs.size(), 1u) << what;
  }
  // The search finds a value, but 1280 now passes: nothing is recorded.
  LimitTester flaky(1200);
  // The search still calls 1280 blocked, because it ignores checks; only the single check passes
  // it, and the 1200 found below is dropped.
  flaky.checks[1280] = MtuProbeOutcome::ok;
  NetworkFlags flags;
  const auto o = outcomeWith([](Run&) {}, flaky, flags);
  EXPECT_FALSE(o.emergency);
  EXPECT_EQ(o.result.minBlocked, true);
  EXPECT_EQ(flags.maxMtu, std::nullopt);
}

// The current 1200 is already under 1280, so the search runs from 500 up to it. The answer for
// 1280 sets the hostile mark: a pass and a path refusal both set it, a local refusal does not.
TEST(MtuLadder, LowCurrentMtuMarksAHostileNetwork) {
  asio::io_context io;
  for (auto answer : {MtuProbeOutcome::ok, MtuProbeOutcome::tooBigPath, MtuProbeOutcome::tooBigLocal}) {
    LimitTester tester(1100);
    tester.checks[1280] = answer;
    NetworkFlags flags;
    auto run = connectedAt(1200, tester, flags);
    const auto o = runFor(io, MtuLadder::afterConnect(run), 1s);
    EXPECT_EQ(flags.mtuHostile, answer != MtuProbeOutcome::tooBigLocal) << toString(answer);
    EXPECT_EQ(tester.runs, (std::vector<std::pair<int, int>>{{500, 1200}}));
    EXPECT_EQ(o.measured, 1100);
  }
}

// A search would find 1420 in each row, and the check at 1500 decides what that is worth. A pass
// keeps 1500 and records nothing, a local refusal leaves nothing measured, and only a path refusal
// lets 1420 be recorded.
TEST(MtuLadder, AfterAReconnectALowerReadingMustBeConfirmed) {
  asio::io_context io;
  struct Case {
    MtuProbeOutcome atCurrent;
    std::optional<int> measured;
    std::optional<int> recorded;
  } cases[] = {
      {MtuProbeOutcome::ok, 1500, std::nullopt},
      {MtuProbeOutcome::tooBigLocal, std::nullopt, std::nullopt},
      {MtuProbeOutcome::tooBigPath, 1420, 1420},
  };
  for (const auto& c : cases) {
    LimitTester tester(1420);
    tester.checks[1500] = c.atCurrent;
    NetworkFlags flags;
    auto run = connectedAt(1500, tester, flags);
    run.again = true;
    const auto o = runFor(io, MtuLadder::afterConnect(run), 1s);
    EXPECT_EQ(o.measured, c.measured) << toString(c.atCurrent);
    EXPECT_EQ(flags.maxMtu, c.recorded) << toString(c.atCurrent);
  }
}

TEST(MtuLadder, ReprobeLeavesAFreshSuspicion) {
  asio::io_context io;
  LimitTester tester(1500);
  NetworkFlags flags;
  // At three days the suspicion is old enough for _verified to clear it, but a reprobe renews its
  // time instead.
  flags.pmtuSuspicious = true;
  flags.pmtuSuspiciousAt = kLadderNow - std::chrono::days(3);
  flags.nextTrial = 1450;
  FakeMtuEngine engine;
  MtuLadder::Reprobe run;
  run.current = 1400;
  run.flags = &flags;
  run.tester = &tester;
  run.engine = engine.setter();
  run.now = kLadderNow;
  const auto o = runFor(io, MtuLadder::reprobe(run), 1s);
  EXPECT_EQ(o.measured, 1400);
  EXPECT_EQ(o.advice, MtuAdvice::keep);
  EXPECT_TRUE(flags.pmtuSuspicious);
  EXPECT_EQ(flags.pmtuSuspiciousAt, kLadderNow);
  EXPECT_EQ(flags.nextTrial, std::nullopt);
  EXPECT_TRUE(engine.asked.empty());

  // Lower: changed live; nothing at all: the suspicion stays too.
  tester.limit = 1380;
  const auto lower = runFor(io, MtuLadder::reprobe(run), 1s);
  EXPECT_EQ(lower.live, 1380);
  EXPECT_EQ(engine.asked, std::vector<int>{1380});
  EXPECT_EQ(flags.measuredMax, 1380);
  tester.limit = 1000;
  run.traffic = [] { return false; };
  // Cleared first, since it may still hold kLadderNow from the runs above, and then a run that
  // left it alone would pass the check below.
  flags.pmtuSuspiciousAt.reset();
  const auto none = runFor(io, MtuLadder::reprobe(run), 1s);
  EXPECT_EQ(none.measured, std::nullopt);
  EXPECT_EQ(flags.pmtuSuspiciousAt, kLadderNow);
}

TEST(MtuLadder, VerifiedRecordsOnlyWhatTheMeasurementCouldSee) {
  NetworkFlags emergency;
  emergency.maxMtu = 1200;
  emergency.maxMtuVerifiedAt = kLadderNow;
  emergency.mtuEmergency = true;
  emergency.mtuEmergencyAt = kLadderNow;
  // Bounded by a manual MTU without headroom: nothing recorded, but an
  // emergency value goes once 1280 passes.
  auto f = emergency;
  // Inside qb, testing names qb::testing here, not the namespace of gtest. 1300 is above 1280,
  // which is enough to end the emergency, though a reading held down by a manual MTU can't say how
  // much the path takes.
  testing::MtuLadderTestView::verified(f, 1300, kLadderNow, false, false, true);
  EXPECT_EQ(f.maxMtu, std::nullopt);
  EXPECT_FALSE(f.mtuEmergency);
  EXPECT_EQ(f.measuredMax, std::nullopt);
  f = emergency;
  testing::MtuLadderTestView::verified(f, 1250, kLadderNow, false, false, true);
  EXPECT_EQ(f, emergency);

  // Bounded by the ceiling: recorded only when not below what is verified.
  NetworkFlags verified;
  verified.maxMtu = 1400;
  verified.maxMtuVerifiedAt = kLadderNow - std::chrono::days(1);
  auto lowerCeiling = verified;
  // A ceiling of 1380 hides whether 1400 still fits, so the older value and its time stay.
  testing::MtuLadderTestView::verified(lowerCeiling, 1380, kLadderNow, true, false, false);
  EXPECT_EQ(lowerCeiling, verified);
  auto higherCeiling = verified;
  // 1420 beats the verified 1400 and is recorded, but the ceiling stopped the search, so it is not
  // known to be the path's maximum and measuredMax stays empty.
  testing::MtuLadderTestView::verified(higherCeiling, 1420, kLadderNow, true, false, false);
  EXPECT_EQ(higherCeiling.maxMtu, 1420);
  EXPECT_EQ(higherCeiling.measuredMax, std::nullopt);

  // A suspicion under 24 hours old (or from the future) stays; an older one goes.
  NetworkFlags suspicious;
  suspicious.pmtuSuspicious = true;
  // A time ahead of the clock counts as fresh here, unlike in MtuPolicy's within, where it counts
  // as absent.
  suspicious.pmtuSuspiciousAt = kLadderNow + std::chrono::hours(1);
  testing::MtuLadderTestView::verified(suspicious, 1400, kLadderNow);
  EXPECT_TRUE(suspicious.pmtuSuspicious);
  suspicious.pmtuSuspiciousAt = kLadderNow - std::chrono::hours(24);
  testing::MtuLadderTestView::verified(suspicious, 1400, kLadderNow);
  EXPECT_FALSE(suspicious.pmtuSuspicious);
  EXPECT_EQ(suspicious.pmtuSuspiciousAt, std::nullopt);
}

TEST(MtuLadder, AdviseMeasuresFrom500AndRecordsNothing) {
  asio::io_context io;
  LimitTester tester(900);
  // advise is given no flags to write to. Its one search starts at 500 rather than 1280, so 900 is
  // found without a second search.
  const auto o = runFor(io, MtuLadder::advise(1100, tester), 1s);
  EXPECT_EQ(tester.runs, (std::vector<std::pair<int, int>>{{500, 1100}}));
  EXPECT_EQ(o.toString(), "MtuLadderOutcome(measured 900, keep, 0 changes, MtuProbeResult(900, 10 probes))");
  EXPECT_EQ(toString(MtuAdvice::lowerNextTime), "MtuAdvice.lowerNextTime");
}

}  // namespace
}  // namespace qb
