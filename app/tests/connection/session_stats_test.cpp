#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/tests/connection/controller_fixture.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using qb::testing::settle;

// The controller with the real end of the statistics (the other steps of
// the pipeline recorded by name), counting the journal reads.
class StatsController : public TestController {
 public:
  using ConnectionController::_learnSession;
  using ConnectionController::_summarise;
  using TestController::TestController;

  void _endSessionStats(Session& s, bool save) override {
    note(save ? "endSessionStats(save)" : "endSessionStats");
    ConnectionController::_endSessionStats(s, save);
  }
  void _stopSessionStats(Session& s) override {
    note("stopSessionStats");
    ConnectionController::_stopSessionStats(s);
  }
  void _recordBand(const DiagnosticsEntry& entry, BandOutcome outcome,
                   const std::optional<std::string>& serverId) override {
    TestController::_recordBand(entry, outcome, serverId);
    ConnectionController::_recordBand(entry, outcome, serverId);
  }

  struct JournalRead {
    std::optional<std::string> scope;
    rt::LoopClock::time_point at;
  };
  std::vector<JournalRead> journalReads;

 protected:
  boost::asio::awaitable<void> _ingestJournalFor(std::optional<std::string> scope) override {
    journalReads.push_back({std::move(scope), rt::LoopClock::now()});
    co_return;
  }
};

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
  c.coveredUs = 600'000'000;
  c.downRates = {8, 8, 8, 8, 0};
  c.upRates = {1, 1, 1, 1, 0};
  c.activeWindows = 4;
  c.capacity = 8.5;
  c.rttMs = {30, 40, 50};
  c.stalls = stalls;
}

class SessionStatsTest : public ControllerTest {
 protected:
  StatsController& makeStats() {
    controller = std::make_unique<StatsController>(deps);
    controller->build();
    settle(io);
    controller->calls.clear();
    return static_cast<StatsController&>(*controller);
  }

  // A connected session of the current attempt, its statistics summarisable.
  std::shared_ptr<Session> connectedSession(StatsController& ctl, std::int64_t stalls = 0) {
    auto s = ctl.launch(statsWinner(), statsEntry());
    s->connected = true;
    s->handshakeKept = true;
    fillBusy(s->stats, stalls);
    return s;
  }

  const EndpointStat* winnerStat(StatsController& ctl) {
    return ctl._memory().memory().peek(statsEntry().fingerprint.id(), statsWinner().winner->endpoint);
  }
  double congestedBands(StatsController& ctl) {
    return ctl._memory().memory().bandTotals(statsEntry().fingerprint.id(), "buc-1").congested;
  }
  void showSettingUp(StatsController& ctl) { ctl._publish({.settingUp = true, .trafficWarmingUp = true}); }
  bool flagsClear(StatsController& ctl) { return !ctl.state().settingUp && !ctl.state().trafficWarmingUp; }
};

TEST_F(SessionStatsTest, TheEndRunsOncePerSession) {
  auto& ctl = makeStats();
  auto s = connectedSession(ctl);
  s->statsTimer.emplace(io.get_executor());
  bool checkpointFired = false;
  s->statsTimer->start(300s, [&] { checkpointFired = true; });
  showSettingUp(ctl);

  ctl._endSessionStats(*s, true);
  EXPECT_TRUE(s->statsEnded);
  ASSERT_TRUE(s->entry.session);
  EXPECT_EQ(s->entry.session->rttMedianMs, 40);
  ASSERT_EQ(deps.diagnostics->state().size(), 1u);
  EXPECT_EQ(deps.diagnostics->state()[0].session, s->entry.session);
  ASSERT_TRUE(winnerStat(ctl));
  EXPECT_EQ(winnerStat(ctl)->rttMs, (std::vector<std::int64_t>{40}));
  EXPECT_TRUE(flagsClear(ctl));
  EXPECT_FALSE(s->statsTimer);
  qb::testing::advance(io, 301s);
  EXPECT_FALSE(checkpointFired);

  // Again for the same session: the timers and the flags, nothing else.
  s->stats.rttMs = {90, 90, 90};
  showSettingUp(ctl);
  ctl._endSessionStats(*s, true);
  EXPECT_TRUE(flagsClear(ctl));
  EXPECT_EQ(s->entry.session->rttMedianMs, 40);
  EXPECT_EQ(deps.diagnostics->state()[0].session->rttMedianMs, 40);
  EXPECT_EQ(winnerStat(ctl)->rttMs, (std::vector<std::int64_t>{40}));
  EXPECT_EQ(ctl.calls, (std::vector<std::string>{"endSessionStats(save)", "stopSessionStats",
                                                 "endSessionStats(save)", "stopSessionStats"}));
}

