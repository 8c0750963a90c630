// The optimizer's choices for a plan, on learnings built here: which profile
// the plan's TCP stages carry, which restricted lanes get UDP acceleration,
// the twin keys of a context and the rates seeded from its network.

#include "app/connection/plan_choices.hpp"

#include <gtest/gtest.h>

#include "helper/engine/policy/helper_capabilities.hpp"
#include "qb_core/auto/auto_policy.hpp"

namespace qb::app::testing {
namespace {

// The context and the learnings in this file share this scope, so a learning built here belongs to
// the same account as the context it is asked about.
constexpr char kScope[] = "0123456789abcdef0123456789abcdef";

// Gives an equal context on each call, so keys taken from two calls match. The CPU class and the
// twin routes keep their defaults; a test that needs others sets them afterwards.
EvidenceContext choiceContext() {
  EvidenceContext c;
  c.accountScope = kScope;
  c.networkDigest = "11111111111111111111111111111111";
  c.transport = Transport::ethernet;
  c.routeDigest = "22222222222222222222222222222222";
  c.engineId = "helper";
  c.engineVersion = "1";
  c.cap = EvidenceCap::unknownCap();
  return c;
}

// The pair is the incumbent and the profile is what the decision would run. They are passed
// separately so that a test can make the two disagree.
AutoDecision decisionOf(AutoCountCandidate pair, AutoStageProfile profile, bool udp = false) {
  AutoDecision d;
  d.pair = pair;
  d.profile = profile;
  d.incumbentUdpAccel = udp;
  return d;
}

TEST(PlanTcpProfile, TheIncumbentOnlyWhenNothingElseMayRun) {
  const AutoStageProfile chosen{.count = 2, .half = false, .mtu = 1400, .intervalSec = 1};
  // The incumbent says 4 connections and the chosen profile says 2, so the count alone shows which
  // of the two planTcpProfile returned.
  const AutoDecision decision = decisionOf({4, false}, chosen);
  struct Case {
    const char* name;
    bool withDecision;
    bool experimentMayRun;
    bool userTest;
    int count;
  };
  // Only the first row gives 4: there is a decision, no experiment may run and it is no user test.
  // Each later row changes one of these three, and the chosen profile with its 2 connections comes
  // back.
  for (const Case& k :
       {Case{"kept incumbent", true, false, false, 4}, Case{"experiment possible", true, true, false, 2},
        Case{"user test", true, false, true, 2}, Case{"no decision", false, false, false, 2}}) {
    SCOPED_TRACE(k.name);
    const auto d = k.withDecision ? std::optional<AutoDecision>(decision) : std::nullopt;
    EXPECT_EQ(planTcpProfile(chosen, d, k.experimentMayRun, k.userTest).count, k.count);
  }
}

TEST(ChooseTcpProfile, WithoutAContextTheDefaultAndNoBudget) {
  AutoCapsV1 caps = helper::helperAutoCaps(20, true, true);
  // Both values are tried so that the flag in the default profile is seen to follow udpStartsOn.
  for (const bool startsOn : {true, false}) {
    AutoChoiceInputs in;
    in.caps = &caps;
    in.udpStartsOn = startsOn;
    in.learning = AutoLearning::forAccount(AutoLearning{}, kScope);
    bool called = false;
    const TcpProfileChoice choice = chooseTcpProfile(in, [&](const AutoTestBudget&) { called = true; });
    EXPECT_FALSE(choice.decision);
    EXPECT_FALSE(called);
    AutoStageProfile expected = kDefaultStageProfile;
    expected.udpAccel = startsOn;
    EXPECT_EQ(choice.profile, expected);
    EXPECT_EQ(choice.learning, in.learning);
  }
}

TEST(ChooseTcpProfile, AContextGivesADecisionAndTheBudget) {
  AutoCapsV1 caps = helper::helperAutoCaps(20, true, true);
  AutoChoiceInputs in;
  in.caps = &caps;
  in.context = choiceContext();
  in.signals.metered = true;
  in.learning = AutoLearning::forAccount(AutoLearning{}, kScope);
  // Left empty until the callback runs, so a budget that was never reported is told apart from one
  // that was. The metered signal set above must arrive in it.
  std::optional<AutoTestBudget> budget;
  const TcpProfileChoice choice = chooseTcpProfile(in, [&](const AutoTestBudget& b) { budget = b; });
  ASSERT_TRUE(choice.decision);
  ASSERT_TRUE(budget);
  EXPECT_TRUE(budget->metered);
  EXPECT_EQ(choice.profile, choice.decision->profile);
}

TEST(ChooseRestrictedUdpAccel, OnlyLanesThatCarryItAndAUserTestDecides) {
  AutoCapsV1 caps = helper::helperAutoCaps(20, true, true);
  // Only the acceleration flag is cleared, and that already keeps the lane out of the decisions.
  // The restrictedRudp lane below differs: it gets a decision but no place among the accelerated
  // lanes.
  caps.lanes[AutoLane::restrictedDns].udpAccel = false;
  AutoChoiceInputs in;
  in.caps = &caps;
  in.context = choiceContext();
  in.udpCandidate = true;
  in.learning = AutoLearning::forAccount(AutoLearning{}, kScope);

  const RestrictedUdpChoice plain = chooseRestrictedUdpAccel(in, false);
  EXPECT_FALSE(plain.decisions.contains(AutoLane::restrictedDns));
  EXPECT_FALSE(plain.lanes.contains(AutoLane::restrictedDns));
  ASSERT_TRUE(plain.decisions.contains(AutoLane::restrictedRudp));
  // No history on the lane: the decision keeps it without acceleration.
  EXPECT_FALSE(plain.lanes.contains(AutoLane::restrictedRudp));

  // A user test on a lane sets that lane's flag whatever the decision.
  for (const bool udp : {true, false}) {
    AutoExperimentRequest request;
    request.lane = AutoLane::restrictedRudp;
    request.udpAccel = udp;
    in.userTest = request;
    EXPECT_EQ(chooseRestrictedUdpAccel(in, false).lanes.contains(AutoLane::restrictedRudp), udp);
  }

  // Without the candidate switch or a context nothing is chosen.
  in.userTest.reset();
  in.udpCandidate = false;
  EXPECT_TRUE(chooseRestrictedUdpAccel(in, true).decisions.empty());
  // The switch goes back on before the context is removed, so the empty result below can only come
  // from the missing context.
  in.udpCandidate = true;
  in.context.reset();
  EXPECT_TRUE(chooseRestrictedUdpAccel(in, true).lanes.empty());
}

TEST(AutoContextTwinKeys, TheOtherRoutesAndTheUnknownClass) {
  EvidenceContext c = choiceContext();
  const std::string ip = "33333333333333333333333333333333";
  // The context's own route is listed on purpose: it must be passed over, because a context is not
  // its own twin.
  c.twinRouteDigests = {ip, c.routeDigest};
  EXPECT_EQ(autoContextTwinKeys(c), std::vector<std::string>{c.withRouteDigest(ip).key()});
  // With a known class there are three twins instead of one, compared in order: the own route with
  // the unknown class, the other route with the same class, then the other route with the unknown
  // class.
  c.cpuClass = CpuCapacityClass::upTo4;
  const auto unknown = c.withCpuClass(CpuCapacityClass::unknown);
  EXPECT_EQ(autoContextTwinKeys(c), (std::vector<std::string>{unknown.key(), c.withRouteDigest(ip).key(),
                                                              unknown.withRouteDigest(ip).key()}));
}

TEST(AutoSeedRatesFor, TheNewestHintOfTheNetworkUnlessTheKeyHasItsOwn) {
  const EvidenceContext c = choiceContext();
  const std::string other = c.withRouteDigest("33333333333333333333333333333333").key();
  const std::string third = c.withRouteDigest("44444444444444444444444444444444").key();
  // The hint of time 5 is stored before the one of time 3. Taking the last one stored would give 7
  // and 7; taking the newest gives 9 and 9.
  AutoLearning l = AutoLearning::forAccount(AutoLearning{}, kScope)
                       .withRateHint(third, AutoRates{9, 9, false}, 5)
                       .withRateHint(other, AutoRates{7, 7, false}, 3);
  EXPECT_EQ(autoSeedRatesFor(l, c.key(), c.cpuClass), (AutoRates{9, 9, false}));
  // The key's own hint, of time 1, is older than both others and still ends the seeding.
  l = l.withRateHint(c.key(), AutoRates{1, 1, false}, 1);
  EXPECT_EQ(autoSeedRatesFor(l, c.key(), c.cpuClass), std::nullopt);
  EXPECT_EQ(autoSeedRatesFor(l, "not a key", c.cpuClass), std::nullopt);
}

}  // namespace
}  // namespace qb::app::testing
