// The full experiment driver on the manual clock: when a test starts, what
// it waits for, how it ends and what it logs.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "qb_core/experiment/auto_experiment_driver.hpp"
#include "qb_core/optimizer/evidence_context.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/testing/evidence_fixtures.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {
namespace {

namespace efx = evidence_fixtures;
using namespace std::chrono_literals;
using qb::testing::settle;

// A request large enough for a real test yet within its daily limit: 36,000,000 of 100,000,000
// bytes. Tests change single fields of the fixture's copy before they connect.
AutoExperimentRequest flowChallenger() {
  AutoExperimentRequest r;
  r.purpose = AutoExperimentPurpose::challenger;
  r.pair = AutoCountCandidate{8, true};
  r.rates = AutoRates{40'000'000, 8'000'000, false};
  r.bytes = 36'000'000;
  r.dailyBytes = 100'000'000;
  return r;
}

// A result that is kept: both directions have a witness, and the charged bytes equal the measured
// ones. Equal numbers matter for the log, which adds a tunnel part when they differ.
ExperimentTestResult flowCleanResult() {
  ExperimentTestResult r;
  r.download = efx::witness(WitnessDirection::download);
  r.upload = efx::witness(WitnessDirection::upload);
  r.downloadBytes = 12'000'000;
  r.uploadBytes = 2'000'000;
  r.downloadCharged = 12'000'000;
  r.uploadCharged = 2'000'000;
  return r;
}

// Matches a whole line, so the wording and the numbers in the expected text both count.
bool flowHasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> flowWaitLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind("experiment: waiting: ", 0) == 0) out.push_back(l);
  return out;
}

// Fixture for the driver with its full setup. The host hooks read the fixture's members, so a test
// plays the part of the host by changing a member and then moving the clock. The log, the runner
// calls and the ledger are kept here for checking.
class ExperimentFlow : public ::testing::Test {
 protected:
  ExperimentFlow() {
    status.state = VpnState::connected;
    status.effective = *efx::observation().effective;
  }

  // The request is copied when this is called, so a test must change it before connecting. The
  // members behind hooks, such as busy, cpuRoom, result and ledger, are read at each call and may
  // change while a driver is running.
  AutoExperimentSetup setup() {
    AutoExperimentSetup s;
    s.context = efx::context();
    s.requests[AutoLane::tcpPrimary] = request;
    s.request = request;
    s.planId = "0f0e0d0c-0b0a-4908-8706-050403020100";
    s.accountScope = efx::kScope;
    s.host.status = [this] { return status; };
    s.host.live = [this] { return live; };
    s.host.busy = [this] { return busy; };
    // Answers are taken from the front of savingScript, and the last one stays and repeats. With
    // {absent, false, absent} the third and all later reads are absent. An empty script means
    // false.
    s.host.dataSavingNow = [this]() -> std::optional<bool> {
      ++savingReads;
      if (!savingScript.empty()) {
        auto v = savingScript.front();
        if (savingScript.size() > 1) savingScript.erase(savingScript.begin());
        return v;
      }
      return false;
    };
    s.host.cpuRoom = [this] { return cpuRoom; };
    s.host.cpuRoomWhyNot = [] { return std::optional<std::string>("busy cores"); };
    s.host.otherLoad = [this] { return otherLoad; };
    s.host.cpuUnattributed = [] { return false; };
    s.host.cpuSampleNotQuiet = [] { return true; };
    s.host.cpuRefusalIsEvidence = [] { return false; };
    s.host.powerSaving = []() -> boost::asio::awaitable<bool> { co_return false; };
    s.host.nextStatus = []() -> boost::asio::awaitable<void> { co_return; };
    // Loading and saving go through the fixture's ledger, so a later driver in the same test sees
    // what an earlier one spent. Tests that loop over cases reset it for that reason.
    s.loadLedger = [this](MillisTime) { return ledger; };
    s.saveLedger = [this](const ExperimentLedger& l) {
      ++ledgerSaves;
      ledger = l;
    };
    s.newId = [this] { return "r" + std::to_string(++ids); };
    // The wall clock stands still while the loop clock moves; waiting times in these tests come
    // from the loop clock.
    s.clock = [] { return MillisTime(std::chrono::milliseconds(efx::kT)); };
    s.runner = [this](ExperimentTestPlan plan, ExperimentAbort, ExperimentCounterRead, ExperimentCarrierRead,
                      bool user) -> boost::asio::awaitable<ExperimentTestResult> {
      // The call is noted before the after-wait check. A run that is then refused therefore still
      // has an entry here although nothing was measured.
      runs.push_back(
          {std::chrono::duration_cast<std::chrono::milliseconds>(rt::LoopClock::now() - connectedAt), user});
      if (plan.afterWait && !co_await plan.afterWait()) co_return ExperimentTestResult::only("afterWait");
      co_return result;
    };
    s.log = [this](const std::string& line) { lines.push_back(line); };
    s.scrub = [](std::string_view text) {
      std::string out(text);
      // Ends because the replacement does not contain the text being searched for. The length 8 is
      // that of the address.
      for (auto at = out.find("10.8.0.1"); at != std::string::npos; at = out.find("10.8.0.1"))
        out.replace(at, 8, "[ip]");
      return out;
    };
    return s;
  }

