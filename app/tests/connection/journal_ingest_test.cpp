/*
 * Checks how pages of the helper's journal are folded into an AutoLearning. Most tests run
 * `ingestJournal` against a fake host that reads a real PlanJournal, and look at the cursor,
 * evidence rows, pending experiments and UDP outcomes that come back. One test reads pages through
 * HelperAutoHostLink over a socket, and the last goes through a controller's plan path to the
 * learning store. The learning returned by one ingest can be passed to the next, and its cursor
 * then decides where reading goes on.
 */
#include "app/connection/journal_ingest.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/connection/auto_host_link.hpp"
#include "app/tests/connection/controller_harness.hpp"
#include "app/tests/connection/helper_stand_in.hpp"
#include "helper/engine/plan/plan_journal.hpp"
#include "qb_core/testing/evidence_fixtures.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
namespace fx = evidence_fixtures;

constexpr const char* kIngestPlan = "0b7e28ba-2fa1-4d3b-a3f5-ef19b5a7633c";
// One minute after fx::kT, the time given to the observations and, by default, to the pending
// experiments.
constexpr std::int64_t kIngestNow = fx::kT + 60'000;

// The host side: the helper's own journal, its pages carried as wire text
// and read back by the lenient page reader. A host may answer fewer entries
// than asked (`pageSize`).
class JournalHostLink : public AutoHostLink {
 public:
  // Numbers its entries from 1, so after one `add` the cursor stands at 1. It is public because
  // the socket test serves pages straight from it.
  helper::PlanJournal journal_;
  std::size_t pageSize = AutoJournalRead::kMaxLimit;
  std::vector<std::optional<AutoJournalCursor>> asked;
  std::function<void()> duringRead;

  boost::asio::awaitable<std::optional<AutoJournalPage>> journal(std::optional<AutoJournalCursor> cursor,
                                                                 std::int64_t limit) override {
    asked.push_back(cursor);
    // Runs after the caller has begun its read and before the page is built, which lets a test
    // change the stored learning in the middle of an ingest.
    if (duringRead) duringRead();
    // The smaller of the two limits wins: with `pageSize` 10 a page holds at most ten entries,
    // however many were asked for.
    const AutoJournalRead read{cursor, std::min<std::int64_t>(limit, static_cast<std::int64_t>(pageSize))};
    const std::string wire = json::write(journal_.read("e1", read, std::nullopt, true).toMap());
    co_return AutoJournalPage::fromMap(boost::json::parse(wire));
  }
  boost::asio::awaitable<void> dispose() override { co_return; }

  // One observation of session `session` in the plan, journal-numbered.
  void add(std::int64_t session, const std::function<void(AutoObservation&)>& edit = {}) {
    AutoObservation o = fx::observation(journal_.nextSeq(), session, "e1", fx::kT);
    o.planId = kIngestPlan;
    // The edit comes after the plan id is set, so a case can replace that too.
    if (edit) edit(o);
    journal_.add(std::move(o), std::nullopt);
  }
  // The reader keeps a pointer to this host, which therefore has to outlive it; `ingest` makes a
  // new reader for each run.
  JournalReader reader() {
    return [this](std::optional<AutoJournalCursor> c) { return journal(std::move(c), kJournalPageLimit); };
  }
};

// A learning that knows its user and the context of one plan. Observations from another account or
// another plan leave its experiments pending.
AutoLearning ingestBase() {
  AutoLearning l;
  l.user = fx::kScope;
  return l.withPlanContext(kIngestPlan, fx::context());
}

PendingExperiment ingestPending(std::int64_t session, std::int64_t atMs = fx::kT) {
  PendingExperiment p;
  // Host epoch and session number together: `ingestPending(2)` waits for "e1:2", the session that
  // `add(2)` observes.
  p.sessionId = "e1:" + std::to_string(session);
  p.planId = kIngestPlan;
  p.contextKey = fx::context().key();
  p.purpose = AutoExperimentPurpose::challenger;
  p.download = fx::witness(WitnessDirection::download);
  p.upload = fx::witness(WitnessDirection::upload);
  p.atMs = atMs;
  return p;
}

class JournalIngestTest : public ::testing::Test {
 protected:
  AutoLearning ingest(const AutoLearning& l, std::int64_t nowMs = kIngestNow, bool udp = true) {
    return qb::testing::runFor(io, ingestJournal(host.reader(), l, nowMs, udp), 5s);
  }
  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  JournalHostLink host;
};

