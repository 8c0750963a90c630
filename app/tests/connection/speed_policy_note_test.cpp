// The account's learning kept bound to the signed-in account at each
// account check, the plan run's UDP note (logged once per change, its end
// time in UTC), and the reasons a plan session runs no test.

#include "app/connection/speed_policy_note.hpp"

#include <gtest/gtest.h>

#include "app/tests/connection/controller_harness.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;

// The two scopes differ from their first character, so the four-character prefix that spendFor
// puts in a reservation id tells them apart: "r-aaaa" and "r-bbbb".
constexpr char kNoteScopeA[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kNoteScopeB[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// A host link that only names the account scope of each user.
class ScopeLinkStandIn : public AutoHostLink {
 public:
  boost::asio::awaitable<void> dispose() override { co_return; }
  boost::asio::awaitable<std::optional<AutoJournalPage>> journal(std::optional<AutoJournalCursor>,
                                                                 std::int64_t) override {
    co_return AutoJournalPage{};
  }
  boost::asio::awaitable<std::optional<std::string>> accountScope(std::string user) override {
    const auto it = scopes.find(user);
    // A user who is not in the map gets no scope, which the "carol" case relies on. The explicit
    // optional is needed because nullopt and a plain string have no common type for the
    // conditional.
    co_return it == scopes.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::map<std::string, std::string> scopes{{"alice", kNoteScopeA}, {"bob", kNoteScopeB}};
};

// The host link goes into deps in the constructor, so it is in place before a test body calls
// make().
class SpeedPolicyNoteTest : public ControllerHarness {
 protected:
  SpeedPolicyNoteTest() { deps.hostLink = std::make_shared<ScopeLinkStandIn>(); }
  // Without a revision the account is still active but carries no policy at all, so the two kinds
  // of report differ in nothing else.
  static AccountInfo accountWith(std::optional<std::string> revision) {
    AccountInfo account;
    account.status = AccountStatus::active;
    if (revision) {
      SpeedPolicySnapshot policy;
      policy.source = SpeedPolicySource::radreply;
      policy.revision = revision;
      policy.observedAt = std::chrono::sys_seconds(std::chrono::seconds(1'765'000'000));
      policy.download = DirectionalLimit::limitedTo(10'000'000);
      account.speedPolicy = policy;
    }
    return account;
  }
  // One committed experiment of `scope` today.
  void spendFor(const std::string& scope) {
    const LedgerClock clock{deps.now().time_since_epoch().count()};
    LedgerReserveOptions sizes;
    sizes.downloadBytes = 4000;
    sizes.uploadBytes = 1000;
    // The ledger is worked on as a value: reserve hands back a ledger beside the reservation,
    // commit continues from that one, and its result is what gets saved. The committed sizes equal
    // the reserved ones, 4000 down and 1000 up.
    auto reserved = deps.ledger->load(deps.now())
                        .reserve(scope, "ctx", "r-" + scope.substr(0, 4), ExperimentKind::discovery, false,
                                 clock, "epoch:1", sizes);
    // A failed ASSERT leaves only this helper, which must therefore return void; the calling test
    // would go on with nothing saved.
    ASSERT_TRUE(reserved.reservation);
    deps.ledger->save(reserved.ledger.commit(reserved.reservation->id, 4000, 1000));
  }
  std::size_t entriesOf(const std::string& scope) {
    std::size_t n = 0;
    // Held in a named local so that it outlives the loop over its entries.
    const ExperimentLedger ledger = deps.ledger->load(deps.now());
    for (const auto& e : ledger.entries()) n += e.reservation.accountScope == scope;
    return n;
  }
  std::size_t countLogged(std::string_view line) const {
    // Only a whole line counts as a match, so the expected text must be exact.
    return static_cast<std::size_t>(std::count(log->lines.begin(), log->lines.end(), line));
  }
};

TEST_F(SpeedPolicyNoteTest, TheFirstSignInBindsTheLearningWithItsPolicy) {
  // Spent before the first sign-in, so that binding a learning without a user can be seen to leave
  // the ledger alone.
  spendFor(kNoteScopeA);
  auto& c = make();
  partsOf(c).signIn.saveAccount(accountWith("00000000000000a1"), "alice");
  // The scope comes from an awaitable, so the stores are read only after the pending work on io
  // has run.
  qb::testing::settle(io);
  const AutoLearning stored = deps.learning->load();
  EXPECT_EQ(stored.user, kNoteScopeA);
  ASSERT_TRUE(stored.speedPolicy);
  EXPECT_EQ(stored.speedPolicy->revision, "00000000000000a1");
  // A zero here would also pass if the wording changed; the test with a second account expects
  // this same text once and so pins it.
  EXPECT_EQ(countLogged("auto learning: another account, learning state cleared"), 0u);
  EXPECT_EQ(entriesOf(kNoteScopeA), 1u);

  // The same account again: a report without a usable policy keeps the stored one.
  partsOf(c).signIn.saveAccount(accountWith(std::nullopt), "alice");
  qb::testing::settle(io);
  EXPECT_EQ(deps.learning->load().speedPolicy->revision, "00000000000000a1");
  EXPECT_EQ(countLogged("auto learning: another account, learning state cleared"), 0u);
}

TEST_F(SpeedPolicyNoteTest, ASecondAccountClearsTheLearningAndTheFirstAccountsLedgerEntries) {
  auto& c = make();
  partsOf(c).signIn.saveAccount(accountWith("00000000000000a1"), "alice");
  qb::testing::settle(io);
  // Seeds a plan context under the first scope; without it the later check for empty plan contexts
  // would prove nothing.
  deps.learning->update([](const AutoLearning& l) {
    EvidenceContext context;
    context.accountScope = kNoteScopeA;
    return l.withPlanContext("11111111-1111-4111-8111-111111111111", context);
  });
  spendFor(kNoteScopeA);
  const std::int64_t spent =
      deps.ledger->load(deps.now()).spentBytes(LedgerClock{deps.now().time_since_epoch().count()});

  // Bob's report has no policy, so any policy found afterwards would be Alice's. For the same
  // account such a report keeps the stored policy; for another one it must not.
  partsOf(c).signIn.saveAccount(accountWith(std::nullopt), "bob");
  qb::testing::settle(io);
  const AutoLearning stored = deps.learning->load();
  EXPECT_EQ(stored.user, kNoteScopeB);
  EXPECT_TRUE(stored.planContexts.empty());
  EXPECT_FALSE(stored.speedPolicy);
  EXPECT_EQ(countLogged("auto learning: another account, learning state cleared"), 1u);
  EXPECT_EQ(entriesOf(kNoteScopeA), 0u);
  // The day's bytes stay spent under anonymous entries.
  EXPECT_EQ(deps.ledger->load(deps.now()).spentBytes(LedgerClock{deps.now().time_since_epoch().count()}),
            spent);
}

TEST_F(SpeedPolicyNoteTest, NothingIsKeptWithoutAScopeOrWithAutomaticTuningOff) {
  struct Case {
    const char* what;
    std::string user;
    bool autoTuning;
  };
  // Each case has one obstacle: carol has no scope with tuning on, alice has a scope with tuning
  // off.
  for (const Case& k : {Case{"no scope", "carol", true}, Case{"manual tuning", "alice", false}}) {
    settings->save(settings->load().copyWith({.autoTuning = k.autoTuning}));
    // Comparing the whole text catches a change to any field it holds, not just the user.
    const std::string before = deps.learning->load().toText();
    auto& c = make();
    partsOf(c).signIn.saveAccount(accountWith("00000000000000a1"), k.user);
    qb::testing::settle(io);
    EXPECT_EQ(deps.learning->load().toText(), before) << k.what;
  }
}

TEST_F(SpeedPolicyNoteTest, TheNoteIsPublishedOnChangeAndLoggedOnce) {
  auto& c = make();
  PlanRun run;
  run.id = "22222222-2222-4222-8222-222222222222";
  AutoUdpNoteInput input;
  input.udpAccelCandidate = true;
  input.udpStartsOn = true;
  input.engineUdpAccel = true;
  input.nowMs = 1'765'800'000'000;
  AutoDecision decision;
  decision.reasons = {AutoReason::udpAccelDemoted};
  AutoIncumbentRecord record;
  AutoUdpState udp;
  // 14 hours after nowMs (50'400'000 ms), so the retirement is still running and the note has an
  // end time to show.
  udp.retiredUntilMs = 1'765'850'400'000;
  record.udp = udp;
  decision.record = record;
  input.decision = decision;
  run.udpNote = input;
  view().planRun() = run;
  // The view holds a copy of run, so both calls must get that stored object: the second has to see
  // what the first left in it.
  PlanRun& live = *partsOf(c).planPath.run();
  partsOf(c).planPath.publishUdpNote(live);
  partsOf(c).planPath.publishUdpNote(live);

  const std::string line =
      "auto plan " + *run.id + ": UDP acceleration: demoted (until 2025-12-16T02:00:00.000Z)";
  EXPECT_EQ(countLogged(line), 1u);
  ASSERT_TRUE(c.state().autoUdp);
  EXPECT_EQ(c.state().autoUdp->first, AutoUdpNote::demoted);
  EXPECT_EQ(c.state().autoUdp->second, 1'765'850'400'000);

  // A run that is no longer the controller's publishes nothing.
  PlanRun other = run;
  other.id = "33333333-3333-4333-8333-333333333333";
  // With the remembered note cleared, an unchanged note cannot explain the silence; only the
  // foreign id can.
  other.lastUdpNote.reset();
  partsOf(c).planPath.publishUdpNote(other);
  EXPECT_FALSE(std::any_of(log->lines.begin(), log->lines.end(),
                           [&](const std::string& l) { return l.find(*other.id) != std::string::npos; }));
}

TEST(NoExperimentDriverWhy, TheFirstReasonThatAppliesOrNoneWhenATestWasAsked) {
  AutoDecision decided;
  decided.reasons = {AutoReason::targetsAttained, AutoReason::powerSaving};
  struct Case {
    const char* what;
    std::optional<AutoDecision> decision;
    // Four adjacent bools in positional rows: a swapped pair still compiles, so keep this order in
    // step with the rows below.
    bool tests, context, asked, account;
    ConnectOrigin origin;
    // Empty when a test was asked for and nothing stands in its way.
    std::optional<std::string> line;
  };
  const std::string none = "; no test on this connection";
  // The first row also lacks a context and an account and is a wake recovery, yet expects the line
  // about tests being off, so that check must come first. The next three rows each fail on one
  // condition.
  const std::vector<Case> cases = {
      {"tests off", decided, false, false, true, false, ConnectOrigin::wakeRecovery,
       "auto experiment: tests are off in this build" + none},
      {"no context", decided, true, false, true, true, ConnectOrigin::manual,
       "auto experiment: no learning context for this network" + none},
      {"no account", decided, true, true, true, false, ConnectOrigin::manual,
       "auto experiment: no account to learn for" + none},
      {"wake recovery", decided, true, true, true, true, ConnectOrigin::wakeRecovery,
       "auto experiment: a recovery after the device woke" + none},
      // A user test alone counts as asked.
      {"asked", std::nullopt, true, true, true, true, ConnectOrigin::manual, std::nullopt},
      {"none asked with reasons", decided, true, true, false, true, ConnectOrigin::manual,
       "auto experiment: none asked (targetsAttained, powerSaving)" + none},
      {"none asked, no decision", std::nullopt, true, true, false, true, ConnectOrigin::manual,
       "auto experiment: none asked" + none},
  };
  for (const auto& k : cases)
    EXPECT_EQ(noExperimentDriverWhy(k.decision, k.tests, k.context, k.asked, k.account, k.origin), k.line)
        << k.what;
}

}  // namespace
}  // namespace qb::app::testing