  std::unique_ptr<AutoExperimentDriver> connect() {
    auto d = std::make_unique<AutoExperimentDriver>(io.get_executor(), setup());
    // Taken just before onConnected, so the times in runs count from the start of the session.
    // Tests that build their own driver have to set it themselves.
    connectedAt = rt::LoopClock::now();
    d->onConnected(AutoIntent{"e1", 2}, AutoLane::tcpPrimary);
    return d;
  }

  // One connected status a second carrying `bytesPerSecond`.
  void feed(AutoExperimentDriver& d, std::chrono::seconds span, std::int64_t bytesPerSecond) {
    // The status is handed over first and the clock moved afterwards. A span of 4 s thus gives
    // samples at 0, 1, 2 and 3 s, which cover 3 s, and a tick due at the end of a second runs
    // before that second's sample.
    for (std::int64_t i = 0; i < span.count(); ++i) {
      total += bytesPerSecond;
      status.bytesIn = total;
      status.sampledAt = VpnStatus::Time(std::chrono::milliseconds(efx::kT + sampleMs));
      d.onStatus(status);
      qb::testing::advance(io, 1s);
      sampleMs += 1000;
    }
  }

  struct RunCall {
    std::chrono::milliseconds at;
    bool user;
  };

  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  rt::LoopClock::time_point connectedAt{};
  AutoExperimentRequest request = flowChallenger();
  VpnStatus status;
  ExperimentTestResult result = flowCleanResult();
  ExperimentLedger ledger;
  std::vector<std::optional<bool>> savingScript;
  std::vector<std::string> lines;
  std::vector<RunCall> runs;
  std::int64_t total = 1;
  std::int64_t sampleMs = 0;
  int ids = 0, ledgerSaves = 0, savingReads = 0;
  bool live = true, busy = false, cpuRoom = true, otherLoad = false;
};

// Bytes a second and when (if at all) the automatic test starts.
TEST_F(ExperimentFlow, AutomaticTestStartsAtTheFirstQuietTickAfterAMinute) {
  // The limit is 1 Mbit/s inclusive: 125,000 bytes a second are exactly 1,000,000 bits and the
  // test starts. One byte more gives 1,000,008 bits, which is too much although the log rounds it
  // to 1.00.
  struct Case {
    const char* what;
    std::int64_t bytesPerSecond;
    bool starts;
    const char* waitLine;
  } cases[] = {
      {"idle", 1'000, true, nullptr},
      {"exactly 1 Mbit/s is quiet", 125'000, true, nullptr},
      {"just above is not", 125'001, false,
       "experiment: waiting: the tunnel is in use (1.00 Mbit/s, quiet is at most 1)"},
      {"busy", 1'250'000, false,
       "experiment: waiting: the tunnel is in use (10.00 Mbit/s, quiet is at most 1)"},
  };
  for (const auto& c : cases) {
    lines.clear();
    runs.clear();
    ledger = ExperimentLedger{};  // one test per session: each case is a new one
    total = 1;
    sampleMs = 0;
    auto d = connect();
    EXPECT_TRUE(d->automaticTestPending()) << c.what;
    // Leaves the clock at 59 s, so the tick at 60 s falls inside the next feed.
    feed(*d, 59s, c.bytesPerSecond);
    EXPECT_TRUE(runs.empty()) << c.what << ": nothing before 60 s";
    feed(*d, 4s, c.bytesPerSecond);
    if (c.starts) {
      ASSERT_EQ(runs.size(), 1u) << c.what;
      EXPECT_EQ(runs[0].at, 60s) << c.what;
      EXPECT_FALSE(runs[0].user);
      EXPECT_FALSE(d->automaticTestPending());
    } else {
      EXPECT_TRUE(runs.empty()) << c.what;
      EXPECT_TRUE(flowHasLine(lines, c.waitLine)) << c.what;
    }
    // Stopping and settling lets the driver's coroutines finish before d is destroyed and the next
    // case reuses the fixture.
    d->stop();
    settle(io);
  }
}

TEST_F(ExperimentFlow, DemandNeedsFiveSecondsOfSamples) {
  auto d = connect();
  // Feeding starts so late that the tick at 60 s has about a second of samples. By the tick at 65
  // s they reach back to 58 s, and the test starts then, not at the moment the fifth second is
  // complete.
  qb::testing::advance(io, 58s);  // no statuses: the demand is unknown
  feed(*d, 4s, 10);               // samples at 58..61 s span 3 s
  EXPECT_TRUE(runs.empty());
  EXPECT_TRUE(flowHasLine(lines, "experiment: waiting: the tunnel's demand is not known yet"));
  feed(*d, 5s, 10);  // 58..66 s: enough
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].at, 65s);
}