TEST_F(JournalIngestTest, APendingExperimentExpiresOnlyAfterSeventyTwoHours) {
  constexpr std::int64_t kTtl = JournalIngestLimits::kPendingTtlMs;
  // The bound is inclusive: at exactly the limit the experiment stays, one millisecond later it is
  // gone.
  for (const auto& [age, kept] : {std::pair{kTtl, true}, std::pair{kTtl + 1, false}}) {
    // An empty journal: what expires goes before any page is read.
    const AutoLearning out = ingest(ingestBase().withPending(ingestPending(9, kIngestNow - age)));
    EXPECT_EQ(out.pending.contains("e1:9"), kept) << age;
  }
  // One read for each of the two ingests: an empty journal ends the loop at its first page.
  EXPECT_EQ(host.asked.size(), 2u);
}

// Sixty entries at ten a page make six pages. The first ingest stops after five with its cursor at
// 50; the second starts there and needs one more read for entries 51 to 60.
TEST_F(JournalIngestTest, StopsAfterFivePagesAndGoesOnFromTheCursor) {
  host.pageSize = 10;
  for (int i = 1; i <= 60; ++i) host.add(100 + i);
  const AutoLearning first = ingest(ingestBase());
  ASSERT_EQ(host.asked.size(), 5u);
  EXPECT_FALSE(host.asked[0]);
  ASSERT_TRUE(first.cursor);
  EXPECT_EQ(*first.cursor, (AutoJournalCursor{"e1", 50}));
  EXPECT_EQ(first.evidence.rows().size(), 50u);

  const AutoLearning second = ingest(first);
  ASSERT_EQ(host.asked.size(), 6u);
  EXPECT_EQ(host.asked[5], first.cursor);
  EXPECT_EQ(*second.cursor, (AutoJournalCursor{"e1", 60}));
  EXPECT_EQ(second.evidence.rows().size(), 60u);
  // Nothing new: one read, the learning as it was.
  EXPECT_EQ(ingest(second).toText(), second.toText());
}

TEST_F(JournalIngestTest, OnlyACleanObservationWithItsProfileSettlesAnExperiment) {
  struct Case {
    const char* what;
    void (*edit)(AutoObservation&);
    bool stillPending;
  } cases[] = {
      {"clean", [](AutoObservation&) {}, false},
      {"error code", [](AutoObservation& o) { o.errorCode = "server_unreachable"; }, true},
      {"no effective profile", [](AutoObservation& o) { o.effective.reset(); }, true},
      {"another account", [](AutoObservation& o) { o.accountScope = fx::kOtherScope; }, true},
      {"a plan never sent", [](AutoObservation& o) { o.planId = "9b7e28ba-2fa1-4d3b-a3f5-ef19b5a7633c"; },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new journal for each case starts numbering again at 1, which the cursor check below relies
    // on.
    host = JournalHostLink{};
    host.add(2, c.edit);
    const AutoLearning out = ingest(ingestBase().withPending(ingestPending(2)));
    EXPECT_EQ(out.pending.contains("e1:2"), c.stillPending);
    // Skipped or not, the observation moves the cursor.
    EXPECT_EQ(out.cursor, (AutoJournalCursor{"e1", 1}));
    if (c.stillPending) {
      // A later clean entry of the same session settles it.
      host.add(2);
      // This entry gets number 2, so the ingest that goes on from cursor 1 reads it and not the
      // skipped one again.
      EXPECT_FALSE(ingest(out).pending.contains("e1:2"));
    }
  }
}

// Both sessions asked for UDP. Session 3 had it active and counts as stable; session 4 did not and
// counts as fallen back, filed under its lane's own context key.
TEST_F(JournalIngestTest, NotesUdpOutcomesUnderTheLaneContextOnlyForACandidate) {
  host.add(3, [](AutoObservation& o) {
    o.requested->udpAccel = true;
    o.effective->udpActive = true;
  });
  host.add(4, [](AutoObservation& o) {
    o.lane = AutoLane::restrictedRudp;
    o.requested->udpAccel = true;
    o.effective->udpActive = false;
  });
  const AutoLearning out = ingest(ingestBase());
  const AutoUdpStability* primary = out.udpStability.find(fx::context().key());
  const AutoUdpStability* lane =
      out.udpStability.find(autoLaneContextKey(fx::context(), AutoLane::restrictedRudp));
  ASSERT_TRUE(primary && lane);
  ASSERT_EQ(primary->outcomes().size(), 1u);
  EXPECT_EQ(primary->outcomes()[0].first, "e1:3");
  EXPECT_EQ(primary->outcomes()[0].second.outcome, AutoUdpOutcome::stable);
  EXPECT_EQ(lane->outcomes()[0].second.outcome, AutoUdpOutcome::fellBack);
  // The same journal with the UDP flag off leaves no outcomes at all.
  EXPECT_TRUE(ingest(ingestBase(), kIngestNow, false).udpStability.empty());
}

TEST_F(JournalIngestTest, TheHelperLinkReadsPagesAfterTheCursorAndGivesNoneOnFailure) {
  qb::testing::TempDir dir("journal-link");
  const std::string path = dir.path() + "/helper.sock";
  // Three entries of one session, numbered 1 to 3; the read after cursor 1 below must bring 2 and
  // 3.
  for (int i = 0; i < 3; ++i) host.add(7);
  std::vector<boost::json::object> params;
  enum class Reply { page, refusal, unreadable } reply = Reply::page;
  HelperStandIn standIn(io, path, [&](const helper::IpcRequest& r) -> std::optional<helper::IpcResponse> {
    params.push_back(r.params);
    if (r.method != "autoJournal" || reply == Reply::refusal) return HelperStandIn::refusal(r, "denied");
    if (reply == Reply::unreadable) return HelperStandIn::result(r, boost::json::object{{"entries", 1}});
    const AutoJournalRead read = AutoJournalRead::fromMap(r.params);
    return HelperStandIn::result(r, host.journal_.read("e1", read, std::nullopt, true).toMap());
  });
  HelperAutoHostLink link(
      [path](std::optional<std::string>) { return helper::HelperClient::connect(path, ::geteuid()); });
  const qb::testing::RunOptions real{.realIdleGrace = 20ms};
  const auto page = qb::testing::runFor(io, link.journal(AutoJournalCursor{"e1", 1}), 5s, real);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->entries[0].seq, 2);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(json::write(params[0]), R"({"cursor":{"hostEpoch":"e1","seq":1},"limit":100})");
  // A refusal and a result that is no readable page both end as an empty optional, not as an
  // exception.
  for (const Reply r : {Reply::refusal, Reply::unreadable}) {
    reply = r;
    EXPECT_FALSE(qb::testing::runFor(io, link.journal(std::nullopt), 5s, real));
  }
  qb::testing::runFor(io, link.dispose(), 5s, real);
}

