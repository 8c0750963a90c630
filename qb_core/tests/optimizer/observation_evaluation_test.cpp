/*
 * Checks how a session observation becomes evidence, and when qualified rows show that the
 * configured speed was reached. evaluateObservation yields either a row or a rejection, and most
 * tests compare its text form. Without witnesses the evidence is passive and skips the window and
 * direction checks, while with them the session needs enough stable time and all its connections.
 * Several tests combine faults on purpose, because the order of the checks decides which rejection
 * is reported.
 */
#include "qb_core/optimizer/observation_evaluation.hpp"

#include <gtest/gtest.h>

#include "qb_core/testing/evidence_fixtures.hpp"

namespace qb {
namespace {

namespace fx = evidence_fixtures;
using R = EvidenceRejection;

// Carries the same revision as the fixture context, so the cap check passes unless a test supplies
// another.
const SessionCap kCapAtConnect{fx::kCapRevision};

// The leading true asks for both directions, so leaving out either witness would then be a
// rejection.
EvidenceWitnesses bothWitnesses() {
  return {true, fx::witness(WitnessDirection::download), fx::witness(WitnessDirection::upload)};
}

// Leaving out the witnesses makes the evidence passive.
std::string verdictOf(const AutoObservation& o, const EvidenceWitnesses& w = {}) {
  return evaluateObservation(o, fx::context(), kCapAtConnect, w).toString();
}

TEST(EvaluateObservation, MeasuredRowsNeedAStableWindowWithAllConnections) {
  AutoObservation o = fx::observation();
  o.stableMs = 1000;
  o.effective->liveConnections = 2;
  // Passive evidence needs only the row check.
  EXPECT_EQ(verdictOf(o), "EvidenceVerdict(qualified)");
  // The same observation now fails, since 1000 ms and two live connections are too little for
  // measured evidence.
  EXPECT_EQ(verdictOf(o, bothWitnesses()), "EvidenceVerdict(setupOrRamp)");

  struct Case {
    std::optional<std::int64_t> live;
    std::optional<std::int64_t> stable;
    std::string verdict;
  };
  // Eight live connections are the full set. Nine or an unknown number make the effective profile
  // incomplete, while seven mean the session is still setting up. The stable window starts at
  // exactly 3000 ms, and an unknown stable time is treated like a short one.
  const Case cases[] = {
      {9, 120'000, "EvidenceVerdict(effectiveIncomplete)"},
      {std::nullopt, 120'000, "EvidenceVerdict(effectiveIncomplete)"},
      {7, 120'000, "EvidenceVerdict(setupOrRamp)"},
      {8, std::nullopt, "EvidenceVerdict(setupOrRamp)"},
      {8, 2999, "EvidenceVerdict(setupOrRamp)"},
      {8, 3000, "EvidenceVerdict(qualified)"},
  };
  for (const auto& c : cases) {
    AutoObservation x = fx::observation();
    x.effective->liveConnections = c.live;
    x.stableMs = c.stable;
    EXPECT_EQ(verdictOf(x, bothWitnesses()), c.verdict)
        << c.live.value_or(-1) << " live, " << c.stable.value_or(-1);
  }
}

// The flag turns a missing direction into a rejection named after the absent side. With the flag
// false, one witness is enough.
TEST(EvaluateObservation, BothDirections) {
  const AutoObservation o = fx::observation();
  const auto down = fx::witness(WitnessDirection::download);
  const auto up = fx::witness(WitnessDirection::upload);
  EXPECT_EQ(verdictOf(o, {true, down, std::nullopt}), "EvidenceVerdict(uploadMissing)");
  EXPECT_EQ(verdictOf(o, {true, std::nullopt, up}), "EvidenceVerdict(downloadMissing)");
  EXPECT_EQ(verdictOf(o, {false, down, std::nullopt}), "EvidenceVerdict(qualified)");
  // Without witnesses the flag does not matter.
  EXPECT_EQ(verdictOf(o, {true, std::nullopt, std::nullopt}), "EvidenceVerdict(qualified)");

  auto v = evaluateObservation(o, fx::context(), kCapAtConnect, bothWitnesses());
  // The row is dereferenced below, so the test has to stop here if there is none.
  ASSERT_TRUE(v.row());
  EXPECT_FALSE(v.rejection());
  EXPECT_EQ(*v.row(), fx::measuredRow());
}

TEST(EvaluateObservation, EarlyRefusalsWinOverPerfectWitnesses) {
  AutoObservation errored = fx::observation();
  errored.errorCode = "server_unreachable";
  EXPECT_EQ(verdictOf(errored, bothWitnesses()), "EvidenceVerdict(sessionErrored)");
  // Three faults at once: the missing account scope is reported ahead of the error code and the
  // missing effective profile.
  AutoObservation noScope = fx::observation();
  noScope.accountScope.reset();
  noScope.errorCode = "x";
  noScope.effective.reset();
  EXPECT_EQ(verdictOf(noScope, bothWitnesses()), "EvidenceVerdict(noAccountScope)");
  // The cap in force at connect must be the context's.
  auto stale = evaluateObservation(fx::observation(), fx::context(), SessionCap{"ffffffffffffffff"});
  EXPECT_EQ(stale.rejection(), R::capStale);
  EXPECT_FALSE(stale.row());
  // A witness cut by the cap is caught by the row check before the window test.
  AutoObservation shortWindow = fx::observation();
  shortWindow.stableMs = 10;
  // The stable time of 10 ms would give setupOrRamp by itself, so the cutByCap verdict shows which
  // check runs first.
  EvidenceWitnesses cut = bothWitnesses();
  cut.upload->cutByCap = true;
  EXPECT_EQ(verdictOf(shortWindow, cut), "EvidenceVerdict(cutByCap)");
}

// The session number decides how many distinct sessions a set of rows covers. Only the download's
// steady figures are replaced, and the rest stays as in the fixture.
QualifiedObservation rowAt(std::int64_t seq, std::int64_t session, std::int64_t steadyBytes,
                           std::int64_t steadyMs) {
  QualifiedObservation r = fx::measuredRow(fx::observation(seq, session));
  r.download->steadyBytes = steadyBytes;
  r.download->steadyMs = steadyMs;
  return r;
}

TEST(ConfiguredTargetAttained, NeedsTwoSessionsAtNinetyPercent) {
  // The cap's download is 50,000,000 bit/s: 90 % of it is 5,625,000 bytes a second.
  const EvidenceContext c = fx::context();
  // Each row is exactly at the threshold, as 45,000,000 bytes in 8 s are 5,625,000 bytes a second.
  // The three rows share session 1, however, and so count as one session.
  const std::vector<QualifiedObservation> oneSession = {
      rowAt(1, 1, 45'000'000, 8000), rowAt(2, 1, 45'000'000, 8000), rowAt(3, 1, 45'000'000, 8000)};
  EXPECT_FALSE(configuredTargetAttained(oneSession, c, WitnessDirection::download));
  const std::vector<QualifiedObservation> twoAtExactly90 = {rowAt(1, 1, 45'000'000, 8000),
                                                            rowAt(5, 5, 45'000'000, 8000)};
  EXPECT_TRUE(configuredTargetAttained(twoAtExactly90, c, WitnessDirection::download));
  // One byte less puts session 5 under 90 %, which leaves a single session that qualifies.
  const std::vector<QualifiedObservation> oneJustBelow = {rowAt(1, 1, 45'000'000, 8000),
                                                          rowAt(5, 5, 44'999'999, 8000)};
  EXPECT_FALSE(configuredTargetAttained(oneJustBelow, c, WitnessDirection::download));
  // The upload is unknown: no target to attain.
  EXPECT_FALSE(configuredTargetAttained(twoAtExactly90, c, WitnessDirection::upload));
  // Without a revision there is no configured cap.
  EvidenceContext noRevision = c;
  noRevision.cap = EvidenceCap::unknownCap();
  EXPECT_FALSE(configuredTargetAttained(twoAtExactly90, noRevision, WitnessDirection::download));
  // Rows of another context do not count.
  EvidenceContext other = c;
  // Changing the proxy flag alone is enough to make it another context.
  other.proxy = true;
  EXPECT_FALSE(configuredTargetAttained(twoAtExactly90, other, WitnessDirection::download));
  // A row without steady bytes does not count.
  std::vector<QualifiedObservation> noSteady = twoAtExactly90;
  // Without its steady bytes the second row drops out, and one session is again too few.
  noSteady[1].download->steadyBytes.reset();
  EXPECT_FALSE(configuredTargetAttained(noSteady, c, WitnessDirection::download));
}

}  // namespace
}  // namespace qb