TEST_F(ExperimentFlow, FallingByteTotalEmptiesTheMeter) {
  auto e = connect();
  feed(*e, 6s, 10);
  // Six rounds of 10 bytes on top of the initial 1 make 61. The next total is 5, which is lower,
  // so the old points cannot be used for a rate.
  total = 0;  // the counters restarted
  feed(*e, 1s, 5);
  // The falling sample itself stays as the first point of the new series, and one point gives no
  // rate.
  EXPECT_EQ(e->demand().points().size(), 1u);
  EXPECT_FALSE(e->demand().bps(sampleMs));
}

TEST_F(ExperimentFlow, AbsentDataSavingAnswerBlocksATickButNotTheGate) {
  // Tick at 60 s: no answer yet; tick at 65 s: false; the gate and the
  // after-wait check then read absent again and go on.
  savingScript = {std::nullopt, false, std::nullopt};
  auto d = connect();
  feed(*d, 64s, 10);
  EXPECT_TRUE(runs.empty());
  EXPECT_TRUE(flowHasLine(lines, "experiment: waiting: the system's answer on data saving is not known yet"));
  feed(*d, 2s, 10);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].at, 65s);
  // Three reads in all also show that the ticks in the first minute do not ask for data saving.
  EXPECT_EQ(savingReads, 3) << "the gate read it too, and went on";
  EXPECT_TRUE(flowHasLine(lines, "experiment: ran 12000000 B down, 2000000 B up, result kept"));
}

// Running the tick inside onConnected would call the host hooks and the log before the caller has
// control back. The log must stay empty until the loop runs.
TEST_F(ExperimentFlow, FirstTickIsPostedNotRunInline) {
  auto d = connect();
  EXPECT_TRUE(lines.empty()) << "the tick ran inside onConnected";
  settle(io);
  EXPECT_EQ(lines, (std::vector<std::string>{"experiment: waiting: the session is up less than 60 s"}));
}

// The driver ticks every 5 s and would log each change of reason, so the flags are switched to
// force many changes. No status is fed, which leaves the demand unknown and keeps a test from
// starting when neither flag blocks.
TEST_F(ExperimentFlow, AtMostSixWaitLinesThenTheGiveUpLine) {
  auto d = connect();
  // The reason changes every tick after the first minute.
  for (int t = 0; t < 120; ++t) {
    busy = t % 2 == 0;
    live = t % 3 != 0;
    qb::testing::advance(io, 5s);
    // The bound is exclusive: the driver is still waiting at exactly 600 s and gives up at the
    // tick 5 s later.
    if (rt::LoopClock::now() - connectedAt == 600s) {
      EXPECT_FALSE(d->stopped()) << "600 s exactly is not past the give-up time";
      break;
    }
  }
  // Keeps the reason for waiting definite at the last tick, since the give-up line quotes it.
  busy = true;
  live = true;
  qb::testing::advance(io, 5s);
  EXPECT_TRUE(d->stopped());
  EXPECT_EQ(flowWaitLines(lines).size(), 6u);
  EXPECT_EQ(
      lines.back().rfind("experiment: no quiet moment in 600 s, no test on this connection (waiting: ", 0),
      0u)
      << lines.back();
  EXPECT_TRUE(runs.empty());
}

