/*
 * Drives one automatic throughput experiment from request to settled evidence and checks what each
 * stage leaves behind. The fixture's args() hands runAutoExperiment fake save, reload, gate and
 * runTest callbacks, which flags can make fail. A granted run reserves bytes, saves the ledger,
 * asks the gate, runs the test, then settles its entry on a reloaded ledger. The fakes share the
 * stored ledger, counters and recorded plans, so a test sets its flags before run() and puts them
 * back before the next case. The plain TEST cases call the planning, rate hint, record and
 * settling functions directly.
 */
#include "qb_core/experiment/experiment_lifecycle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "qb_core/testing/evidence_fixtures.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {
namespace {

namespace efx = evidence_fixtures;
using namespace std::chrono_literals;

constexpr const char* kLifePlanId = "0f0e0d0c-0b0a-4908-8706-050403020100";

// Returns a copy, so a test can spoil one field of a profile that otherwise fits lifeChallenger().
EffectiveTunnelProfile lifeEffective() { return *efx::observation().effective; }

// Asks for 40 Mbit/s down and 8 up. The first headroom of 25 per cent turns that into 50 and 10
// Mbit/s, the rates later expectations reckon with. The day's 100,000,000 bytes have room for the
// resulting 22,500,000, so no smaller headroom is tried.
AutoExperimentRequest lifeChallenger() {
  AutoExperimentRequest r;
  r.purpose = AutoExperimentPurpose::challenger;
  r.pair = AutoCountCandidate{8, true};
  r.rates = AutoRates{40'000'000, 8'000'000, false};
  r.bytes = 36'000'000;
  r.dailyBytes = 100'000'000;
  return r;
}

// Clean witnesses of a full window: a usable pending experiment.
ExperimentTestResult lifeResult(std::int64_t down = 12'000'000, std::int64_t up = 2'000'000) {
  ExperimentTestResult r;
  r.download = efx::witness(WitnessDirection::download);
  r.upload = efx::witness(WitnessDirection::upload);
  r.downloadBytes = down;
  r.uploadBytes = up;
  // The charges differ from the bytes moved, by 1,000 down and 500 up, so a test can tell which
  // figure the ledger was settled with.
  r.downloadCharged = down + 1'000;
  r.uploadCharged = up + 500;
  return r;
}

// The stored ledger, what the fakes were asked, and the run's arguments.
class ExperimentLifecycle : public ::testing::Test {
 protected:
  // Builds arguments for a run that succeeds unless a flag says otherwise. The callbacks hold this
  // and read the flags when called, so a flag may still change after args() returns. No ledger is
  // handed over here: what an earlier run stored reaches a later one through reload alone.
  AutoExperimentArgs args() {
    AutoExperimentArgs a;
    a.context = efx::context();
    a.effective = lifeEffective();
    a.intent = AutoIntent{"e1", 2};
    a.lane = AutoLane::tcpPrimary;
    a.clock = LedgerClock{efx::kT};
    a.planId = kLifePlanId;
    a.request = lifeChallenger();
    a.reservationId = "r1";
    // Counts the attempt before it can throw, and leaves stored as it was on failure.
    a.save = [this](const ExperimentLedger& l) -> boost::asio::awaitable<void> {
      ++saves;
      if (saveFails) throw std::runtime_error("disk full");
      stored = l;
      co_return;
    };
    // Builds a new ledger from stored, so settling starts from what storage holds and not from the
    // copy in which the run made its reservation.
    a.reload = [this]() -> boost::asio::awaitable<ExperimentLedger> {
      ++reloads;
      if (reloadFails) throw std::runtime_error("unreadable");
      // Another account's entry stored meanwhile must survive settling.
      co_return ExperimentLedger(withOthers(stored));
    };
    a.gate = [this]() -> boost::asio::awaitable<bool> {
      ++gates;
      if (gateThrows) throw std::runtime_error("gate");
      co_return gateOpen;
    };
    // Takes the plan by value, which keeps it alive in the coroutine's own frame. It is recorded
    // before the throw, so plans counts tests started, not tests finished.
    a.runTest = [this](ExperimentTestPlan plan) -> boost::asio::awaitable<ExperimentTestResult> {
      plans.push_back(plan);
      if (testThrows) throw std::runtime_error("test");
      co_return result;
    };
    return a;
  }

