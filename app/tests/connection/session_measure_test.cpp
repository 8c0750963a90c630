/*
 * Runs the measuring of a connected session against a real controller: the quick test, the rules
 * that leave it out, CPU sampling, the round trip sampler, the traffic counters and the periodic
 * session summary. A test typically calls make(), opens a session with connected() and starts a
 * measurement with measure(), then compares the session's entry, the diagnostics store and the
 * log. The network functions are replaced in deps.tuning and read the fixture's fields at call
 * time, so a test may change an answer between two sessions. Time moves through runFor() and
 * advance(), and the day rules take their dates from the manual clock.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "app/tests/connection/controller_harness.hpp"
#include "qb_core/optimizer/experiment_ledger.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
using qb::testing::settle;

// The server id matches the one in the statuses from connectedStatus(), so record and engine speak
// of the same server. The fixed time does for tests without a day rule; the others overwrite it
// with the manual clock's time.
DiagnosticsEntry measureEntry(Transport transport = Transport::wifi) {
  DiagnosticsEntry e;
  e.time = MillisTime(std::chrono::milliseconds(1'767'225'600'000));  // 2026-01-01T00:00Z
  e.fingerprint.transport = transport;
  e.fingerprint.publicPrefix = "198.51.100.0/24";
  e.serverId = "buc-1";
  return e;
}

// The statuses that a test sends while it runs, each after the one before.
struct DuringTest {
  // One status is sent for each element, so an empty list sends none. An empty element is a status
  // without a CPU reading.
  std::vector<std::optional<double>> cpu;
  // Put into every status sent during the test; with an empty cpu list it reaches nobody.
  std::optional<bool> udpAfter;
};

// A real controller whose quick test, node point check and round trip
// answer from the fixture; the statuses a test sends while it runs reach the
// controller through the engine's stream.
class SessionMeasureTest : public ControllerHarness {
 protected:
  // The replacements go into deps before a test calls make(). They capture the fixture, not its
  // values, which is why answer, during or nodeProblem can still be set after the controller
  // exists.
  SessionMeasureTest() {
    // No traffic warm-up holds a session's counters back.
    deps.notes.trafficWarmup = std::chrono::milliseconds(0);
    // Stands in for the quick test: it notes what it was asked, plays the planned statuses and
    // returns the planned answer. The statuses come before the return, so the controller handles
    // them while its measurement is still waiting.
    deps.tuning.throughputTest = [this](ThroughputTestArgs args) -> boost::asio::awaitable<ThroughputResult> {
      asked.push_back(args);
      for (const auto& cpu : during.cpu) {
        VpnStatus st = connectedStatus(during.udpAfter);
        st.cpuPercent = cpu;
        co_await deliver(st);
        // Spreads the readings over the clock's time. Four readings take 2 s, well inside the 60 s
        // that measure() allows.
        co_await rt::sleepFor(500ms);
      }
      // The session is already over when the answer comes back, so the code after the wait has to
      // notice that by itself.
      if (endInTest) co_await deliver(statusOf(VpnState::disconnected, "buc-1"));
      co_return answer;
    };
    // No probe leaves the test: the node point and the round trip answer
    // from the fixture.
    deps.tuning.nodeEndpointCheck =
        [this](SpeedEndpoint point) -> boost::asio::awaitable<std::optional<std::string>> {
      checkedPoints.push_back(point);
      co_return nodeProblem;
    };
    deps.tuning.sessionRttProbe =
        [this]() -> boost::asio::awaitable<std::optional<std::chrono::microseconds>> {
      ++rttProbes;
      co_return rttAnswer;
    };
  }

  SessionMeasure& measures() { return partsOf(*controller).measures; }

  // From inside a coroutine: one status through the engine's stream, handed
  // to the controller before the coroutine goes on.
  boost::asio::awaitable<void> deliver(const VpnStatus& status) {
    // The engine's emit() only queues the delivery. The post below lines up behind it on the same
    // loop, so the coroutine resumes after the listeners have run; without it a test could go on
    // before the controller saw the status.
    engine->emit(status);
    co_await boost::asio::post(io.get_executor(), boost::asio::use_awaitable);
  }

  // Without an argument the status leaves UDP unknown, which the tests treat differently from
  // false.
  VpnStatus connectedStatus(std::optional<bool> udp = std::nullopt) {
    VpnStatus st = statusOf(VpnState::connected, "buc-1");
    st.udpActive = udp;
    return st;
  }

  // A connected session of the current attempt.
  std::shared_ptr<Session> connected(DiagnosticsEntry entry = measureEntry(),
                                     std::optional<bool> udp = std::nullopt) {
    SessionTuning t;
    t.mtuPlanned = true;
    // This reason comes back at the end of the quick test's log line, as "; why: new network".
    t.measureWhy = "new network";
    // The launch has to come before the status, which otherwise would find no session of this
    // attempt to mark as connected.
    auto s = launch(std::move(t), std::move(entry));
    feed(connectedStatus(udp));
    return s;
  }

  // The coroutine has 60 s of loop time to finish. The flag ends up in the entry's duringSetup.
  void measure(const std::shared_ptr<Session>& s, bool duringSetup = false) {
    runFor(io, measures().measure(s, duringSetup), 60s);
  }

  // The Automatic plan run in force, planted with its id.
  PlanRun& planRun(const char* id) {
    // emplace() replaces any earlier run with a fresh one, so nothing carries over from the round
    // before. The reference lets a caller fill in more, such as the context.
    PlanRun& run = view().planRun().emplace();
    run.id = id;
    return run;
  }

  static ThroughputResult measured() {
    ThroughputResult r;
    r.latency = 21ms;
    // Exactly representable in binary, so the tests can compare with ==. The log prints it with
    // one decimal as 48.2, not 48.3.
    r.downMbps = 48.25;
    r.upMbps = 9.5;
    r.server = "node";
    r.bytesDown = 12'500'000;
    r.bytesUp = 3'000'000;
    return r;
  }

  // Counts the records in the store, not the writes. The connect saves the record and a finished
  // test saves it again, yet the count stays 1.
  std::size_t saves() const { return deps.diagnostics->state().size(); }

  ThroughputResult answer = measured();
  DuringTest during;
  bool endInTest = false;
  std::vector<ThroughputTestArgs> asked;
  std::vector<SpeedEndpoint> checkedPoints;
  std::optional<std::string> nodeProblem;
  int rttProbes = 0;
  std::optional<std::chrono::microseconds> rttAnswer = std::chrono::microseconds(42'400);
};

TEST_F(SessionMeasureTest, TheResultGoesIntoTheRecordWithTheCpuAndUdpReadings) {
  struct Case {
    const char* name;
    std::optional<bool> udpBefore;
    DuringTest during;
    // Only usable readings enter the figures. For 30, 50, none and 40 the average is (30 + 50 +
    // 40) / 3 = 40 and the maximum 50; counting the missing one as 0 would give 30. If no usable
    // reading is left, as with 250 and -1, both stay empty.
    std::optional<double> cpuAvg;
    std::optional<double> cpuMax;
    // Three-valued: UDP off before the test and unknown afterwards gives unknown, not false. False
    // is expected only where both sides said false.
    std::optional<bool> overUdp;
  } cases[] = {
      {"no CPU reading in any status", false, {{std::nullopt, std::nullopt}, false}, {}, {}, false},
      {"readings averaged", std::nullopt, {{30.0, 50.0, std::nullopt, 40.0}, true}, 40.0, 50.0, true},
      {"UDP on before the test only", true, {{}, std::nullopt}, {}, {}, true},
      {"UDP unknown after the test", false, {{12.0}, std::nullopt}, 12.0, 12.0, std::nullopt},
      {"a reading out of range is none", false, {{250.0, -1.0}, false}, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    // The store and the log belong to the fixture and outlive the controller that make() replaces,
    // so each case empties them; otherwise the counts and log checks below would see the case
    // before.
    deps.diagnostics->clear();
    log->lines.clear();
    during = c.during;
    auto s = connected(measureEntry(), c.udpBefore);
    // Planted to show that a result without errors leaves the errors already in the record alone.
    s->entry.errors = {"earlier"};
    measure(s, true);

    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(asked.back().metered);
    EXPECT_EQ(asked.back().serverId, "buc-1");
    const DiagnosticsEntry& e = s->entry;
    EXPECT_EQ(e.latency, 21ms);
    EXPECT_EQ(e.downMbps, 48.25);
    EXPECT_EQ(e.upMbps, 9.5);
    EXPECT_EQ(e.errors, std::vector<std::string>{"earlier"});
    EXPECT_EQ(e.cpuAvg, c.cpuAvg);
    EXPECT_EQ(e.cpuMax, c.cpuMax);
    EXPECT_EQ(e.measuredOverUdp, c.overUdp);
    EXPECT_TRUE(e.duringSetup);
    EXPECT_EQ(e.metered, false);
    // The list that collects CPU readings is there only while a test samples; one left behind
    // would go on taking readings from later statuses.
    EXPECT_FALSE(view().cpuPercents());
    ASSERT_EQ(saves(), 1u);
    EXPECT_EQ(deps.diagnostics->state()[0].downMbps, 48.25);
    EXPECT_TRUE(
        logged("quick test: moved 12.5 MB (12500000 B) down, 3.0 MB (3000000 B) up (48.2 / 9.5 Mbit/s)"
               "; why: new network"));
    asked.clear();
  }
}

TEST_F(SessionMeasureTest, TheLogLineOfATest) {
  // A result with nothing measured: sizes print as "?", rates as "-", the errors are joined by
  // commas, and an empty reason drops the "why" part.
  ThroughputResult nothing;
  nothing.errors = {"latency", "download"};
  EXPECT_EQ(SessionMeasure::quickTestLine("quick test", nothing, true, ""),
            "quick test: moved ? down, ? up (- / - Mbit/s, metered sizes, errors latency,download)");
  ThroughputResult some = measured();
  some.upMbps.reset();
  // A size of zero prints as "?" just like one never measured, so the line does not claim that 0
  // bytes were moved.
  some.bytesUp = 0;
  EXPECT_EQ(SessionMeasure::quickTestLine("test now", some, false, "tuner"),
            "test now: moved 12.5 MB (12500000 B) down, ? up (48.2 / - Mbit/s); why: tuner");
}

TEST_F(SessionMeasureTest, AnUnansweredPointHoldsTheServersTestsForAnHour) {
  make();
  answer = ThroughputResult::only("testPointUnreachable");
  auto s = connected();
  measure(s);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(s->entry.errors, std::vector<std::string>{"testPointUnreachable"});
  EXPECT_FALSE(s->entry.downMbps);
  ASSERT_EQ(saves(), 1u);
  EXPECT_EQ(deps.diagnostics->state()[0].errors, std::vector<std::string>{"testPointUnreachable"});
  // The failed check is also kept on the session, together with the server it was made for.
  EXPECT_EQ(s->checkServerId, "buc-1");
  EXPECT_FALSE(s->checkOk);

  // 30 minutes on, a new session on that server sends no test traffic.
  qb::testing::advance(io, 30min);
  // From here the test would succeed, so a count that stays at 1 shows it was not even started.
  // The new record still gets the error, which tells a reader why it has no figures.
  answer = measured();
  auto next = connected();
  measure(next);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(next->entry.errors, std::vector<std::string>{"testPointUnreachable"});
  EXPECT_FALSE(next->entry.cpuAvg);

  // Past the hour it is tried again.
  qb::testing::advance(io, 31min);
  // 30 + 31 = 61 minutes after the failed test.
  auto later = connected();
  measure(later);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(later->entry.downMbps, 48.25);
  EXPECT_TRUE(measures().nodeMissing().empty() || !measures().nodeMissing().contains("buc-2"));
}

TEST_F(SessionMeasureTest, NoTestPointLeavesTheRecordAlone) {
  make();
  // Having no test point is not a failure of the network, so unlike an unreachable point it leaves
  // no error in the record and no result line in the log.
  answer = ThroughputResult::only("noTestPoint");
  auto s = connected();
  measure(s);
  EXPECT_TRUE(s->entry.errors.empty());
  ASSERT_EQ(saves(), 1u);  // the connect's save only
  EXPECT_TRUE(deps.diagnostics->state()[0].errors.empty());
  // Comparing the optional with true accepts both an unset value and false.
  EXPECT_FALSE(s->entry.metered == true);
  for (const auto& line : log->lines) EXPECT_FALSE(line.starts_with("quick test: moved")) << line;
}

// With the clock at 00:30 UTC, a record 20 minutes older is from 00:10 the same day and one 40
// minutes older from 23:50 the day before. The calendar day decides, not the distance in hours.
// Only an earlier record that is both metered and measured holds the test back.
TEST_F(SessionMeasureTest, AMeteredLinkIsMeasuredOncePerUtcDay) {
  struct Case {
    const char* name;
    // The other record: its time before the session's, metered, measured.
    std::chrono::minutes earlier;
    bool otherMetered;
    bool otherMeasured;
    bool runs;
  } cases[] = {
      {"measured earlier the same UTC day", 20min, true, true, false},
      {"measured the UTC day before", 40min, true, true, true},
      {"the earlier one not metered", 20min, false, true, true},
      {"the earlier one measured nothing", 20min, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for every case, since running a measurement moves the clock on. The times of both
    // records are derived from it.
    rt::ManualClock::setWall(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + 30min);
    make();
    deps.diagnostics->clear();
    log->lines.clear();
    asked.clear();
    DiagnosticsEntry other = measureEntry(Transport::cellular);
    other.time = std::chrono::time_point_cast<std::chrono::milliseconds>(rt::Clock::wallNow()) - c.earlier;
    other.metered = c.otherMetered;
    // The download rate is what makes the other record count as measured.
    if (c.otherMeasured) other.downMbps = 5.0;
    deps.diagnostics->upsert(other);
    DiagnosticsEntry mine = measureEntry(Transport::cellular);
    mine.time = std::chrono::time_point_cast<std::chrono::milliseconds>(rt::Clock::wallNow());
    auto s = connected(mine);
    measure(s);
    // The record is marked as metered even when the test is left out.
    EXPECT_EQ(s->entry.metered, true);
    EXPECT_EQ(asked.size(), c.runs ? 1u : 0u);
    if (c.runs) {
      EXPECT_TRUE(asked[0].metered);
    }
    EXPECT_EQ(logged("quick test: a metered link, already measured today; not again"), !c.runs);
  }
}

// On a metered link the quick test of a plan session is left out on a UTC
// day on which an Automatic experiment spent metered bytes.
TEST_F(SessionMeasureTest, AMeteredExperimentTodayLeavesOutTheQuickTest) {
  struct Case {
    const char* name;
    std::chrono::minutes before;  // the reservation's time before now (00:30 UTC)
    bool meteredEntry;
    // The bytes really spent count, not the reservation: with 0 used the quick test still runs.
    std::int64_t usedBytes;
    bool runsPlan;  // the session is the running plan's
    bool runs;
  } cases[] = {
      {"metered bytes this UTC day", 20min, true, 5000, true, false},
      {"metered bytes the UTC day before", 40min, true, 5000, true, true},
      {"unmetered bytes this UTC day", 20min, false, 5000, true, true},
      {"a metered reservation that used nothing", 20min, true, 0, true, true},
      {"another plan's session", 20min, true, 5000, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock::setWall(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + 30min);
    const auto nowMs = std::chrono::time_point_cast<std::chrono::milliseconds>(rt::Clock::wallNow());
    const LedgerClock at{(nowMs - c.before).time_since_epoch().count()};
    LedgerReserveOptions rates;
    rates.downloadBps = 1'000'000;
    rates.uploadBps = 1'000'000;
    // A metered challenger needs the line's limits.
    rates.downloadLimitBps = 1'000'000;
    rates.uploadLimitBps = 1'000'000;
    // The context key is arbitrary, and the first case is still held back. This rule therefore
    // looks at metered use on any network, unlike the cover by an experiment tested at the end,
    // which needs the same network.
    auto reserved = ExperimentLedger{}.reserve(std::string(32, 'a'), "some-context", "x1",
                                               ExperimentKind::challenger, c.meteredEntry, at, "e1:1", rates);
    // A refused reservation would leave the case without the ledger entry it is about, so the test
    // stops here.
    ASSERT_FALSE(reserved.refusal);
    deps.ledger->save(reserved.ledger.commit("x1", c.usedBytes, 0));
    deps.diagnostics->clear();
    log->lines.clear();
    asked.clear();
    make();
    DiagnosticsEntry mine = measureEntry(Transport::cellular);
    mine.time = nowMs;
    auto s = connected(mine);
    s->planId = "plan-1";
    // The rule applies only if the session's plan id equals that of the run in force; "plan-2"
    // makes the session a stranger to it.
    planRun(c.runsPlan ? "plan-1" : "plan-2");
    measure(s);
    EXPECT_EQ(asked.size(), c.runs ? 1u : 0u);
    EXPECT_EQ(logged("quick test: a metered link, an auto experiment measured today; not again"), !c.runs);
  }
}

// Preferences that refuse to store the experiment ledger, as a full disk
// would: a damaged ledger then cannot be read (its repair is not written).
class MeteredLedgerFailingPrefs : public MemoryPreferences {
 public:
  void apply(const PrefsBatch& batch) override {
    // The whole batch is looked through before anything is stored, so a refused batch changes
    // nothing. A change to this key that carries no value passes.
    for (const auto& change : batch.changes())
      if (change.first == "autoLedger" && change.second)
        throw PrefsWriteError(std::make_error_code(std::errc::no_space_on_device), "full");
    MemoryPreferences::apply(batch);
  }
};

TEST_F(SessionMeasureTest, AnUnreadableLedgerKnowsNoMeteredExperimentAndSaysSoOnce) {
  auto failing = std::make_shared<MeteredLedgerFailingPrefs>();
  // The qualified call goes round the override above, which would refuse to plant the damaged
  // text.
  failing->MemoryPreferences::apply(PrefsBatch().set("autoLedger", std::string("{not json")));
  deps.ledger = std::make_shared<AutoLedgerStore>(failing);
  rt::ManualClock::setWall(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + 30min);
  make();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Without this the first round's metered measurement would hold back the second round under
    // the once-a-day rule, and the ledger would not be what is tested.
    deps.diagnostics->clear();
    DiagnosticsEntry mine = measureEntry(Transport::cellular);
    mine.time = std::chrono::time_point_cast<std::chrono::milliseconds>(rt::Clock::wallNow()) +
                std::chrono::milliseconds(round);
    auto s = connected(mine);
    s->planId = "plan-1";
    planRun("plan-1");
    measure(s);
  }
  EXPECT_EQ(asked.size(), 2u) << "an unreadable ledger holds no metered experiment";
  EXPECT_EQ(std::count_if(log->lines.begin(), log->lines.end(),
                          [](const std::string& l) {
                            // Compared by its beginning only, because the reason in the brackets
                            // depends on the failure. One line for two rounds means the notice is
                            // not repeated for each session.
                            return l.starts_with("quick test: the experiment ledger could not be read (");
                          }),
            1);
}

TEST_F(SessionMeasureTest, OnlyAQuickTestThatSawTheTunnelStallCountsAgainstTheNetwork) {
  // A latency but no rates: the tunnel answered a small exchange and then carried no data. The
  // next two results look similar but blame the test point, through their error names.
  ThroughputResult stalled;
  stalled.latency = 30ms;
  stalled.errors = {"download", "upload"};
  ThroughputResult busy = stalled;
  busy.errors.push_back("testPointBusy");
  ThroughputResult shortAnswer = stalled;
  shortAnswer.upMbps = 4.0;
  shortAnswer.errors = {"download", std::string(kShortDownload)};
  struct Case {
    const char* name;
    ThroughputResult result;
    bool reprobe;
  } cases[] = {
      {"latency without a download rate", stalled, true},
      {"a busy point", busy, false},
      {"a point that ended its answer early", shortAnswer, false},
      {"a measured rate", measured(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    answer = c.result;
    auto first = connected();
    measure(first);
    // One stalled test is not enough. The wish for a new probe comes with the second one, in the
    // next session.
    EXPECT_FALSE(first->reprobeWanted);
    auto second = connected();
    measure(second);
    EXPECT_EQ(second->reprobeWanted, c.reprobe);
    // A short answer is no measurement of the download.
    EXPECT_EQ(second->entry.downMbps.has_value(), c.result.downMbps.has_value());
  }
}

TEST_F(SessionMeasureTest, ASessionThatEndsDuringTheTestIsNotWritten) {
  make();
  auto s = connected();
  endInTest = true;
  measure(s);
  EXPECT_EQ(asked.size(), 1u);
  // The test itself returned good figures. They must reach neither the session's entry nor the
  // store, because the session ended before they arrived.
  EXPECT_FALSE(s->entry.downMbps);
  for (const auto& e : deps.diagnostics->state()) EXPECT_FALSE(e.downMbps);
}

TEST_F(SessionMeasureTest, CpuSamplingEndsWithItsActionAlsoWhenItFails) {
  make();
  using Sampled = std::pair<ThroughputResult, std::optional<SessionMeasure::CpuFigures>>;
  // A named lambda, because a coroutine reaches its captures through the closure object, which has
  // to live until the coroutine is done.
  const auto failing = [&]() -> boost::asio::awaitable<ThroughputResult> {
    VpnStatus st = connectedStatus();
    st.cpuPercent = 10;
    co_await deliver(st);
    co_await rt::sleepFor(10ms);
    throw std::runtime_error("broken");
  };
  EXPECT_THROW(runFor(io, measures().sampleCpu<ThroughputResult>(failing), 5s), std::runtime_error);
  // The list is taken down on the way out of an exception too.
  EXPECT_FALSE(view().cpuPercents());

  // A list that another run installed meanwhile stays.
  auto other = std::make_shared<std::vector<double>>();
  const auto replacing = [&]() -> boost::asio::awaitable<ThroughputResult> {
    VpnStatus st = connectedStatus();
    st.cpuPercent = 70;
    co_await deliver(st);
    // Swaps the list after the reading of 70 was taken. The sampler must still compute from its
    // own list and, at the end, remove only that one.
    view().cpuPercents() = other;
    co_return measured();
  };
  const Sampled got = runFor(io, measures().sampleCpu<ThroughputResult>(replacing), 5s);
  ASSERT_TRUE(got.second);
  EXPECT_EQ(got.second->avg, 70);
  // Compares the pointers, so it has to be the very same list and not just an equal one.
  EXPECT_EQ(view().cpuPercents(), other);
}

TEST_F(SessionMeasureTest, TestingStaysTrueExactlyWhileAMeasurementRuns) {
  make();
  auto s = connected();
  const auto step = [&](bool fail) -> boost::asio::awaitable<void> {
    // The flag is tied to the scope object's lifetime. It therefore drops when the coroutine
    // returns and also when the exception below unwinds it.
    SessionMeasure::LegacyTestScope scope(measures());
    EXPECT_TRUE(controller->state().testing);
    co_await rt::sleepFor(1s);
    if (fail) throw std::runtime_error("step broke");
  };
  runFor(io, step(false), 5s);
  EXPECT_FALSE(controller->state().testing);
  EXPECT_THROW(runFor(io, step(true), 5s), std::runtime_error);
  EXPECT_FALSE(controller->state().testing);
  EXPECT_EQ(measures().legacyTests(), 0);

  // Two overlapping measurements: true until the second one ends.
  auto a = std::make_unique<SessionMeasure::LegacyTestScope>(measures());
  auto b = std::make_unique<SessionMeasure::LegacyTestScope>(measures());
  a.reset();
  EXPECT_TRUE(controller->state().testing);
  b.reset();
  EXPECT_FALSE(controller->state().testing);
}

TEST_F(SessionMeasureTest, NoCoverOutsideTheRunningPlan) {
  make();
  auto s = connected();
  // The session belongs to no plan at all yet.
  EXPECT_FALSE(runFor(io, measures().quickTestCovered(s), 1s));
  s->planId = "plan-1";
  EXPECT_FALSE(runFor(io, measures().quickTestCovered(s), 1s));  // no plan run
  planRun("plan-2");
  EXPECT_FALSE(runFor(io, measures().quickTestCovered(s), 1s));  // another plan's session
}

// Ten minutes covered: `active` windows at 8 Mbit/s down, `idle` idle ones.
void tenMinutesOf(SessionStatsCollector& c, int active, int idle = 0) {
  // 600,000,000 microseconds are 600 s. The collector's fields are filled by hand here, so the two
  // rate lists must keep the same length and activeWindows must match the number of busy ones.
  c.coveredUs = 600'000'000;
  c.downRates.assign(static_cast<std::size_t>(active), 8.0);
  c.upRates.assign(static_cast<std::size_t>(active), 1.0);
  // resize() keeps the busy windows and appends the idle ones as zeros.
  c.downRates.resize(c.downRates.size() + static_cast<std::size_t>(idle), 0.0);
  c.upRates.resize(c.upRates.size() + static_cast<std::size_t>(idle), 0.0);
  c.activeWindows = active;
}

TEST_F(SessionMeasureTest, CheckpointsWriteTheSummaryEveryFiveMinutes) {
  make();
  auto s = connected();
  ASSERT_EQ(saves(), 1u);  // the first connect's save
  // Ten busy minutes of windows.
  tenMinutesOf(s->stats, 3);
  // One second short of the first checkpoint at 300 s, to pin the moment of the write.
  qb::testing::advance(io, 299s);
  EXPECT_FALSE(deps.diagnostics->state()[0].session);
  qb::testing::advance(io, 1s);
  ASSERT_TRUE(deps.diagnostics->state()[0].session);
  // Three active windows give 15 s, so a window counts for 5 s; the fourth one added below makes
  // it 20 s.
  EXPECT_EQ(deps.diagnostics->state()[0].session->activeS, 15);
  // And again five minutes later, with what came meanwhile.
  s->stats.downRates.push_back(8);
  s->stats.upRates.push_back(1);
  s->stats.activeWindows = 4;
  qb::testing::advance(io, 300s);
  EXPECT_EQ(deps.diagnostics->state()[0].session->activeS, 20);
}

TEST_F(SessionMeasureTest, AnIdleSessionWritesNoSummary) {
  make();
  auto s = connected();
  // Ten minutes are covered as in the test before, but only one window of the three is active,
  // which is too little for a summary.
  tenMinutesOf(s->stats, 1, 2);
  qb::testing::advance(io, 301s);
  EXPECT_FALSE(deps.diagnostics->state()[0].session);
  EXPECT_FALSE(s->entry.session);
}

TEST_F(SessionMeasureTest, TheRoundTripSamplerNeedsTheNodePointToAnswer) {
  struct Case {
    const char* name;
    std::optional<std::string> problem;
    std::size_t samplesAfterTwoTicks;
    std::size_t checksAfterTwoTicks;
  } cases[] = {
      // A passed check is kept: one check for every tick after it.
      {"the point answers", std::nullopt, 2, 1},
      // A failed one too, for 600 s: no sample, no probe.
      {"the point does not answer", std::string("testPointUnreachable"), 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    nodeProblem = c.problem;
    checkedPoints.clear();
    rttProbes = 0;
    auto s = connected();
    // Two separate steps of 60 s, one for each tick of the sampler.
    qb::testing::advance(io, 60s);
    qb::testing::advance(io, 60s);
    EXPECT_EQ(s->stats.rttMs.size(), c.samplesAfterTwoTicks);
    EXPECT_EQ(checkedPoints.size(), c.checksAfterTwoTicks);
    ASSERT_FALSE(checkedPoints.empty());
    EXPECT_TRUE(checkedPoints[0].isNode());
    EXPECT_EQ(rttProbes, static_cast<int>(c.samplesAfterTwoTicks));
    if (c.samplesAfterTwoTicks > 0) {
      // The probe answers 42,400 microseconds, which the statistics keep as 42 whole milliseconds.
      EXPECT_EQ(s->stats.rttMs.front(), 42);
    }
    // A server whose point failed the check is listed here while that answer is held.
    EXPECT_EQ(measures().nodeMissing().contains("buc-1"), c.problem.has_value());
    if (c.problem) {
      // Asked again once 600 s have passed since the failed check.
      nodeProblem.reset();
      // The failed check fell within the first 120 s, so after 600 s more it has run out. Just one
      // further check is made, since it passes and then serves the later ticks.
      qb::testing::advance(io, 600s);
      EXPECT_EQ(checkedPoints.size(), 2u);
      EXPECT_FALSE(s->stats.rttMs.empty());
    }
    // No sample while a measurement runs.
    const std::size_t before = s->stats.rttMs.size();
    {
      // The inner block ends the scope after one full tick has gone by with a measurement marked
      // as running.
      SessionMeasure::LegacyTestScope scope(measures());
      qb::testing::advance(io, 60s);
    }
    EXPECT_EQ(s->stats.rttMs.size(), before);
  }
}

TEST_F(SessionMeasureTest, CounterSamplesFarAheadOfTheClockAreNotCounted) {
  make();
  auto s = connected();
  const MillisTime now = std::chrono::time_point_cast<std::chrono::milliseconds>(rt::Clock::wallNow());
  VpnStatus ahead = connectedStatus();
  ahead.bytesIn = 9'000'000;
  ahead.sampledAt = now + std::chrono::hours(24 * 365);
  feed(ahead);
  // The sample a year ahead must not become the base of the counters either. If 9,000,000 were
  // kept, the 5000 of the next sample would look like a counter running backwards.
  EXPECT_EQ(s->stats.lastIn, 0);
  EXPECT_TRUE(s->stats.downRates.empty());
  VpnStatus near = connectedStatus();
  near.bytesIn = 5000;
  // A small lead over the clock is accepted: 30 s ahead still counts.
  near.sampledAt = now + 30s;
  feed(near);
  EXPECT_EQ(s->stats.lastIn, 5000);
  EXPECT_EQ(s->stats.bytesIn, 5000);
}

TEST_F(SessionMeasureTest, AnExperimentThatMeasuredTheNetworkTodayCoversTheQuickTest) {
  EvidenceContext context;
  context.accountScope = std::string(32, 'a');
  context.networkDigest = std::string(32, 'b');
  context.routeDigest = std::string(32, 'c');
  context.engineId = "helper";
  context.twinRouteDigests = {std::string(32, 'e')};
  EvidenceContext elsewhere = context;
  // Differs from the run's context in the network digest alone, so its key must not match.
  elsewhere.networkDigest = std::string(32, 'd');
  // Carries the route digest that context lists as its twin. Its key differs from context's own,
  // so a plain comparison of keys would miss it.
  const EvidenceContext twin = context.withRouteDigest(std::string(32, 'e'));
  struct Case {
    const char* name;
    std::string contextKey;
    std::chrono::minutes before;  // the reservation's time before now (00:30 UTC)
    std::int64_t usedBytes;
    bool covered;
  } cases[] = {
      {"this network, this UTC day", context.key(), 20min, 5000, true},
      {"this network, the UTC day before", context.key(), 40min, 5000, false},
      {"no bytes used", context.key(), 20min, 0, false},
      {"another network", elsewhere.key(), 20min, 5000, false},
      // The same network reached through the server's other route digest.
      {"a twin key of this network", twin.key(), 20min, 5000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock::setWall(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + 30min);
    const auto nowMs = std::chrono::time_point_cast<std::chrono::milliseconds>(rt::Clock::wallNow());
    const LedgerClock at{(nowMs - c.before).time_since_epoch().count()};
    LedgerReserveOptions rates;
    rates.downloadBps = 1'000'000;
    rates.uploadBps = 1'000'000;
    // Reserved as unmetered, and the session is on Wi-Fi, so the rule for metered links plays no
    // part here.
    auto reserved = ExperimentLedger{}.reserve(context.accountScope, c.contextKey, "x1",
                                               ExperimentKind::challenger, false, at, "e1:1", rates);
    ASSERT_FALSE(reserved.refusal);
    deps.ledger->save(reserved.ledger.commit("x1", c.usedBytes, 0));
    make();
    auto s = connected();
    s->planId = "plan-1";
    // The run's context is what the ledger's entries are matched against, so it has to be set
    // before the question is asked.
    planRun("plan-1").context = context;
    const auto reason = runFor(io, measures().quickTestCovered(s), 1s);
    EXPECT_EQ(reason.has_value(), c.covered);
    if (c.covered) {
      EXPECT_EQ(*reason, "an auto experiment measured this network today (UTC)");
    }
  }
}

}  // namespace
}  // namespace qb::app::testing