TEST_F(ExperimentFlow, SecondStartUserJoinsTheFirst) {
  // With userOnly the driver makes no automatic test and offers one to the user instead.
  request.userOnly = true;
  auto d = connect();
  settle(io);
  EXPECT_FALSE(d->automaticTestPending());
  EXPECT_TRUE(d->userTestOffered());
  std::vector<std::optional<ExperimentRun>> got;
  // Both calls are waiting before the run begins. They must share it, so there is one runner call
  // and both receive the same result.
  for (int i = 0; i < 2; ++i)
    rt::spawn(io, [&]() -> boost::asio::awaitable<void> { got.push_back(co_await d->startUser()); });
  qb::testing::advance(io, 10s);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].user);
  // A user test needs neither the quiet minute nor known demand: it starts at 10 s with no status
  // fed.
  EXPECT_EQ(runs[0].at, 10s);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(got[0]->result->downloadBytes, got[1]->result->downloadBytes);
}

TEST_F(ExperimentFlow, StartUserAfterAnAutomaticTestGetsNothing) {
  auto d = connect();
  feed(*d, 61s, 10);
  ASSERT_EQ(runs.size(), 1u);
  // The outer optional tells whether the coroutine has finished, the inner one whether it got a
  // run. Both are needed to tell an empty answer from a call that is still waiting.
  std::optional<std::optional<ExperimentRun>> late;
  rt::spawn(io, [&]() -> boost::asio::awaitable<void> { late = co_await d->startUser(); });
  settle(io);
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  EXPECT_EQ(runs.size(), 1u);
}

// A refused user test may be tried again; an automatic one stays done.
TEST_F(ExperimentFlow, RefusalResetsOnlyAUserTest) {
  struct Case {
    const char* what;
    bool otherLoad;
    bool cpuRoom;
    bool udp;  // the CPU check follows the UDP path wait
    ExperimentRefusal refusal;
  } cases[] = {
      {"other load", true, true, false, ExperimentRefusal::otherLoad},
      {"no CPU room", false, false, true, ExperimentRefusal::cpuRoom},
  };
  for (const auto& c : cases) {
    for (const bool user : {true, false}) {
      // The fixture is shared by all the cases, so whatever the previous round left has to be set
      // again before connect copies the request.
      runs.clear();
      ledger = ExperimentLedger{};
      otherLoad = c.otherLoad;
      cpuRoom = c.cpuRoom;
      request.userOnly = user;
      request.udpAccel = c.udp;
      request.udpWait = c.udp;
      // The data path must already be the accelerated one, or the UDP wait would not be satisfied
      // and the CPU check behind it would not be reached.
      status.effective->dataPath =
          c.udp ? EffectiveDataPath::udpAccel : efx::observation().effective->dataPath;
      status.effective->udpActive = c.udp;
      auto d = connect();
      if (user) rt::spawn(io, [&]() -> boost::asio::awaitable<void> { (void)co_await d->startUser(); });
      // Long enough for both kinds of test: the user's, which may start after 10 s, and the
      // automatic one at the 60 s tick.
      feed(*d, 66s, 10);
      ASSERT_TRUE(d->refusal()) << c.what;
      EXPECT_EQ(*d->refusal(), c.refusal) << c.what;
      // After a refusal the offer returns to the user, while an automatic test counts as used up.
      EXPECT_EQ(d->userTestOffered(), user) << c.what;
      EXPECT_FALSE(d->automaticTestPending()) << c.what;
      if (user) {
        // With the obstacle gone, the second try starts without moving the clock, because the
        // session is already more than a minute old. Its start also clears the old refusal.
        otherLoad = false;
        cpuRoom = true;
        std::optional<ExperimentRun> again;
        rt::spawn(io, [&]() -> boost::asio::awaitable<void> { again = co_await d->startUser(); });
        settle(io);
        ASSERT_TRUE(again) << c.what << ": a second try runs";
        EXPECT_FALSE(d->refusal());
      } else {
        // Ten more seconds bring further ticks, and none of them may start the test again. One
        // entry is allowed because a refusal after the UDP wait comes when the runner has already
        // been called.
        feed(*d, 10s, 10);
        EXPECT_LE(runs.size(), 1u) << c.what;
      }
      d->stop();
      settle(io);
    }
  }
}

