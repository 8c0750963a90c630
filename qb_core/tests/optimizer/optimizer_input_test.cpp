/*
 * Checks the value types that go into and come out of the automatic profile decision: the numeric
 * order and spelling of the reasons, the text forms, the profile defaults and the metered rule. It
 * also drives chooseAutoProfileWith with a stub chooser, so the wrapper's handling of power saving
 * is tested apart from real evidence. The last test pins the per-platform UDP switches and the
 * parser for the platform list. Each test builds its own inputs and shares no state with the
 * others.
 */
#include "qb_core/optimizer/optimizer_input.hpp"

#include <gtest/gtest.h>

#include <set>

#include "qb_core/optimizer/platform_switches.hpp"

namespace qb {
namespace {

TEST(OptimizerInput, ReasonsKeepTheirOrderAndNames) {
  // The total is pinned along with the positions below, so even a reason appended at the end fails
  // here until the number is raised.
  ASSERT_EQ(kAutoReasonCount, 61u);
  // Each name once, and the enumeration's values map onto them in order.
  EXPECT_EQ(std::set<std::string_view>(std::begin(kAutoReasonNames), std::end(kAutoReasonNames)).size(), 61u);
  // The samples run from the first value, 0, to the last, 60 of 61. A reason inserted or removed
  // between two samples shifts the later ones, so the first failing case shows roughly where the
  // list changed.
  struct Case {
    AutoReason reason;
    std::size_t at;
    std::string_view name;
  } cases[] = {
      {AutoReason::policyRevisionMismatch, 0, "policyRevisionMismatch"},
      {AutoReason::capMismatch, 7, "capMismatch"},
      {AutoReason::halfMigrated, 15, "halfMigrated"},
      {AutoReason::countRecheckDue, 28, "countRecheckDue"},
      {AutoReason::stepUpNotAvailableV1, 33, "stepUpNotAvailableV1"},
      {AutoReason::udpAccelIncumbent, 35, "udpAccelIncumbent"},
      {AutoReason::udpAccelOffered, 49, "udpAccelOffered"},
      {AutoReason::incumbentKept, 52, "incumbentKept"},
      {AutoReason::rateHintAboveRows, 53, "rateHintAboveRows"},
      {AutoReason::floorEstimateProbe, 60, "floorEstimateProbe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::size_t>(c.reason), c.at) << c.name;
    EXPECT_EQ(name(c.reason), c.name);
  }
  EXPECT_EQ(name(AutoConfidence::compared), "compared");
  EXPECT_EQ(name(AutoExperimentPurpose::baseline), "baseline");
}

TEST(OptimizerInput, ProfilesAndTextForms) {
  AutoDecision d;
  d.pair = AutoCountCandidate{4, false};
  d.incumbentUdpAccel = true;
  // The incumbent's profile comes from pair and incumbentUdpAccel; d.profile has not been set at
  // this point. The fields that neither of them names must come out at the fixed defaults checked
  // below.
  const AutoStageProfile p = d.incumbentProfile();
  EXPECT_EQ(p.count, 4);
  EXPECT_FALSE(p.half);
  EXPECT_TRUE(p.udpAccel);
  EXPECT_FALSE(p.qos);
  EXPECT_EQ(p.mtu, 1400);
  EXPECT_FALSE(p.compression);
  EXPECT_EQ(p.intervalSec, 1);

  // The second argument of profileOf is the UDP flag, which is off when left out: the text reads
  // "8/half/UDP" here and "2/full" further down.
  d.profile = optimizer_detail::profileOf(AutoCountCandidate{8, true}, true);
  d.reasons = {AutoReason::udpAccelIncumbent, AutoReason::incumbentKept};
  EXPECT_EQ(d.toString(), "AutoDecision(8/half/UDP, udpAccelIncumbent, incumbentKept)");
  d.profile = optimizer_detail::profileOf(AutoCountCandidate{2, false});
  d.reasons.clear();
  EXPECT_EQ(d.toString(), "AutoDecision(2/full)");

  AutoExperimentRequest r;
  r.purpose = AutoExperimentPurpose::discovery;
  r.bytes = 8'388'608;
  // The null remains after the lane is set below, so it does not stand for the lane. Lane and
  // user-only mark are appended when present and leave no placeholder otherwise.
  EXPECT_EQ(r.toString(), "AutoExperimentRequest(discovery, null, 8388608 B)");
  r.lane = AutoLane::restrictedRudp;
  r.userOnly = true;
  EXPECT_EQ(r.toString(), "AutoExperimentRequest(discovery, null, 8388608 B, " +
                              std::string(wireName(AutoLane::restrictedRudp)) + ", user only)");

  AutoOptimizationInput in;
  in.powerSaving = true;
  in.nowMs = 5;
  in.context.transport = Transport::cellular;
  // With context.metered unset the transport decides, and cellular counts as metered. An explicit
  // false then overrides the transport.
  EXPECT_TRUE(in.metered());
  in.context.metered = false;
  EXPECT_FALSE(in.metered());
  // unconstrained returns a copy with the power-saving flag cleared; other fields such as nowMs
  // must survive.
  const AutoOptimizationInput free = optimizer_detail::unconstrained(in);
  EXPECT_FALSE(free.powerSaving);
  EXPECT_EQ(free.nowMs, 5);
}

// A decision procedure that answers by the power-saving flag of its input.
struct PowerRuleChooser {
  AutoDecision constrained;
  AutoDecision unconstrained;
  int calls = 0;
  // The returned function holds a pointer to this object, so the object must outlive its use.
  // calls adds up over runs, so a test that checks the count needs a fresh chooser.
  AutoProfileChooser fn() {
    return [this](const AutoOptimizationInput& in) {
      ++calls;
      return in.powerSaving ? constrained : unconstrained;
    };
  }
};

// The wrapper asks the chooser once with the input as given. If that answer stopped for power
// saving, it asks again with the flag cleared, and takes over the second answer's test only when
// that test is user-only.
TEST(OptimizerInput, PowerSavingOffersOnlyTestsThatWereUserOnlyAnyway) {
  AutoDecision kept;
  kept.pair = AutoCountCandidate{8, true};
  kept.profile = optimizer_detail::profileOf(kept.pair, true);
  kept.reasons = {AutoReason::powerSaving, AutoReason::udpAccelIncumbent, AutoReason::udpAccelStartsOn,
                  AutoReason::incumbentKept};
  kept.evidenceKeys = {"e1:1"};
  kept.confidence = AutoConfidence::baseline;
  kept.incumbentUdpAccel = true;
  // The record and the turn flag are set so that their loss can be seen: the merged decision must
  // carry neither once a user-only test is attached.
  kept.record = AutoIncumbentRecord{};
  kept.udpAccelTurn = true;

  AutoExperimentRequest userOnly;
  userOnly.purpose = AutoExperimentPurpose::challenger;
  userOnly.userOnly = true;
  AutoDecision wouldAsk;
  // This pair differs from the (8, half) of the constrained decision, so the checks below show
  // which of the two runs the pair was taken from.
  wouldAsk.pair = AutoCountCandidate{4, true};
  wouldAsk.experiment = userOnly;
  wouldAsk.reasons = {AutoReason::challengerOffered, AutoReason::userTestNeeded};

  AutoOptimizationInput in;
  in.powerSaving = true;
  PowerRuleChooser chooser{kept, wouldAsk};
  const AutoDecision d = chooseAutoProfileWith(in, chooser.fn());
  EXPECT_EQ(chooser.calls, 2);
  EXPECT_EQ(d.pair, kept.pair);
  EXPECT_EQ(d.profile, kept.profile);
  EXPECT_EQ(d.evidenceKeys, kept.evidenceKeys);
  EXPECT_EQ(d.confidence, AutoConfidence::baseline);
  EXPECT_TRUE(d.incumbentUdpAccel);
  // The constrained reasons keep their order and userTestNeeded is appended. challengerOffered
  // from the second run must not come over, because the pair and profile are not taken from that
  // run.
  EXPECT_EQ(d.reasons, (std::vector<AutoReason>{AutoReason::powerSaving, AutoReason::udpAccelIncumbent,
                                                AutoReason::udpAccelStartsOn, AutoReason::incumbentKept,
                                                AutoReason::userTestNeeded}));
  EXPECT_EQ(d.experiment, userOnly);
  EXPECT_FALSE(d.record);
  EXPECT_FALSE(d.udpAccelTurn);

  // An automatic test under power saving: the constrained decision as it is.
  AutoDecision automatic = wouldAsk;
  // Only this flag differs from the case above. A test that could run by itself must not be
  // attached while power is being saved, so the constrained decision comes back unchanged.
  automatic.experiment->userOnly = false;
  PowerRuleChooser autoChooser{kept, automatic};
  EXPECT_EQ(chooseAutoProfileWith(in, autoChooser.fn()), kept);
  PowerRuleChooser noTest{kept, AutoDecision{}};
  EXPECT_EQ(chooseAutoProfileWith(in, noTest.fn()), kept);

  // Not saving power, or a decision that did not stop for it: one run.
  for (bool saving : {false, true}) {
    AutoOptimizationInput other = in;
    other.powerSaving = saving;
    // The flag of the input picks the answer: unconstrained when saving is false, constrained when
    // it is true. Both are wouldAsk, and kept sits where a wrongly passed flag would fetch it.
    PowerRuleChooser once{saving ? wouldAsk : kept, wouldAsk};
    const AutoDecision plain = chooseAutoProfileWith(other, once.fn());
    EXPECT_EQ(once.calls, 1);
    EXPECT_EQ(plain, wouldAsk);
  }
}

TEST(OptimizerInput, PlatformSwitches) {
  using P = AutoUdpAccelPlatform;
  const AutoUdpAccelPlatforms none;
  const AutoUdpAccelPlatforms windows{P::windows};
  // Windows is the one row whose candidate answer depends on the list: false with the empty one,
  // true once it is named. Android alone has the step-up flag, and a missing platform answers
  // false throughout.
  struct Case {
    std::optional<P> platform;
    bool startsOn, candidate, candidateWithWindows, stepUp;
  } cases[] = {
      {P::android, true, true, true, true},       {P::ios, true, true, true, false},
      {P::macos, true, true, true, false},        {P::linux, true, true, true, false},
      {P::windows, true, false, true, false},     {P::windowsStore, false, false, false, false},
      {std::nullopt, false, false, false, false},
  };
  for (const auto& c : cases) {
    const std::string what = c.platform ? std::string(name(*c.platform)) : "none";
    EXPECT_EQ(autoUdpStartsOnFor(c.platform), c.startsOn) << what;
    EXPECT_EQ(autoUdpAccelCandidateEnabled(c.platform, none), c.candidate) << what;
    EXPECT_EQ(autoUdpAccelCandidateEnabled(c.platform, windows), c.candidateWithWindows) << what;
    EXPECT_EQ(cpuStepUpWithoutMachineLoadFor(c.platform), c.stepUp) << what;
  }
  EXPECT_TRUE(parseAutoUdpAccelPlatforms().empty());
  // Entries are split at commas, trimmed of spaces and tabs, and matched with their exact case. So
  // "nope", the blank entry and "Windows" drop out and two platforms remain.
  EXPECT_EQ(parseAutoUdpAccelPlatforms(" windows ,nope,, windowsStore\t,Windows"),
            (AutoUdpAccelPlatforms{P::windows, P::windowsStore}));
  EXPECT_TRUE(parseAutoUdpAccelPlatforms(",").empty());
  EXPECT_EQ(autoEngineVersionFor("helper"), "dp-2");
  EXPECT_EQ(autoEngineVersionFor("apple"), "dp-2");
  EXPECT_EQ(autoEngineVersionFor("android"), "dp-2");
  EXPECT_EQ(autoEngineVersionFor("softether"), "policy-1");
  EXPECT_EQ(autoEngineVersionFor(""), "policy-1");
}

}  // namespace
}  // namespace qb