TEST_F(SessionStatsTest, ANeverConnectedSessionOnlyStopsItsTimersAndClearsTheFlags) {
  auto& ctl = makeStats();
  auto s = connectedSession(ctl, 10);  // congested, were it summarised
  s->connected = false;
  s->planId = "plan-1";
  s->entry.accountScope = "acct-1";
  s->rttSampler =
      std::make_shared<SessionRttSampler>(io.get_executor(), SessionRttSampler::Hooks{}, false, 60s);
  const auto sampler = s->rttSampler;
  for (auto* timer : {&s->setupTimer, &s->connectionsTimer, &s->udpTimer}) {
    timer->emplace(io.get_executor());
    (*timer)->start(10s, [] { ADD_FAILURE() << "a set-up timer outlived its session"; });
  }
  s->setupDone.emplace();
  showSettingUp(ctl);

  ctl._endSessionStats(*s, true);
  settle(io);
  EXPECT_TRUE(flagsClear(ctl));
  EXPECT_FALSE(s->rttSampler);
  EXPECT_TRUE(sampler->stopped());
  EXPECT_FALSE(s->setupTimer || s->connectionsTimer || s->udpTimer);
  ASSERT_TRUE(s->setupDone->isCompleted());
  EXPECT_FALSE(qb::testing::runFor(io, s->setupDone->wait(), 1s));
  // Not summarised, learned, saved, banded, nor its journal read.
  EXPECT_FALSE(s->entry.session);
  EXPECT_TRUE(deps.diagnostics->state().empty());
  EXPECT_FALSE(winnerStat(ctl));
  EXPECT_EQ(congestedBands(ctl), 0);
  EXPECT_TRUE(ctl.journalReads.empty());
  qb::testing::advance(io, 11s);
}

TEST_F(SessionStatsTest, OnlySomeEndsOfASessionSaveItsStatistics) {
  struct Case {
    VpnStatus end;
    const char* call;
    bool statsInHistory;  // by the end itself or by the caller's own save
  } cases[] = {
      {statusOf(VpnState::error, "buc-1", "remote_disconnect"), "endSessionStats(save)", true},
      {statusOf(VpnState::error, "buc-1", "server_busy"), "endSessionStats", false},
      {statusOf(VpnState::disconnected, "buc-1"), "endSessionStats", true},
  };
  for (const auto& c : cases) {
    auto& ctl = makeStats();
    deps.diagnostics->clear();
    auto s = ctl.launch(statsWinner(), statsEntry());
    feed(statusOf(VpnState::connected, "buc-1"));
    ASSERT_TRUE(s->connected);
    ASSERT_EQ(deps.diagnostics->state().size(), 1u);  // the first connect's save
    fillBusy(s->stats);
    takeCalls();

    feed(c.end);
    settle(io);
    const auto calls = takeCalls();
    const std::string code = c.end.errorCode.value_or("disconnected");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string(c.call)), 1) << code;
    EXPECT_TRUE(s->entry.session) << code;  // summarised either way
    ASSERT_EQ(deps.diagnostics->state().size(), 1u) << code;
    EXPECT_EQ(deps.diagnostics->state()[0].session.has_value(), c.statsInHistory) << code;
  }
}

// A learning with one experiment waiting for its journal entry.
constexpr const char* kStatsPendingLearning =
    R"({"schema": 1, "pending": {"s-1": {"sessionId": "s-1", "planId": "p-1", "contextKey": "k",)"
    R"( "purpose": "challenger", "atMs": 1, "userStarted": false}}})";