TEST_F(ExperimentFlow, StopLines) {
  {
    // This driver is never connected. The second stop must add nothing, so exactly one line is
    // expected.
    AutoExperimentDriver d(io.get_executor(), setup());
    d.stop();
    d.stop();
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"experiment: stopped before the session was up, no test"}));
  lines.clear();
  auto d = connect();
  // 12.5 s is logged as 13 s, so the length of the session is not simply cut to whole seconds.
  qb::testing::advance(io, 12'500ms);
  d->stop();
  EXPECT_EQ(lines.back(),
            "experiment: the connection ended after 13 s, before its test (waiting: the session is up less "
            "than 60 s)");
  // Goes well past the 60 s mark to show that no timer outlives the stop.
  qb::testing::advance(io, 100s);
  EXPECT_TRUE(runs.empty());
}

TEST_F(ExperimentFlow, NoTestPointRunLogsItsReasonsInOrder) {
  // This result has no witness and no bytes for either direction. The log therefore gives the
  // general cause first and then one reason for each direction, download before upload.
  result = ExperimentTestResult::only("noTestPoint");
  auto d = connect();
  feed(*d, 61s, 10);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(flowHasLine(lines,
                          "experiment: ran 0 B down, 0 B up, result not kept: not measured (noTestPoint), "
                          "download moved nothing, upload moved nothing"));
}

TEST_F(ExperimentFlow, NotesAreScrubbedBeforeTheLog) {
  result.notes = {"download: 8 flows to 10.8.0.1"};
  auto d = connect();
  feed(*d, 61s, 10);
  EXPECT_TRUE(flowHasLine(lines, "experiment: download: 8 flows to [ip]"));
  // Looks through all the lines, since the address could also slip out through a line other than
  // the note's own.
  for (const auto& l : lines) EXPECT_EQ(l.find("10.8.0.1"), std::string::npos) << l;
}

TEST_F(ExperimentFlow, ChargedOnceWhatTheTunnelSaw) {
  // The tunnel saw 500,000 bytes more than the test measured. The log must show both figures, and
  // the difference alone does not stop the result from being kept.
  result.downloadCharged = 12'500'000;
  auto d = connect();
  feed(*d, 61s, 10);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(
      flowHasLine(lines,
                  "experiment: ran 12000000 B down, 2000000 B up (tunnel 12500000 B down, 2000000 B up), "
                  "result kept"));
  ASSERT_EQ(ledger.entries().size(), 1u) << "one reservation, settled once";
  // Another quiet minute must bring neither a second run nor a second entry in the ledger.
  feed(*d, 60s, 10);
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_EQ(ledger.entries().size(), 1u);
}

TEST_F(ExperimentFlow, FailuresAreLoggedAndTheUserWaiterGetsNothing) {
  request.userOnly = true;
  auto s = setup();
  // Replaced after setup() and before the driver takes it over. The text has a path in it to show
  // that the message of an exception is not copied to the log.
  s.loadLedger = [](MillisTime) -> ExperimentLedger { throw std::runtime_error("unreadable /home/x"); };
  AutoExperimentDriver d(io.get_executor(), std::move(s));
  connectedAt = rt::LoopClock::now();
  d.onConnected(AutoIntent{"e1", 2}, AutoLane::tcpPrimary);
  std::optional<std::optional<ExperimentRun>> got;
  rt::spawn(io, [&]() -> boost::asio::awaitable<void> { got = co_await d.startUser(); });
  qb::testing::advance(io, 10s);
  // The waiting call must return even though the run failed before it began; otherwise the user's
  // coroutine would hang.
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("experiment: failed (", 0), 0u) << lines.back();
  EXPECT_EQ(lines.back().find("/home/x"), std::string::npos) << "the message stays out of the log";
}

TEST_F(ExperimentFlow, AFailingResultHookLeavesTheKeptResult) {
  auto s = setup();
  int calls = 0;
  // The hook is called once the result is settled. Its exception is logged on a line of its own
  // and does not undo the kept result or the charge in the ledger.
  s.onResult = [&](const ExperimentRun&, const AutoExperimentRequest&) {
    ++calls;
    throw std::logic_error("hook");
  };
  AutoExperimentDriver d(io.get_executor(), std::move(s));
  connectedAt = rt::LoopClock::now();
  d.onConnected(AutoIntent{"e1", 2}, AutoLane::tcpPrimary);
  feed(d, 61s, 10);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(flowHasLine(lines, "experiment: ran 12000000 B down, 2000000 B up, result kept"));
  EXPECT_EQ(lines.back().rfind("experiment: the result hook failed (", 0), 0u) << lines.back();
  EXPECT_EQ(ledger.entries().size(), 1u);
}