// The plan path's read: stored through the merge, dropped after a reset.
class ControllerIngestTest : public ControllerHarness {
 protected:
  // The order matters: the store is built from `deps.now`, so the clock must be set before it, and
  // `deps` must be complete before make().
  void SetUp() override {
    link = std::make_shared<JournalHostLink>();
    deps.hostLink = link;
    deps.now = [] { return MillisTime(std::chrono::milliseconds(kIngestNow)); };
    // The store reads rows against the same time.
    deps.learning = std::make_shared<AutoLearningStore>(prefs, deps.now);
    make();
  }
  void ingestFor(std::optional<std::string> scope) {
    qb::testing::runFor(io, partsOf(*controller).planPath.ingestJournalFor(std::move(scope)), 5s);
  }
  std::shared_ptr<JournalHostLink> link;
};

TEST_F(ControllerIngestTest, StoresTheFoldUnlessTheLearningWasResetMeanwhile) {
  link->add(5);
  // The "other-step" incumbent has nothing to do with the journal; whether it is still there later
  // shows if a write replaced the whole learning.
  AutoLearning stored = ingestBase().withIncumbent("other-step", AutoIncumbentState{});
  deps.learning->save(stored);

  // No account: nothing is asked.
  ingestFor(std::nullopt);
  EXPECT_TRUE(link->asked.empty());

  // A reset while the journal is read: the stale write is dropped.
  link->duringRead = [&] { deps.learning->reset(); };
  ingestFor(fx::kScope);
  // The journal was read, so what is missing below is the write that followed, not the read.
  EXPECT_EQ(link->asked.size(), 1u);
  EXPECT_FALSE(deps.learning->load().cursor);
  EXPECT_TRUE(deps.learning->load().incumbents.empty());

  // Another step's write during the read survives the merge.
  deps.learning->save(stored);
  link->duringRead = [&] {
    deps.learning->update([](AutoLearning l) { return l.withIncumbent("during", AutoIncumbentState{}); });
  };
  // The learning saved again has no cursor, so this read starts at the first entry and ends with
  // the cursor at 1.
  ingestFor(fx::kScope);
  const AutoLearning after = deps.learning->load();
  EXPECT_EQ(after.cursor, (AutoJournalCursor{"e1", 1}));
  EXPECT_EQ(after.evidence.rows().size(), 1u);
  EXPECT_TRUE(after.incumbents.contains("other-step"));
  EXPECT_TRUE(after.incumbents.contains("during"));
}

}  // namespace
}  // namespace qb::app::testing