  // Adds to a copy: the extra entry shows up in what reload returns, not in stored. Finding it in
  // a run's ledger therefore proves that the reloaded ledger was used.
  std::vector<LedgerEntry> withOthers(const ExperimentLedger& l) {
    std::vector<LedgerEntry> e = l.entries();
    if (othersWrote)
      e.push_back(anonymousLedgerEntry("cleared", efx::kT / kLedgerDayMs, ExperimentKind::challenger, 7, 7));
    return e;
  }

  // Takes the arguments by value, so run(a) leaves the test's own a intact for further changes.
  ExperimentRun run(AutoExperimentArgs a) {
    return qb::testing::runFor(io, runAutoExperiment(std::move(a)), 5s);
  }

  // The pointer leads into l, so l must outlive it and stay unchanged meanwhile. Null means that
  // no entry has the id, which is how the tests see that a reservation was removed.
  const LedgerEntry* entry(const ExperimentLedger& l, std::string_view id = "r1") {
    for (const auto& e : l.entries())
      if (e.reservation.id == id) return &e;
    return nullptr;
  }

  boost::asio::io_context io;
  ExperimentLedger stored;
  ExperimentTestResult result = lifeResult();
  std::vector<ExperimentTestPlan> plans;
  int saves = 0, reloads = 0, gates = 0;
  bool saveFails = false, reloadFails = false, gateThrows = false, gateOpen = true, testThrows = false;
  bool othersWrote = true;
};

TEST_F(ExperimentLifecycle, SessionCheckInOrder) {
  // Changes an otherwise fitting profile, so the expected skip can be put down to that change.
  const auto effective = [](auto change) {
    EffectiveTunnelProfile e = lifeEffective();
    change(e);
    return std::optional(e);
  };
  AutoExperimentRequest udp = lifeChallenger();
  udp.udpAccel = true;
  AutoExperimentRequest udpWait = udp;
  udpWait.udpWait = true;
  AutoExperimentRequest discovery;
  discovery.purpose = AutoExperimentPurpose::discovery;
  AutoExperimentRequest dns = lifeChallenger();
  dns.lane = AutoLane::restrictedDns;
  // Requested but not yet active: whether this session passes depends on the request's udpWait.
  const auto requestedUdp = effective([](auto& e) { e.udpAccelRequested = true; });
  // The profile is optional because a missing one is a case of its own. A skip of nullopt means
  // the session can carry the test.
  const struct {
    const char* label;
    AutoExperimentRequest request;
    AutoLane lane;
    std::optional<EffectiveTunnelProfile> effective;
    std::optional<ExperimentSkip> skip;
  } cases[] = {
      {"fit", lifeChallenger(), AutoLane::tcpPrimary, lifeEffective(), std::nullopt},
      {"other lane", dns, AutoLane::tcpPrimary, lifeEffective(), ExperimentSkip::notTcpPrimary},
      {"no profile", lifeChallenger(), AutoLane::tcpPrimary, std::nullopt, ExperimentSkip::effectiveUnknown},
      {"udp flag unknown", lifeChallenger(), AutoLane::tcpPrimary,
       effective([](auto& e) { e.udpActive.reset(); }), ExperimentSkip::effectiveUnknown},
      {"pair not applied", lifeChallenger(), AutoLane::tcpPrimary,
       effective([](auto& e) { e.grantedConnections = 4; }), ExperimentSkip::pairNotApplied},
      {"half differs", lifeChallenger(), AutoLane::tcpPrimary,
       effective([](auto& e) { e.halfActive = false; }), ExperimentSkip::pairNotApplied},
      {"udp coming, with the wait", udpWait, AutoLane::tcpPrimary, requestedUdp, std::nullopt},
      {"udp coming, no wait", udp, AutoLane::tcpPrimary, requestedUdp, ExperimentSkip::udpNotActive},
      {"udp on", udp, AutoLane::tcpPrimary, effective([](auto& e) {
         e.dataPath = EffectiveDataPath::udpAccel;
         e.udpActive = true;
       }),
       std::nullopt},
      {"udp active for a TCP test", lifeChallenger(), AutoLane::tcpPrimary,
       effective([](auto& e) { e.udpActive = true; }), ExperimentSkip::carrierNotTcp},
      {"discovery on any carrier", discovery, AutoLane::tcpPrimary, effective([](auto& e) {
         e.dataPath = EffectiveDataPath::udpAccel;
         e.udpActive = true;
       }),
       std::nullopt},
      {"not fully up", lifeChallenger(), AutoLane::tcpPrimary,
       effective([](auto& e) { e.liveConnections = 7; }), ExperimentSkip::notFullyUp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(experimentSessionCheck(c.request, c.lane, c.effective), c.skip);
  }

  // A user-only request the user did not start, and a session that cannot
  // carry the test: nothing reserved, nothing stored, nothing run.
  auto a = args();
  a.request.userOnly = true;
  const ExperimentRun userOnly = run(a);
  EXPECT_EQ(userOnly.skip, ExperimentSkip::userOnly);
  a = args();
  a.effective->liveConnections = 2;
  EXPECT_EQ(run(a).skip, ExperimentSkip::notFullyUp);
  EXPECT_TRUE(userOnly.ledger.entries().empty());
  // Both counters only go up, so a sum of 0 proves that neither callback was asked.
  EXPECT_EQ(saves + gates, 0);
  EXPECT_TRUE(plans.empty());
}

TEST_F(ExperimentLifecycle, HeadroomHalvesOnlyWhileTheDayCannotFit) {
  // 40 Mbit/s down and 8 up: three seconds at (100 + h) per cent. The day's
  // figure fits exactly one headroom; the tries run 25, 12, 6, 3, 1, 0.
  for (const std::int64_t h : {25, 12, 6, 3, 1, 0}) {
    SCOPED_TRACE(h);
    // Mirrors the reservation's own arithmetic: at 25 per cent, 50 Mbit/s for three seconds is
    // 18,750,000 bytes. The 64-bit h matters, since 125 * 40'000'000 does not fit in 32 bits.
    const std::int64_t down = reservationBytes((100 + h) * 40'000'000 / 100);
    const std::int64_t up = reservationBytes((100 + h) * 8'000'000 / 100);
    auto a = args();
    // The budget matches the need at this headroom to the byte. For 12 it is 16,800,000 +
    // 3,360,000 = 20,160,000, so the try at 25, which needs 22,500,000, has to fail first.
    a.request.dailyBytes = down + up;
    const ExperimentRun r = run(a);
    EXPECT_EQ(r.skip, std::nullopt);
    const LedgerEntry* e = entry(r.ledger);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->reservation.downloadBytes, down);
    EXPECT_EQ(e->reservation.uploadBytes, up);
  }
  auto a = args();
  // Even without headroom the run needs 15,000,000 + 3,000,000 bytes. With one byte less, the last
  // try fails too.
  a.request.dailyBytes = reservationBytes(40'000'000) + reservationBytes(8'000'000) - 1;
  const ExperimentRun none = run(a);
  EXPECT_EQ(none.skip, ExperimentSkip::ledgerRefused);
  EXPECT_EQ(none.refusal, LedgerRefusal::cannotFit);
  EXPECT_FALSE(entry(none.ledger));

  // Another refusal is final at once.
  a = args();
  // Without rates there is no amount to reserve, so a smaller headroom could not help.
  a.request.rates.reset();
  const ExperimentRun noRates = run(a);
  EXPECT_EQ(noRates.refusal, LedgerRefusal::ratesUnknown);
  // One save per granted run also shows that the settled ledger is handed back in ExperimentRun
  // and not saved by the run itself.
  EXPECT_EQ(saves, 6);  // only the six granted runs stored their ledger
}

TEST_F(ExperimentLifecycle, FailuresAroundTheTest) {
  // A save that fails cancels the reservation: the entry goes, nothing runs.
  saveFails = true;
  ExperimentRun r = run(args());
  EXPECT_EQ(r.skip, ExperimentSkip::ledgerNotStored);
  EXPECT_FALSE(entry(r.ledger));
  // The gate comes after the save, so a failed save must leave it unasked.
  EXPECT_EQ(gates, 0);
  saveFails = false;

  // A gate that says no or fails: cancelled with 0 bytes on a fresh read,
  // which keeps what others stored meanwhile.
  for (const bool throws : {false, true}) {
    gateThrows = throws;
    // Closed in both rounds, but when the gate throws this flag is not reached. Both ways must end
    // in the same skip.
    gateOpen = false;
    r = run(args());
    EXPECT_EQ(r.skip, ExperimentSkip::gateClosed);
    EXPECT_FALSE(entry(r.ledger));
    // The id joins the label, the day number and the kind with colons.
    EXPECT_TRUE(entry(r.ledger, "cleared:" + std::to_string(efx::kT / kLedgerDayMs) + ":challenger"));
  }
  gateThrows = false;
  gateOpen = true;
  EXPECT_TRUE(plans.empty());

  // A test that throws leaves its reservation open, counting in full.
  testThrows = true;
  r = run(args());
  EXPECT_EQ(r.skip, ExperimentSkip::testFailed);
  ASSERT_TRUE(entry(r.ledger));
  EXPECT_EQ(entry(r.ledger)->state, ReservationState::open);
  // A failed test does not tell how much it moved, so the whole reservation stays counted:
  // 18,750,000 + 3,750,000 bytes.
  EXPECT_EQ(entry(r.ledger)->bytes(), reservationBytes(50'000'000) + reservationBytes(10'000'000));
  // The second entry is the one reload adds, so the ledger is read afresh even when the test
  // failed.
  EXPECT_EQ(r.ledger.entries().size(), 2u);
}

TEST_F(ExperimentLifecycle, SettlesOnAFreshReadWithTheChargedBytes) {
  ExperimentRun r = run(args());
  ASSERT_EQ(r.skip, std::nullopt);
  ASSERT_TRUE(entry(r.ledger));
  EXPECT_EQ(entry(r.ledger)->state, ReservationState::committed);
  // The 12,000,000 bytes moved plus the 1,000 charged on top: the charge is what counts against
  // the day.
  EXPECT_EQ(entry(r.ledger)->usedDownloadBytes, 12'001'000);
  EXPECT_EQ(entry(r.ledger)->usedUploadBytes, 2'000'500);
  EXPECT_EQ(r.ledger.entries().size(), 2u);  // the other entry kept
  ASSERT_EQ(plans.size(), 1u);
  // The test may move no more than was reserved: 40 Mbit/s plus 25 per cent, for three seconds, is
  // 18,750,000 bytes.
  EXPECT_EQ(plans[0].downloadBytes, reservationBytes(50'000'000));
  EXPECT_EQ(plans[0].maxDirectionMs, 5'000);
  EXPECT_EQ(plans[0].rampMs, 1'000);
  EXPECT_FALSE(plans[0].udpWait);

  ASSERT_TRUE(r.pending);
  // The two parts of the intent set in args(), joined by a colon.
  EXPECT_EQ(r.pending->sessionId, "e1:2");
  EXPECT_EQ(r.pending->planId, kLifePlanId);
  EXPECT_EQ(r.pending->contextKey, efx::context().key());
  EXPECT_EQ(r.pending->capRevisionAtConnect, efx::kCapRevision);  // the context's when none given
  EXPECT_EQ(r.pending->atMs, efx::kT);
  EXPECT_EQ(r.pending->purpose, AutoExperimentPurpose::challenger);

  // Nothing moved: cancelled with 0, the entry goes. A reload that fails
  // settles the ledger as it stood after the reservation.
  result = ExperimentTestResult{};
  result.downloadCharged = 0;
  result.uploadCharged = 0;
  reloadFails = true;
  r = run(args());
  // A successful reload would have brought the other account's entry along. An empty ledger shows
  // both that the fallback was taken and that the run's own entry was removed.
  EXPECT_TRUE(r.ledger.entries().empty());
  EXPECT_FALSE(r.pending);
  reloadFails = false;

  // Aborted after charging 2,000,000 bytes: a cancelled entry with them.
  result = lifeResult(1'500'000, 0);
  result.aborted = true;
  result.downloadCharged = 2'000'000;
  result.uploadCharged.reset();  // no charge given: the bytes stand in
  r = run(args());
  ASSERT_TRUE(entry(r.ledger));
  EXPECT_EQ(entry(r.ledger)->state, ReservationState::cancelled);
  // The 2,000,000 charged win over the 1,500,000 moved. Unlike the case with 0 bytes above, the
  // cancelled entry stays, so its bytes remain on record.
  EXPECT_EQ(entry(r.ledger)->usedDownloadBytes, 2'000'000);
  EXPECT_EQ(entry(r.ledger)->usedUploadBytes, 0);
  // Its witnesses look clean, but whatever aborted it also disturbed it:
  // no pending experiment and no rate hint come of it.
  EXPECT_FALSE(r.pending);
  EXPECT_FALSE(r.rateHint);
  ASSERT_TRUE(r.result);
  EXPECT_TRUE(r.result->aborted);
}

TEST_F(ExperimentLifecycle, PendingOnlyWhenUsableAndNeverForDiscovery) {
  result.upload->cutByCap = true;
  // The plan's cap is 18,750,000 bytes and 95 per cent of it already counts as a hit, so this is
  // one.
  result.downloadBytes = 19'000'000;  // the download hit its cap
  ExperimentRun r = run(args());
  EXPECT_FALSE(r.pending);
  ASSERT_TRUE(r.rateHint);  // still derived
  // Works out at 5/4 of the 40,000,000 asked for.
  EXPECT_EQ(r.rateHint->down, 50'000'000);

  result = lifeResult();
  auto a = args();
  a.request = AutoExperimentRequest{};  // discovery
  a.request.dailyBytes = 100'000'000;
  r = run(a);
  EXPECT_EQ(r.skip, std::nullopt);
  EXPECT_FALSE(r.pending);
  // The plan of the first run is still in the list, so this run's plan is at index 1.
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_TRUE(plans[1].discovery);
  EXPECT_EQ(plans[1].rampMs, 700);
  EXPECT_EQ(plans[1].windowMs, 1'300);
  EXPECT_EQ(plans[1].downloadBytes, kDiscoveryReserveBytes);
  // The 700 ms ramp and the 1,300 ms window together fill this limit.
  EXPECT_EQ(plans[1].maxDirectionMs, 2'000);

  // A user test: its own plan and reservation kind.
  a = args();
  a.userStarted = true;
  a.request.userOnly = true;
  a.request.metered = true;
  // Picked so that the cap bites on one side only: twice three seconds is 750,000,000 bytes down
  // but 750,000 up. With metered set the download stops at 67,108,864, while the plan test below,
  // which does not set it, reaches 268,435,456.
  a.request.rates = AutoRates{1'000'000'000, 1'000'000, false};
  r = run(a);
  ASSERT_TRUE(entry(r.ledger));
  EXPECT_EQ(entry(r.ledger)->reservation.kind, ExperimentKind::userTest);
  EXPECT_EQ(plans.back().downloadBytes, 67'108'864);  // twice 375,000,000, capped
  EXPECT_EQ(plans.back().uploadBytes, 2 * reservationBytes(1'000'000));
  ASSERT_TRUE(r.pending);
  EXPECT_TRUE(r.pending->userStarted);
}

TEST(ExperimentPlans, WaitsAndUserBudgets) {
  AutoExperimentRequest udp = lifeChallenger();
  udp.udpAccel = true;
  udp.udpWait = true;
  ExperimentReservation res;
  // These figures are unlike anything the rates would yield, so meeting them in a plan shows that
  // they came from the reservation.
  res.downloadBytes = 1'000;
  res.uploadBytes = 2'000;
  res.maxDirectionMs = 5'000;
  int asked = 0;
  const ExperimentAfterWait check = [&asked]() -> boost::asio::awaitable<bool> {
    ++asked;
    co_return true;
  };
  const ExperimentTestPlan p = experimentPlanFor(udp, res, check);
  ASSERT_TRUE(p.udpWait);
  EXPECT_EQ(p.udpWait->duration, 15s);
  EXPECT_TRUE(p.udpWait->requireUp);
  EXPECT_TRUE(p.afterWait);
  EXPECT_EQ(p.downloadBytes, 1'000);
  EXPECT_EQ(p.uploadBytes, 2'000);
  // Without the wait the check is dropped; discovery never waits.
  EXPECT_FALSE(experimentPlanFor(lifeChallenger(), res, check).afterWait);
  // Copied with udpWait still set, so the purpose alone is what turns the wait off.
  AutoExperimentRequest discovery = udp;
  discovery.purpose = AutoExperimentPurpose::discovery;
  EXPECT_FALSE(experiment_detail::udpWaitOf(discovery));

  AutoExperimentRequest user = lifeChallenger();
  user.rates.reset();
  const ExperimentTestPlan noRates = experimentPlanForUser(user);
  // With no rates to reckon from, a user test gets this fixed budget in each direction.
  EXPECT_EQ(noRates.downloadBytes, 4'194'304);
  EXPECT_EQ(noRates.uploadBytes, 4'194'304);
  user.rates = AutoRates{400'000'000, 8'000'000, false};
  user.downloadLimitBps = 100'000'000;
  // The limit replaces the higher rate: 100 Mbit/s for three seconds is 37,500,000 bytes, doubled
  // to 75,000,000.
  EXPECT_EQ(experimentPlanForUser(user).downloadBytes, 2 * reservationBytes(100'000'000));
  // A reservation passed in takes the place of the 75,000,000 worked out from the rates.
  EXPECT_EQ(experimentPlanForUser(user, {}, res).downloadBytes, 1'000);
  user.rates = AutoRates{4'000'000'000, 8'000'000, false};
  // Left in place, the limit would hold the budget at 75,000,000. Without it, 4 Gbit/s asks for
  // 3,000,000,000 bytes and the cap decides.
  user.downloadLimitBps.reset();
  EXPECT_EQ(experimentPlanForUser(user).downloadBytes, 268'435'456);
}

TEST(ExperimentRateHint, FromTheWitnessesAndTheCaps) {
  ExperimentTestPlan plan;
  plan.downloadBytes = 10'000'000;
  plan.uploadBytes = 10'000'000;
  // Gives each witness a mean that differs from its steady rate, so the hint shows which of the
  // two it was built from.
  const auto witness = [](WitnessDirection d, std::optional<std::int64_t> steadyBytes,
                          std::int64_t steadyMs) {
    ThroughputWitness w = efx::witness(d);
    w.bytes = 10'000'000;
    w.durationMs = 1'000;  // a mean of 80 Mbit/s
    w.steadyBytes = steadyBytes;
    w.steadyMs = steadyMs;
    return w;
  };
  ExperimentTestResult hit;
  hit.downloadBytes = 9'500'000;  // 95 %: the cap was hit
  hit.uploadBytes = 1'000'000;
  hit.download = witness(WitnessDirection::download, 22'500'000, 2'000);  // 90 Mbit/s steady
  hit.upload = witness(WitnessDirection::upload, 2'500'000, 2'000);       // 10 Mbit/s

  AutoExperimentRequest withRates = lifeChallenger();
  withRates.rates = AutoRates{80'000'000, 5'000'000, false};
  // Only the download hit its cap, and it rises from 80 to 100 Mbit/s. The upload used 10 per cent
  // of its budget, so its 5,000,000 stays even though its witness shows 10 Mbit/s.
  EXPECT_EQ(nextRateHint(withRates, plan, hit), (AutoRates{100'000'000, 5'000'000, false}));
  ExperimentTestResult noHit = hit;
  noHit.downloadBytes = 9'499'999;
  // One byte short of 95 per cent. When rates are known and neither direction hit its cap, no hint
  // is given, even with 90 Mbit/s seen against 80 asked for.
  EXPECT_EQ(nextRateHint(withRates, plan, noHit), std::nullopt);
  // A cap hit without a steady part doubles the base; the limit bounds it.
  ExperimentTestResult noSteady = hit;
  noSteady.download->steadyBytes.reset();
  withRates.downloadLimitBps = 150'000'000;
  // Twice 80,000,000 would be 160,000,000; the limit cuts it to 150,000,000.
  EXPECT_EQ(nextRateHint(withRates, plan, noSteady)->down, 150'000'000);

  AutoExperimentRequest noRates = lifeChallenger();
  noRates.rates.reset();
  // With no rates to build on, the steady parts supply them: 22,500,000 bytes in 2,000 ms is 90
  // Mbit/s, and 2,500,000 is 10.
  EXPECT_EQ(nextRateHint(noRates, plan, hit), (AutoRates{90'000'000, 10'000'000, false}));
  // Cut at the cap without a steady part: the doubled mean, a floor estimate.
  EXPECT_EQ(nextRateHint(noRates, plan, noSteady), (AutoRates{160'000'000, 10'000'000, true}));
  ExperimentTestResult oneSide = hit;
  oneSide.upload.reset();
  // Without earlier rates both directions must be measured, as nothing could fill in the missing
  // one.
  EXPECT_EQ(nextRateHint(noRates, plan, oneSide), std::nullopt);
}

TEST(PendingExperimentRecord, MapFormAndStrictRead) {
  PendingExperiment p;
  p.sessionId = "e1:2";
  p.planId = kLifePlanId;
  p.contextKey = efx::context().key();
  p.purpose = AutoExperimentPurpose::challenger;
  p.download = efx::witness(WitnessDirection::download);
  p.upload = efx::witness(WitnessDirection::upload);
  p.capRevisionAtConnect = efx::kCapRevision;
  p.atMs = efx::kT;
  const boost::json::object m = p.toMap();
  // boost::json::object keeps insertion order, so the first and last keys pin down the order in
  // which toMap() writes.
  EXPECT_EQ(m.begin()->key(), "sessionId");
  EXPECT_EQ((m.end() - 1)->key(), "userStarted");
  EXPECT_EQ(PendingExperiment::tryParse(m), p);
  EXPECT_EQ(p.toString(), "PendingExperiment(e1:2, challenger)");
  EXPECT_TRUE(p.usable());

  // Replaces one field in a copy of the valid map, so a refusal can only be due to that field.
  const auto with = [&](const char* key, boost::json::value v) {
    boost::json::object c = m;
    c[key] = std::move(v);
    return PendingExperiment::tryParse(c);
  };
  EXPECT_FALSE(with("capRevisionAtConnect", boost::json::string(33, 'a')));
  EXPECT_TRUE(with("capRevisionAtConnect", boost::json::string(32, 'a')));
  // A witness that is present but incomplete fails the whole record. One that is absent, as below,
  // still parses and only makes the record unusable.
  EXPECT_FALSE(with("upload", boost::json::object{{"direction", "upload"}}));
  EXPECT_FALSE(with("sessionId", ""));
  EXPECT_FALSE(with("sessionId", boost::json::string(129, 's')));
  EXPECT_FALSE(with("purpose", "other"));
  EXPECT_FALSE(with("atMs", -1));
  // A number does not pass for a bool in the strict read.
  EXPECT_FALSE(with("userStarted", 1));
  boost::json::object noUpload = m;
  noUpload.erase("upload");
  const auto partial = PendingExperiment::tryParse(noUpload);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->usable());

  // Each flaw of one witness makes the record unusable.
  const std::function<void(ThroughputWitness&)> flaws[] = {
      [](auto& w) { w.discovery = true; },   [](auto& w) { w.errored = true; },
      [](auto& w) { w.cutByCap = true; },    [](auto& w) { w.carrierChanged = true; },
      [](auto& w) { w.duringSetup = true; }, [](auto& w) { w.tunnelVerified = false; },
      [](auto& w) { w.steadyMs = 1'999; },   [](auto& w) { w.steadyBytes.reset(); },
      [](auto& w) { w.dataPath.reset(); },   [](auto& w) { w.udpActive.reset(); },
      [](auto& w) { w.flows = 1; },
  };
  for (const auto& flaw : flaws) {
    // A fresh copy each time keeps the flaws apart. The download stays clean, so one bad witness
    // must be enough to fail usable().
    PendingExperiment q = p;
    flaw(*q.upload);
    EXPECT_FALSE(q.usable()) << boost::json::serialize(q.upload->toMap());
  }
}

TEST(PendingExperimentRecord, SettleJoinsOnlyUsableWitnesses) {
  const EvidenceContext ctx = efx::context();
  const AutoObservation obs = efx::observation();
  PendingExperiment p;
  p.sessionId = "e1:2";
  p.planId = kLifePlanId;
  p.contextKey = ctx.key();
  p.purpose = AutoExperimentPurpose::challenger;
  p.download = efx::witness(WitnessDirection::download);
  p.upload = efx::witness(WitnessDirection::upload);
  p.capRevisionAtConnect = efx::kCapRevision;

  const SettledExperiment joined = settleExperiment(p, obs, ctx);
  ASSERT_TRUE(joined.row);
  EXPECT_TRUE(joined.fromExperiment);
  // The joined row must carry both directions, not just one of them.
  EXPECT_TRUE(joined.row->download && joined.row->upload);

  const SettledExperiment alone = settleExperiment(std::nullopt, obs, ctx);
  ASSERT_TRUE(alone.row);
  EXPECT_FALSE(alone.fromExperiment);
  EXPECT_TRUE(alone.row->passive());
  // Nothing was offered, so there is nothing to reject; the same holds for the unusable witnesses
  // below.
  EXPECT_EQ(alone.rejection, std::nullopt);

  // Unusable witnesses are not tried: a passive row, no rejection.
  PendingExperiment cut = p;
  cut.download->cutByCap = true;
  const SettledExperiment untried = settleExperiment(cut, obs, ctx);
  ASSERT_TRUE(untried.row);
  EXPECT_FALSE(untried.fromExperiment);
  EXPECT_EQ(untried.rejection, std::nullopt);

  // Usable witnesses that the evaluation refuses: the passive row with why.
  PendingExperiment stale = p;
  stale.capRevisionAtConnect = "ffffffffffffffff";
  // Differs from the efx::kCapRevision of the joined case while the witnesses stay clean. The
  // record therefore gets past usable() and is turned down only by the evaluation, which is why a
  // rejection is reported here.
  const SettledExperiment refused = settleExperiment(stale, obs, ctx);
  EXPECT_FALSE(refused.fromExperiment);
  EXPECT_TRUE(refused.rejection);
}

}  // namespace
}  // namespace qb