// The kept result lands in the learning of this account only, and not
// when the learning was reset after the plan was sent.
TEST_F(ExperimentFlow, KeptResultGoesToThisAccountsLearning) {
  // Two separate guards are tested. In the second case the epoch matches, so the change is applied
  // and must itself refuse the other account. In the third the account is right, but the epoch has
  // moved from 4 to 5.
  struct Case {
    const char* what;
    std::string user;
    std::uint64_t epochNow;
    bool kept;
  } cases[] = {
      {"this account", efx::kScope, 4, true},
      {"another account", efx::kOtherScope, 4, false},
      {"reset since the plan", efx::kScope, 5, false},
  };
  for (const auto& c : cases) {
    ledger = ExperimentLedger{};
    AutoLearning learning;
    learning.user = c.user;
    auto s = setup();
    // The epoch at the time of the plan. The driver hands it back to updateLearning as since.
    s.learningEpoch = 4;
    // Plays a store that ignores a change made for an older epoch. Without this comparison a late
    // result would fill learning that has just been reset.
    s.updateLearning = [&](const LearningChange& change, std::uint64_t since) {
      if (since != c.epochNow) return;
      learning = change(learning);
    };
    AutoExperimentDriver d(io.get_executor(), std::move(s));
    connectedAt = rt::LoopClock::now();
    total = 1;
    sampleMs = 0;
    d.onConnected(AutoIntent{"e1", 2}, AutoLane::tcpPrimary);
    feed(d, 61s, 10);
    // The pending entry is looked up by the session id made from the intent, so this must be the
    // same intent that onConnected was given.
    EXPECT_EQ(learning.pending.find(evidenceSessionId(AutoIntent{"e1", 2})) != nullptr, c.kept) << c.what;
    d.stop();
  }
}

// The reasons are joined in a fixed order: not measured first, then the download, the upload and
// what concerns both. A discovery request gives no reasons for single directions, even when
// nothing was measured.
TEST(ExperimentWhyNotKept, ReasonsInOrder) {
  AutoExperimentRequest challenger = flowChallenger();
  AutoExperimentRequest discovery;
  discovery.purpose = AutoExperimentPurpose::discovery;
  ExperimentTestResult clean = flowCleanResult();
  ExperimentTestResult waited = ExperimentTestResult::only("afterWait");
  ExperimentTestResult shortSteady = clean;
  // 1,999 ms already counts as too short a steady part.
  shortSteady.download->steadyMs = 1'999;
  // Makes the upload's number of flows differ from the download's, which adds the last reason.
  shortSteady.upload->flows = 4;
  // This text is what appears in brackets after "upload errored".
  shortSteady.uploadFailure = "upload: reset";
  shortSteady.upload->errored = true;
  struct Case {
    const char* what;
    AutoExperimentRequest request;
    ExperimentTestResult result;
    // The reason from the after-wait check, which the result does not carry itself. When it is
    // absent the text shows a question mark in its place.
    std::optional<std::string> afterWait;
    std::string want;
  } cases[] = {
      {"discovery with a clean result", discovery, clean, {}, "a discovery sample is no evidence"},
      {"discovery not measured",
       discovery,
       ExperimentTestResult::only("noTestPoint"),
       {},
       "not measured (noTestPoint), a discovery sample is no evidence"},
      {"after-wait", challenger, waited, std::string("no CPU room (x)"),
       "not measured after the UDP path wait (no CPU room (x)), download moved nothing, upload moved "
       "nothing"},
      {"after-wait without a reason",
       challenger,
       waited,
       {},
       "not measured after the UDP path wait (?), download moved nothing, upload moved nothing"},
      {"short steady part and other flows",
       challenger,
       shortSteady,
       {},
       "download steady part too short, upload errored (upload: reset), different flows in the two "
       "directions"},
      {"clean", challenger, clean, {}, "unknown"},
  };
  // The clean challenger has no reason against it, so the function falls back to "unknown" and
  // does not return an empty text.
  for (const auto& c : cases) EXPECT_EQ(whyNotKept(c.request, c.result, c.afterWait), c.want) << c.what;
}

}  // namespace
}  // namespace qb
