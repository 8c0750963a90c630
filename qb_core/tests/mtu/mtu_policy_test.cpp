/*
 * Checks the MTU rules with plain values: how long a measurement counts, when to test again, which
 * MTU to request, what to recommend for a manual setting, and how a run's flags merge into the
 * live ones. Times are offsets from one fixed moment, so a window can be checked on both sides of
 * its edge. The tests share no changing state; most flags start from verifiedAt and are then
 * changed field by field.
 */
#include "qb_core/mtu/mtu_policy.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "qb_core/tuning/mtu_history.hpp"

namespace qb {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::seconds;

const MemoryTime kPolicyNow = *parseIsoTime("2026-06-10T12:00:00Z");

NetworkFlags verifiedAt(int mtu, MemoryTime when) {
  NetworkFlags f;
  f.maxMtu = mtu;
  f.maxMtuVerifiedAt = when;
  return f;
}

// An age of zero counts, and an age equal to the window does not. remeasureAllowed is the reverse
// with 30 seconds: 29 after the last measurement says no, 30 says yes. A last time ahead of the
// clock also says yes, so a clock set back can't block measuring.
TEST(MtuPolicy, WithinNeverCountsAbsentOrFutureTimes) {
  EXPECT_FALSE(MtuPolicy::detail::within(std::nullopt, kPolicyNow, hours(1)));
  EXPECT_FALSE(MtuPolicy::detail::within(kPolicyNow + seconds(1), kPolicyNow, days(365)));
  EXPECT_TRUE(MtuPolicy::detail::within(kPolicyNow, kPolicyNow, hours(1)));
  EXPECT_TRUE(MtuPolicy::detail::within(kPolicyNow - hours(1) + seconds(1), kPolicyNow, hours(1)));
  EXPECT_FALSE(MtuPolicy::detail::within(kPolicyNow - hours(1), kPolicyNow,
                                         hours(1)));  // the window is open at its far end
  EXPECT_TRUE(MtuPolicy::remeasureAllowed(std::nullopt, kPolicyNow));
  EXPECT_TRUE(MtuPolicy::remeasureAllowed(kPolicyNow + hours(2), kPolicyNow));
  EXPECT_FALSE(MtuPolicy::remeasureAllowed(kPolicyNow - seconds(29), kPolicyNow));
  EXPECT_TRUE(MtuPolicy::remeasureAllowed(kPolicyNow - seconds(30), kPolicyNow));
}

TEST(MtuPolicy, VerifiedMaxWindowsAndTheHostileFloor) {
  auto normal29 = verifiedAt(1400, kPolicyNow - days(29));
  auto normal30 = verifiedAt(1400, kPolicyNow - days(30));
  auto future = verifiedAt(1400, kPolicyNow + days(1));
  EXPECT_EQ(MtuPolicy::verifiedMax(&normal29, kPolicyNow), 1400);
  EXPECT_EQ(MtuPolicy::verifiedMax(&normal30, kPolicyNow), std::nullopt);
  EXPECT_EQ(MtuPolicy::verifiedMax(&future, kPolicyNow), std::nullopt);
  EXPECT_EQ(MtuPolicy::verifiedMax(nullptr, kPolicyNow), std::nullopt);

  // An emergency value counts for 7 days, whatever its verification time says.
  auto emergency = verifiedAt(1200, kPolicyNow);
  // Verified at this very moment, so only mtuEmergencyAt can make the second answer empty: 6 days
  // counts, 8 does not.
  emergency.mtuEmergency = true;
  emergency.mtuEmergencyAt = kPolicyNow - days(6);
  EXPECT_EQ(MtuPolicy::verifiedMax(&emergency, kPolicyNow), 1200);
  emergency.mtuEmergencyAt = kPolicyNow - days(8);
  EXPECT_EQ(MtuPolicy::verifiedMax(&emergency, kPolicyNow), std::nullopt);

  auto hostile = verifiedAt(1200, kPolicyNow - days(1));
  hostile.mtuHostile = true;
  EXPECT_EQ(MtuPolicy::verifiedMax(&hostile, kPolicyNow), 1280);
}

TEST(MtuPolicy, TestDue) {
  auto flags = verifiedAt(1400, kPolicyNow - days(1));
  EXPECT_TRUE(MtuPolicy::testDue(nullptr, std::nullopt, kPolicyNow, 1400));
  // With 1400 verified and 1400 as the last argument there is nothing to test. 1380 differs from
  // it with no bound to explain why, so a test is due.
  EXPECT_FALSE(MtuPolicy::testDue(&flags, std::nullopt, kPolicyNow, 1400));
  EXPECT_TRUE(MtuPolicy::testDue(&flags, std::nullopt, kPolicyNow, 1380));
  // Held down by a bound below the verified value: nothing to learn.
  EXPECT_FALSE(MtuPolicy::testDue(&flags, 1380, kPolicyNow, 1380));
  EXPECT_TRUE(MtuPolicy::testDue(&flags, 1380, kPolicyNow, 1450));
  flags.pmtuSuspicious = true;
  // A fresh suspicion holds the test back for a day: at 23 hours it is not due, at 24 it is,
  // though 1400 is still verified.
  flags.pmtuSuspiciousAt = kPolicyNow - hours(23);
  EXPECT_FALSE(MtuPolicy::testDue(&flags, std::nullopt, kPolicyNow, 1400));
  flags.pmtuSuspiciousAt = kPolicyNow - hours(24);
  EXPECT_TRUE(MtuPolicy::testDue(&flags, std::nullopt, kPolicyNow, 1400));
}

TEST(MtuPolicy, SeedsAndCeilings) {
  // The seed is 93 under the path, held between 1280 and 1500: 1300 would give 1207 and becomes
  // 1280, 1600 would give 1507 and becomes 1500. udpCeiling takes off the same 93 and counts an
  // absent path as 1500.
  EXPECT_EQ(MtuPolicy::seedMtu(1500), 1407);
  EXPECT_EQ(MtuPolicy::seedMtu(1300), 1280);
  EXPECT_EQ(MtuPolicy::seedMtu(1600), 1500);
  EXPECT_EQ(MtuPolicy::udpCeiling(std::nullopt), 1407);
  EXPECT_EQ(MtuPolicy::udpCeiling(1420), 1327);
  // For dns, a path of 1400 leaves 1249, which is 151 less. tcp has no ceiling, which matters in
  // ManualRecommendation, where a tcp lane lifts the cap.
  EXPECT_EQ(MtuPolicy::rudpBulkCeiling("dns"), 1341);
  EXPECT_EQ(MtuPolicy::rudpBulkCeiling("dns", 1400), 1249);
  EXPECT_EQ(MtuPolicy::rudpBulkCeiling("udp"), 1383);
  EXPECT_EQ(MtuPolicy::rudpBulkCeiling("icmp"), 1363);
  EXPECT_EQ(MtuPolicy::rudpBulkCeiling("tcp"), std::nullopt);

  NetworkFlags flags;
  flags.pathToServerMtu = 1450;
  flags.pathToServerMtuAt = kPolicyNow - hours(23);
  EXPECT_EQ(MtuPolicy::freshPath(&flags, kPolicyNow), 1450);
  flags.pathToServerMtuAt = kPolicyNow - hours(24);
  EXPECT_EQ(MtuPolicy::freshPath(&flags, kPolicyNow), std::nullopt);
}

TEST(MtuPolicy, RequestMtuManualIsClampedAndNeverATrial) {
  auto flags = verifiedAt(1300, kPolicyNow);
  // The first argument, false, means manual. Neither the verified 1300 nor the reading of 1200
  // lowers the value; it is only clamped, 9000 to 1500 and 500 to 576. The third call adds a seed
  // of 1280 and a UDP ceiling of 1300, and 1400 still stands.
  EXPECT_EQ(MtuPolicy::requestMtu(false, &flags, true, 1200, kPolicyNow, 9000), std::make_pair(1500, false));
  EXPECT_EQ(MtuPolicy::requestMtu(false, &flags, true, 1200, kPolicyNow, 500), std::make_pair(576, false));
  EXPECT_EQ(MtuPolicy::requestMtu(false, nullptr, true, std::nullopt, kPolicyNow, 1400, 1280, 1300),
            std::make_pair(1400, false));
}

TEST(MtuPolicy, RequestMtuAutomatic) {
  auto flags = verifiedAt(1400, kPolicyNow - days(1));
  flags.nextTrial = 1450;
  struct Case {
    const char* what;
    bool trialAllowed;
    std::optional<int> udpCeiling;
    std::optional<MemoryTime> noTrialUntil;
    std::pair<int, bool> expected;
  } cases[] = {
      {"a planned trial", true, std::nullopt, std::nullopt, {1450, true}},
      {"the trial held to the UDP ceiling", true, 1407, std::nullopt, {1407, true}},
      {"a ceiling below the verified value drops the trial", true, 1380, std::nullopt, {1380, false}},
      {"trials blocked until later", true, std::nullopt, kPolicyNow + hours(1), {1400, false}},
      {"the block has ended", true, std::nullopt, kPolicyNow, {1450, true}},
      {"the caller allows no trial", false, std::nullopt, std::nullopt, {1400, false}},
  };
  for (const auto& c : cases) {
    // A UDP ceiling of 1407 cuts the planned 1450 down, and it stays a trial because it is above
    // the verified 1400; at 1380 what remains is just a lower request. A block that ends exactly
    // now no longer blocks.
    auto f = flags;
    f.noTrialUntil = c.noTrialUntil;
    EXPECT_EQ(MtuPolicy::requestMtu(true, &f, c.trialAllowed, std::nullopt, kPolicyNow, 1500, std::nullopt,
                                    c.udpCeiling),
              c.expected)
        << c.what;
  }

  // Nothing verified: a history reading of 1420 is the ceiling of the seed.
  EXPECT_EQ(MtuPolicy::requestMtu(true, nullptr, true, 1420, kPolicyNow, 1500, 1460),
            std::make_pair(1420, false));
  // A reading can hold the seed down but not raise it.
  EXPECT_EQ(MtuPolicy::requestMtu(true, nullptr, true, 1420, kPolicyNow, 1500, 1300),
            std::make_pair(1300, false));
  // A verified value outranks the reading; without a seed the current MTU counts.
  EXPECT_EQ(MtuPolicy::requestMtu(true, &flags, false, 1300, kPolicyNow, 1500), std::make_pair(1400, false));
  EXPECT_EQ(MtuPolicy::requestMtu(true, nullptr, true, std::nullopt, kPolicyNow, 1460),
            std::make_pair(1460, false));
  // The automatic floor is 500, not the manual 576.
  EXPECT_EQ(MtuPolicy::requestMtu(true, nullptr, true, std::nullopt, kPolicyNow, 300),
            std::make_pair(500, false));
  auto emergency = verifiedAt(520, kPolicyNow);
  emergency.mtuEmergency = true;
  emergency.mtuEmergencyAt = kPolicyNow;
  EXPECT_EQ(MtuPolicy::requestMtu(true, &emergency, true, std::nullopt, kPolicyNow, 1500),
            std::make_pair(520, false));
}

// Answers with the lowest known bound, but only when it is below the manual value: 1400 is
// reported against 1500, not against 1400 or 1380. A bound of 1327 wins over the verified 1400,
// and without flags the bound of 1407 is enough.
TEST(MtuPolicy, ManualAdvisoryOnlyWhenAutomaticWouldGoLower) {
  auto flags = verifiedAt(1400, kPolicyNow);
  EXPECT_EQ(MtuPolicy::manualAdvisory(&flags, kPolicyNow, 1500, std::nullopt, std::nullopt), 1400);
  EXPECT_EQ(MtuPolicy::manualAdvisory(&flags, kPolicyNow, 1400, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(MtuPolicy::manualAdvisory(&flags, kPolicyNow, 1380, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(MtuPolicy::manualAdvisory(&flags, kPolicyNow, 1500, std::nullopt, 1327), 1327);
  EXPECT_EQ(MtuPolicy::manualAdvisory(nullptr, kPolicyNow, 1500, 1407, std::nullopt), 1407);
  EXPECT_EQ(MtuPolicy::manualAdvisory(nullptr, kPolicyNow, 1500, std::nullopt, std::nullopt), std::nullopt);
}

TEST(MtuPolicy, ManualRecommendation) {
  NetworkFlags flags;
  flags.measuredMax = 1500;
  flags.measuredAt = kPolicyNow - days(2);
  const std::vector<std::string> rudpLanes{"udp", "dns"};
  const std::vector<std::string> withTcp{"tcp", "dns"};

  // The lowest lane counts: udp would allow 1383 but dns only 1341, so 1341 is advised and marked
  // capped. With tcp among the lanes there is no cap, and the measured 1500 is advised in full.
  auto capped = MtuPolicy::manualRecommendation(&flags, kPolicyNow, rudpLanes, false, false);
  ASSERT_TRUE(capped);
  EXPECT_EQ(*capped, (MtuRecommendation{1341, 1500, true}));
  EXPECT_EQ(capped->toString(), "MtuRecommendation(1341, measured 1500, capped)");

  auto plain = MtuPolicy::manualRecommendation(&flags, kPolicyNow, withTcp, false, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (MtuRecommendation{1500, 1500, false}));
  EXPECT_EQ(plain->toString(), "MtuRecommendation(1500, measured 1500)");

  // UDP acceleration holds it to the UDP ceiling of the fresh path, unless a proxy carries the tunnel.
  flags.pathToServerMtu = 1420;
  flags.pathToServerMtuAt = kPolicyNow - hours(1);
  // 1420 less 93 is 1327. With a proxy that limit falls away. The last call has no acceleration,
  // so only the dns lane holds it: 1420 less 151 is 1269.
  EXPECT_EQ(MtuPolicy::manualRecommendation(&flags, kPolicyNow, withTcp, true, false)->mtu, 1327);
  EXPECT_EQ(MtuPolicy::manualRecommendation(&flags, kPolicyNow, withTcp, true, true)->mtu, 1500);
  EXPECT_EQ(MtuPolicy::manualRecommendation(&flags, kPolicyNow, rudpLanes, false, false)->mtu, 1269);

  flags.measuredAt = kPolicyNow - days(30);
  EXPECT_EQ(MtuPolicy::manualRecommendation(&flags, kPolicyNow, withTcp, false, false), std::nullopt);
  flags.measuredAt = kPolicyNow;
  flags.measuredMax = 1279;
  EXPECT_EQ(MtuPolicy::manualRecommendation(&flags, kPolicyNow, withTcp, false, false), std::nullopt);
  EXPECT_EQ(MtuPolicy::manualRecommendation(nullptr, kPolicyNow, withTcp, false, false), std::nullopt);

  // The capped mark is part of equality: the twin entries collapse and the uncapped one stays.
  std::unordered_set<MtuRecommendation> set{{1341, 1500, true}, {1341, 1500, true}, {1341, 1500, false}};
  EXPECT_EQ(set.size(), 2u);
}

DiagnosticsEntry reading(MemoryTime time, std::optional<std::int64_t> mtu,
                         Transport transport = Transport::wifi, bool tested = false) {
  DiagnosticsEntry e;
  e.time = time;
  e.fingerprint.transport = transport;
  e.fingerprint.publicPrefix = "203.0.113.0/24";
  e.mtu = mtu;
  e.mtuTested = tested;
  return e;
}

TEST(MtuPolicy, HistoryQueries) {
  NetworkFingerprint here;
  here.transport = Transport::wifi;
  here.publicPrefix = "203.0.113.0/24";

  std::vector<DiagnosticsEntry> history{
      reading(kPolicyNow - hours(3), 1400),
      reading(kPolicyNow - hours(1), 1300, Transport::cellular, true),  // another network
      reading(kPolicyNow - hours(2), std::nullopt),                     // no reading
  };
  // The only tested entry is from cellular, so it doesn't count. Skipping it and the empty one
  // leaves the 1400 from three hours ago as the last reading, although both others are newer.
  EXPECT_FALSE(MtuPolicy::mtuTested(here, history));
  EXPECT_TRUE(MtuPolicy::lastReadingAtLeast(here, history, 1400, kPolicyNow));
  EXPECT_FALSE(MtuPolicy::lastReadingAtLeast(here, history, 1401, kPolicyNow));

  // Two readings of the same moment: the later record wins.
  history.push_back(reading(kPolicyNow - hours(3), 1250, Transport::wifi, true));
  EXPECT_TRUE(MtuPolicy::mtuTested(here, history));
  // The 1400 of the same moment would still pass 1300, so this refusal shows that 1250 has
  // replaced it.
  EXPECT_FALSE(MtuPolicy::lastReadingAtLeast(here, history, 1300, kPolicyNow));
  EXPECT_TRUE(MtuPolicy::lastReadingAtLeast(here, history, 1250, kPolicyNow));

  // Too old, or from the future: no reading.
  const std::vector<DiagnosticsEntry> old{reading(kPolicyNow - days(30), 1500)};
  const std::vector<DiagnosticsEntry> future{reading(kPolicyNow + hours(1), 1500)};
  EXPECT_FALSE(MtuPolicy::lastReadingAtLeast(here, old, 1000, kPolicyNow));
  EXPECT_FALSE(MtuPolicy::lastReadingAtLeast(here, future, 1000, kPolicyNow));
  EXPECT_FALSE(MtuPolicy::lastReadingAtLeast(here, {}, 1000, kPolicyNow));
}

TEST(MtuPolicy, TakeMtuFromKeepsWhatTheRunDidNotChange) {
  NetworkFlags live = verifiedAt(1400, kPolicyNow - days(3));
  live.relayRequired = true;
  // The copy leaves relayRequired out, so it reads false there; the merge must not carry that into
  // live.
  const NetworkFlags before = live.mtuCopy();
  NetworkFlags after = before;
  EXPECT_FALSE(after.relayRequired);
  after.measuredMax = 1420;
  after.measuredAt = kPolicyNow;
  // Meanwhile another writer verified 1380 and a new path size.
  live.maxMtu = 1380;
  live.pathToServerMtu = 1450;
  after.pathToServerMtu = 1300;
  // Comparing after with before shows what the run changed. measuredMax differs and is taken;
  // maxMtu does not, so the 1380 written meanwhile survives. pathToServerMtu was set on both
  // sides, and the live 1450 stays over the run's 1300.
  live.takeMtuFrom(after, before);
  EXPECT_EQ(live.maxMtu, 1380);
  EXPECT_EQ(live.measuredMax, 1420);
  EXPECT_EQ(live.pathToServerMtu, 1450);
  EXPECT_TRUE(live.relayRequired);
}

}  // namespace
}  // namespace qb