TEST_F(SessionStatsTest, AnAutomaticSessionReadsTheJournalAgainWhileExperimentsArePending) {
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
    auto& ctl = makeStats();
    if (c.learning) {
      deps.learning->save(AutoLearning::fromJson(boost::json::parse(c.learning), {}));
    } else {
      deps.learning->clear();
    }
    auto s = connectedSession(ctl);
    s->connected = c.connected;
    if (c.planned) s->planId = "plan-1";
    s->entry.accountScope = c.scope;
    const auto start = rt::LoopClock::now();
    ctl._endSessionStats(*s, false);
    settle(io);
    EXPECT_EQ(ctl.journalReads.size(), std::min<std::size_t>(c.reads, 1)) << c.name;
    qb::testing::advance(io, 1999ms);
    EXPECT_EQ(ctl.journalReads.size(), std::min<std::size_t>(c.reads, 1)) << c.name;
    qb::testing::advance(io, 1ms);
    ASSERT_EQ(ctl.journalReads.size(), c.reads) << c.name;
    for (std::size_t i = 0; i < c.reads; ++i) {
      EXPECT_EQ(ctl.journalReads[i].scope, c.scope) << c.name;
      EXPECT_EQ(ctl.journalReads[i].at - start, std::chrono::seconds(2 * static_cast<int>(i))) << c.name;
    }
  }
}

TEST_F(SessionStatsTest, NoSecondJournalReadAfterTheControllerIsGone) {
  auto& ctl = makeStats();
  deps.learning->save(AutoLearning::fromJson(boost::json::parse(kStatsPendingLearning), {}));
  auto s = connectedSession(ctl);
  s->planId = "plan-1";
  s->entry.accountScope = "acct-1";
  ctl._endSessionStats(*s, false);
  settle(io);
  ASSERT_EQ(ctl.journalReads.size(), 1u);
  ctl.tearDown();
  qb::testing::advance(io, 3s);
  EXPECT_EQ(ctl.journalReads.size(), 1u);
  // Closed after the controller is gone: the timers stop, nothing is learned.
  auto late = connectedSession(ctl);
  late->setupDone.emplace();
  ctl._endSessionStats(*late, true);
  EXPECT_TRUE(late->setupDone->isCompleted());
  EXPECT_FALSE(late->entry.session);
}

TEST_F(SessionStatsTest, CongestedStatisticsCountACongestedBand) {
  // Twenty round trips at 20 ms but the two slowest (p95: the 19th).
  auto withTail = [](std::int64_t slow) {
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
    auto& ctl = makeStats();
    auto s = connectedSession(ctl, c.stalls);
    s->stats.rttMs = c.rtt;
    const double before = congestedBands(ctl);  // the memory outlives each controller
    ctl._endSessionStats(*s, false);
    EXPECT_EQ(congestedBands(ctl) - before, c.congested ? 1 : 0) << c.name;
    const auto calls = takeCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "recordBand - congested"), c.congested ? 1 : 0)
        << c.name;
  }
}

TEST_F(SessionStatsTest, TheEndpointLearnsOnlyFromTheServerThatCarriedTheSession) {
  auto& ctl = makeStats();
  auto s = connectedSession(ctl);
  s->handshakeKept = false;  // another server carried it
  ctl._endSessionStats(*s, false);
  EXPECT_TRUE(s->entry.session);
  EXPECT_FALSE(winnerStat(ctl));
}

TEST_F(SessionStatsTest, ABandGoesToTheGivenServerOrTheRecordsAndNeedsOne) {
  auto& ctl = makeStats();
  const std::string net = statsEntry().fingerprint.id();
  DiagnosticsEntry entry = statsEntry();
  ctl._recordBand(entry, BandOutcome::ok, std::nullopt);
  ctl._recordBand(entry, BandOutcome::fail, "buc-2");
  entry.serverId.reset();
  ctl._recordBand(entry, BandOutcome::capacity, std::nullopt);
  ctl._recordBand(entry, BandOutcome::capacity, "");
  const auto& memory = ctl._memory().memory();
  EXPECT_EQ(memory.bandTotals(net, "buc-1").ok, 1);
  EXPECT_EQ(memory.bandTotals(net, "buc-1").total(), 1);
  EXPECT_EQ(memory.bandTotals(net, "buc-2").fail, 1);
  EXPECT_EQ(memory.bandTotals(net, "buc-2").total(), 1);
  EXPECT_EQ(memory.bands().at(net).servers.size(), 2u);
}

}  // namespace
}  // namespace qb::app::testing
