/*
 * Checks what happens to a session's statistics when the session ends: the summary, the stored
 * record, what the endpoint memory learns, and the timers and flags that must go. One fixture
 * drives the keeper inside the controller, the other builds a keeper over a stand so that its
 * saves and journal reads can be counted. A test launches a session, fills its collector by hand,
 * ends it and inspects the results. The diagnostics store and the endpoint memory hang on the
 * fixture's deps, not on one controller, so tests that loop over cases clear the first and compare
 * the second before and after.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/tests/connection/context_stand.hpp"
#include "app/tests/connection/controller_harness.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using qb::testing::settle;

// The server id here equals the one in statsWinner, and the fingerprint's id is the key the memory
// helpers look up. Change one and winnerStat and congestedBands look in the wrong place.
DiagnosticsEntry statsEntry() {
  DiagnosticsEntry e;
  e.time = MillisTime(std::chrono::milliseconds(1'767'225'600'000));
  e.fingerprint.transport = Transport::wifi;
  e.fingerprint.publicPrefix = "198.51.100.0/24";
  e.serverId = "buc-1";
  return e;
}

SessionTuning statsWinner() {
  SessionTuning t;
  t.winner =
      Candidate{ServerEndpoint{"buc-1", "192.0.2.7", "buc-1.quillbarrow.net", EndpointKind::directIp}, 443};
  return t;
}

// Ten busy minutes: four active windows at 8 Mbit/s down, round trips 30 to
// 50 ms, `stalls` stalls.
void fillBusy(SessionStatsCollector& c, std::int64_t stalls = 0) {
  // Ten minutes in microseconds. Stalls are judged per hour, so this length decides how much a
  // single stall weighs.
  c.coveredUs = 600'000'000;
  // Five windows with an idle last one, in step with the four counted in activeWindows.
  c.downRates = {8, 8, 8, 8, 0};
  c.upRates = {1, 1, 1, 1, 0};
  c.activeWindows = 4;
  c.capacity = 8.5;
  // The median of these is 40, the figure the tests expect both in the summary and in the endpoint
  // memory.
  c.rttMs = {30, 40, 50};
  c.stalls = stalls;
}

// Sessions here are ended through the controller's own keeper, so the effects land in the real
// deps and in the controller's state.
class SessionStatsTest : public ControllerHarness {
 protected:
  // No traffic warm-up holds a session's counters back.
  SessionStatsTest() { deps.notes.trafficWarmup = std::chrono::milliseconds(0); }

  SessionStatsKeeper& stats() { return partsOf(*controller).stats; }

  // A connected session of the current attempt, its statistics summarisable.
  std::shared_ptr<Session> connectedSession(std::int64_t stalls = 0) {
    // The flags are set by hand and no connected status is fed, so no first-connect save happens
    // and the diagnostics store stays empty until the end writes to it.
    auto s = launch(statsWinner(), statsEntry());
    s->connected = true;
    // Without this the summary is still made, but the winner's endpoint learns nothing from it.
    s->handshakeKept = true;
    fillBusy(s->stats, stalls);
    return s;
  }

  EndpointMemory& memory() { return deps.endpointMemory->memory(); }
  // Null means that nothing was learned for the winner's endpoint on this network, so tests use
  // the pointer itself as the check.
  const EndpointStat* winnerStat() {
    return memory().peek(statsEntry().fingerprint.id(), statsWinner().winner->endpoint);
  }
  double congestedBands() { return memory().bandTotals(statsEntry().fingerprint.id(), "buc-1").congested; }
  // Both flags go up first, so that flagsClear afterwards proves the end lowered them and not that
  // they were never raised.
  void showSettingUp() { view().publish({.settingUp = true, .trafficWarmingUp = true}); }
  bool flagsClear() { return !controller->state().settingUp && !controller->state().trafficWarmingUp; }
};

// The statistics over a context of the test's own, beside a controller
// that lends the quick test, the plan gate and the MTU work: the journal
// reads are the test's, and the controller's end is the context's.
class SessionStatsJournalTest : public SessionStatsTest {
 protected:
  struct JournalRead {
    std::optional<std::string> scope;
    rt::LoopClock::time_point at;
  };

  // Uses the controller already made by the test, or makes one. The context must exist before the
  // keeper, which is constructed from it. A test calling this again in a loop gets a new keeper,
  // and earlier references to the old one no longer hold.
  SessionStatsKeeper& keeper() {
    auto& ctl = controller ? *controller : make();
    keeperContext.emplace(stand.context(controller->deps()));
    statsKeeper.emplace(
        *keeperContext,
        SessionStatsKeeper::Parts{partsOf(ctl).measures, partsOf(ctl).planGating, partsOf(ctl).mtu},
        SessionStatsKeeper::Hooks{[this](Session&) { ++saved; }, [] {},
                                  [this](std::optional<std::string> scope) -> boost::asio::awaitable<void> {
                                    // Notes the scope and the loop time, then finishes at once.
                                    // The time lets a test check the gap between two reads on the
                                    // manual clock.
                                    journalReads.push_back({std::move(scope), rt::LoopClock::now()});
                                    co_return;
                                  }});
    return *statsKeeper;
  }
  // The controller the statistics belong to is gone.
  void tearDownStand() {
    // Both marks of a finished controller are set: the stand is no longer mounted and its life has
    // ended.
    stand.mounted = false;
    stand.life.end();
  }

  ContextStand stand;
  std::optional<ControllerContext> keeperContext;
  std::optional<SessionStatsKeeper> statsKeeper;
  std::vector<JournalRead> journalReads;
  int saved = 0;
};

// The first end summarises, stores, learns and stops the timers; further ends may only repeat the
// timers and the flags. The session is spoiled in between so that a second summary would show.
TEST_F(SessionStatsTest, TheEndRunsOncePerSession) {
  make();
  auto s = connectedSession();
  s->statsTimer.emplace(io.get_executor());
  bool checkpointFired = false;
  // Armed for 300 s, so the advance of 301 s below would fire it if the end had left it running.
  s->statsTimer->start(300s, [&] { checkpointFired = true; });
  showSettingUp();

  stats().endSessionStats(*s, true);
  EXPECT_TRUE(s->statsEnded);
  ASSERT_TRUE(s->entry.session);
  EXPECT_EQ(s->entry.session->rttMedianMs, 40);
  ASSERT_EQ(deps.diagnostics->state().size(), 1u);
  EXPECT_EQ(deps.diagnostics->state()[0].session, s->entry.session);
  ASSERT_TRUE(winnerStat());
  // One session adds one value, its median, not its three separate round trips.
  EXPECT_EQ(winnerStat()->rttMs, (std::vector<std::int64_t>{40}));
  EXPECT_TRUE(flagsClear());
  EXPECT_FALSE(s->statsTimer);
  qb::testing::advance(io, 301s);
  EXPECT_FALSE(checkpointFired);

  // Again for the same session: the timers and the flags, nothing else.
  s->stats.rttMs = {90, 90, 90};
  // The round trips are all 90 by now, so a second summary would turn the median from 40 into 90
  // and add a second value to the endpoint's list.
  showSettingUp();
  stats().endSessionStats(*s, true);
  EXPECT_TRUE(flagsClear());
  EXPECT_EQ(s->entry.session->rttMedianMs, 40);
  EXPECT_EQ(deps.diagnostics->state()[0].session->rttMedianMs, 40);
  EXPECT_EQ(winnerStat()->rttMs, (std::vector<std::int64_t>{40}));
  EXPECT_EQ(deps.diagnostics->state().size(), 1u);
  // The timers stop again: a checkpoint armed meanwhile never fires.
  s->statsTimer.emplace(io.get_executor());
  s->statsTimer->start(300s, [&] { checkpointFired = true; });
  stats().endSessionStats(*s, true);
  EXPECT_FALSE(s->statsTimer);
  qb::testing::advance(io, 301s);
  EXPECT_FALSE(checkpointFired);
}

// The session is given everything that would otherwise lead to a summary, a congested band and a
// journal read, so connected being false is what holds them back.
TEST_F(SessionStatsJournalTest, ANeverConnectedSessionOnlyStopsItsTimersAndClearsTheFlags) {
  SessionStatsKeeper& keeper = this->keeper();
  auto s = connectedSession(10);  // congested, were it summarised
  s->connected = false;
  s->planId = "plan-1";
  s->entry.accountScope = "acct-1";
  s->rttSampler =
      std::make_shared<SessionRttSampler>(io.get_executor(), SessionRttSampler::Hooks{}, false, 60s);
  // The test keeps its own share of the sampler, because the end drops the session's and stopped()
  // must still be asked afterwards.
  const auto sampler = s->rttSampler;
  // Each timer fails the test if it fires. They are set to 10 s, and the closing advance of 11 s
  // gives a surviving one the time to do so.
  for (auto* timer : {&s->setupTimer, &s->connectionsTimer, &s->udpTimer}) {
    timer->emplace(io.get_executor());
    (*timer)->start(10s, [] { ADD_FAILURE() << "a set-up timer outlived its session"; });
  }
  s->setupDone.emplace();
  stand.view = stand.view.copyWith({.settingUp = true, .trafficWarmingUp = true});

  keeper.endSessionStats(*s, true);
  settle(io);
  EXPECT_FALSE(stand.view.settingUp || stand.view.trafficWarmingUp);
  EXPECT_FALSE(s->rttSampler);
  EXPECT_TRUE(sampler->stopped());
  EXPECT_FALSE(s->setupTimer || s->connectionsTimer || s->udpTimer);
  // The end completes the event as well, so that code waiting for the set-up is not left hanging
  // on a session that is over.
  ASSERT_TRUE(s->setupDone->isCompleted());
  EXPECT_FALSE(qb::testing::runFor(io, s->setupDone->wait(), 1s));
  // Not summarised, learned, saved, banded, nor its journal read.
  EXPECT_FALSE(s->entry.session);
  EXPECT_EQ(saved, 0);
  EXPECT_TRUE(deps.diagnostics->state().empty());
  EXPECT_FALSE(winnerStat());
  EXPECT_EQ(congestedBands(), 0);
  EXPECT_TRUE(journalReads.empty());
  qb::testing::advance(io, 11s);
}

// Drives whole status sequences through the controller, unlike the tests that call endSessionStats
// directly. The store must hold one record after each end, so the end updates the record saved at
// the first connect and does not add another.
TEST_F(SessionStatsTest, EveryEndOfASessionSavesItsStatistics) {
  // The end saves a remote disconnect's statistics itself; a disconnect's
  // are saved by the pipeline after it, an error's with the error's record.
  struct Case {
    VpnStatus end;
    bool errorRecorded;
  } cases[] = {
      {statusOf(VpnState::error, "buc-1", "remote_disconnect"), false},
      {statusOf(VpnState::error, "buc-1", "server_busy"), true},
      {statusOf(VpnState::disconnected, "buc-1"), false},
  };
  for (const auto& c : cases) {
    make();
    // The store outlives the controller of the previous case, whose record would break the size
    // checks.
    deps.diagnostics->clear();
    auto s = launch(statsWinner(), statsEntry());
    feed(statusOf(VpnState::connected, "buc-1"));
    ASSERT_TRUE(s->connected);
    ASSERT_EQ(deps.diagnostics->state().size(), 1u);  // the first connect's save
    fillBusy(s->stats);

    feed(c.end);
    // A plain disconnect has no error code, so the word used in its place must not be found among
    // the stored errors.
    const std::string code = c.end.errorCode.value_or("disconnected");
    EXPECT_TRUE(s->statsEnded) << code;
    EXPECT_TRUE(s->entry.session) << code;  // summarised either way
    ASSERT_EQ(deps.diagnostics->state().size(), 1u) << code;
    const DiagnosticsEntry& stored = deps.diagnostics->state()[0];
    EXPECT_EQ(stored.session, s->entry.session) << code;
    const bool errorRecorded =
        std::find(stored.errors.begin(), stored.errors.end(), code) != stored.errors.end();
    EXPECT_EQ(errorRecorded, c.errorRecorded) << code;
  }
}

// A learning with one experiment waiting for its journal entry.
constexpr const char* kStatsPendingLearning =
    R"({"schema": 1, "pending": {"s-1": {"sessionId": "s-1", "planId": "p-1", "contextKey": "k",)"
    R"( "purpose": "challenger", "atMs": 1, "userStarted": false}}})";

// The first read comes at once and the second two seconds later, if experiments are still pending
// and the account scope is known. Without a plan or a connection there is no read at all. Each row
// removes one condition from the first row.
TEST_F(SessionStatsJournalTest, AnAutomaticSessionReadsTheJournalAgainWhileExperimentsArePending) {
  struct Case {
    const char* name;
    const char* learning;
    std::optional<std::string> scope;
    bool planned, connected;
    std::size_t reads;
  } cases[] = {
      {"pending", kStatsPendingLearning, "acct-1", true, true, 2},
      {"nothing pending", R"({"schema": 1, "pending": {}})", "acct-1", true, true, 1},
      {"no learning", nullptr, "acct-1", true, true, 1},
      {"scope unknown", kStatsPendingLearning, std::nullopt, true, true, 1},
      {"no plan", kStatsPendingLearning, "acct-1", false, true, 0},
      {"never connected", kStatsPendingLearning, "acct-1", true, false, 0},
  };
  for (const auto& c : cases) {
    make();
    journalReads.clear();
    SessionStatsKeeper& keeper = this->keeper();
    if (c.learning) {
      deps.learning->save(AutoLearning::fromJson(boost::json::parse(c.learning), {}));
    } else {
      deps.learning->clear();
    }
    auto s = connectedSession();
    s->connected = c.connected;
    if (c.planned) s->planId = "plan-1";
    s->entry.accountScope = c.scope;
    const auto start = rt::LoopClock::now();
    keeper.endSessionStats(*s, false);
    settle(io);
    // Before the two seconds are up at most one read has happened: rows expecting 2 or 1 show 1
    // here, rows expecting 0 show 0.
    EXPECT_EQ(journalReads.size(), std::min<std::size_t>(c.reads, 1)) << c.name;
    // Stops one millisecond short of the second read; the next advance of 1 ms reaches exactly
    // 2000 ms.
    qb::testing::advance(io, 1999ms);
    EXPECT_EQ(journalReads.size(), std::min<std::size_t>(c.reads, 1)) << c.name;
    qb::testing::advance(io, 1ms);
    ASSERT_EQ(journalReads.size(), c.reads) << c.name;
    for (std::size_t i = 0; i < c.reads; ++i) {
      EXPECT_EQ(journalReads[i].scope, c.scope) << c.name;
      // Read 0 is due at 0 s and read 1 at 2 s after the end.
      EXPECT_EQ(journalReads[i].at - start, std::chrono::seconds(2 * static_cast<int>(i))) << c.name;
    }
  }
}

// The wait between the two reads can outlast the controller, so the keeper has to look again
// before the second read.
TEST_F(SessionStatsJournalTest, NoSecondJournalReadAfterTheControllerIsGone) {
  SessionStatsKeeper& keeper = this->keeper();
  deps.learning->save(AutoLearning::fromJson(boost::json::parse(kStatsPendingLearning), {}));
  auto s = connectedSession();
  s->planId = "plan-1";
  s->entry.accountScope = "acct-1";
  keeper.endSessionStats(*s, false);
  settle(io);
  ASSERT_EQ(journalReads.size(), 1u);
  tearDownStand();
  // Three seconds pass the two-second mark, so a second read would have shown by now.
  qb::testing::advance(io, 3s);
  EXPECT_EQ(journalReads.size(), 1u);
  // Closed after the controller is gone: the timers stop, nothing is learned.
  auto late = connectedSession();
  late->setupDone.emplace();
  keeper.endSessionStats(*late, true);
  EXPECT_TRUE(late->setupDone->isCompleted());
  EXPECT_FALSE(late->entry.session);
}

// Congestion has two separate triggers, stalls per hour and a p95 above three times the median.
// The rows test each alone and, for the second, the exact border.
TEST_F(SessionStatsTest, CongestedStatisticsCountACongestedBand) {
  // Twenty round trips at 20 ms but the two slowest (p95: the 19th).
  auto withTail = [](std::int64_t slow) {
    // Eighteen values of 20 and two slow ones placed in the middle, so the samples are not in
    // order. Sorted, the slow ones are the 19th and 20th, and 95 percent of 20 is the 19th.
    std::deque<std::int64_t> rtt(18, 20);
    rtt.insert(rtt.begin() + 5, {slow, slow});
    return rtt;
  };
  struct Case {
    const char* name;
    std::int64_t stalls;
    std::deque<std::int64_t> rtt;
    bool congested;
  } cases[] = {
      {"four stalls an hour", 1, {30, 40, 50}, true},  // one in ten minutes counts as six an hour
      {"calm", 0, {30, 40, 50}, false},
      {"late round trips", 0, withTail(61), true},         // p95 61 above 3 x 20
      {"three times the median", 0, withTail(60), false},  // 60 is not above it
  };
  for (const auto& c : cases) {
    make();
    auto s = connectedSession(c.stalls);
    s->stats.rttMs = c.rtt;
    // Bands of earlier cases stay in the memory, so the case is judged by the increase: 1 if
    // congested, otherwise 0.
    const double before = congestedBands();  // the memory outlives each controller
    stats().endSessionStats(*s, false);
    EXPECT_EQ(congestedBands() - before, c.congested ? 1 : 0) << c.name;
  }
}

// The session is summarised as usual, but its round trips belong to a server other than the winner
// and must not be credited to the winner's endpoint.
TEST_F(SessionStatsTest, TheEndpointLearnsOnlyFromTheServerThatCarriedTheSession) {
  make();
  auto s = connectedSession();
  s->handshakeKept = false;  // another server carried it
  stats().endSessionStats(*s, false);
  EXPECT_TRUE(s->entry.session);
  EXPECT_FALSE(winnerStat());
}

// A server passed in wins over the record's own, which is the fallback. With neither, the band is
// dropped.
TEST_F(SessionStatsTest, ABandGoesToTheGivenServerOrTheRecordsAndNeedsOne) {
  make();
  const std::string net = statsEntry().fingerprint.id();
  DiagnosticsEntry entry = statsEntry();
  stats().recordBand(entry, BandOutcome::ok, std::nullopt);
  stats().recordBand(entry, BandOutcome::fail, "buc-2");
  entry.serverId.reset();
  stats().recordBand(entry, BandOutcome::capacity, std::nullopt);
  stats().recordBand(entry, BandOutcome::capacity, "");
  const auto& bands = memory();
  EXPECT_EQ(bands.bandTotals(net, "buc-1").ok, 1);
  EXPECT_EQ(bands.bandTotals(net, "buc-1").total(), 1);
  EXPECT_EQ(bands.bandTotals(net, "buc-2").fail, 1);
  EXPECT_EQ(bands.bandTotals(net, "buc-2").total(), 1);
  // Two servers, so the capacity bands without a server did not create an entry of their own.
  EXPECT_EQ(bands.bands().at(net).servers.size(), 2u);
}

}  // namespace
}  // namespace qb::app::testing
