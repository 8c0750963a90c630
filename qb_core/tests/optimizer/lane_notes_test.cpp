/*
 * Checks the functions that turn connection facts and tuning decisions into note codes for the
 * screens: what a running session should mention, why UDP acceleration is on or off, and what an
 * automatic test is waiting for. They take plain values and give a code back, with the current
 * time passed in as a number. Several conditions can hold at once, so much of the checking is
 * about which one wins. The tests start from a base input and add conditions to it, and the UDP
 * note is in turn an input to the test-wait function.
 */
#include "qb_core/optimizer/lane_notes.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

constexpr std::int64_t kNoteNow = 1'000'000;

TEST(LaneNotes, NoteValuesKeepTheirOrder) {
  // The screens assign their texts by position.
  EXPECT_EQ(static_cast<int>(AutoUdpNote::notEnabled), 0);
  EXPECT_EQ(static_cast<int>(AutoUdpNote::engineUnsupported), 4);
  EXPECT_EQ(static_cast<int>(AutoUdpNote::on), 9);
  EXPECT_EQ(static_cast<int>(AutoUdpNote::testsOff), 16);
  EXPECT_EQ(static_cast<int>(AutoUdpNote::comparingOff), 27);
  EXPECT_EQ(static_cast<int>(AutoUdpNote::waiting), 31);
  // The values run from 0 to 31 without a gap, and the name table follows the same order. A value
  // put in the middle would shift those behind it, so a new one has to go at the end.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(name(static_cast<AutoUdpNote>(i)), kAutoUdpNoteNames[i]);
  EXPECT_EQ(name(AutoUdpNote::countUserTestNeeded), "countUserTestNeeded");
  EXPECT_EQ(name(AutoTestWait::metered), "metered");
}

TEST(LaneNotes, SessionNotes) {
  SessionLaneFacts asked;
  asked.udpRequested = true;
  asked.transport = "tcp";
  asked.dataPath = EffectiveDataPath::tcp;
  // One millisecond short of the 30 seconds that requested UDP has to become active; at exactly
  // 30,000 the note appears.
  asked.elapsed = 29'999;
  EXPECT_TRUE(sessionLaneNotesOf(asked).isEmpty());
  asked.elapsed = 30'000;
  EXPECT_EQ(sessionLaneNotesOf(asked).list(),
            std::vector<SessionLaneNote>{SessionLaneNote::udpAccelNotStarted});

  SessionLaneFacts pathDown = asked;
  pathDown.elapsed = 1;
  // A pathDown deviation on udpActive brings the note after a single millisecond instead of 30
  // seconds. A serverRefused one does not shorten the wait.
  pathDown.deviations = {{"udpActive", DeviationReason::pathDown}};
  EXPECT_TRUE(sessionLaneNotesOf(pathDown).udpAccelNotStarted);
  pathDown.deviations = {{"udpActive", DeviationReason::serverRefused}};
  EXPECT_FALSE(sessionLaneNotesOf(pathDown).udpAccelNotStarted);

  SessionLaneFacts seen = asked;
  // At 30,000 ms the note would be due. UDP having been active once is enough to suppress it, and
  // so is a request that was ignored.
  seen.udpActiveSeen = true;
  EXPECT_FALSE(sessionLaneNotesOf(seen).udpAccelNotStarted);
  SessionLaneFacts ignored = asked;
  ignored.udpIgnored = true;
  EXPECT_FALSE(sessionLaneNotesOf(ignored).udpAccelNotStarted);
  SessionLaneFacts unsupported = asked;
  // Unsupported takes the place of not started, though the 30 seconds have passed. The compression
  // and half-connection notes are added beside it, in this order.
  unsupported.udpUnsupported = true;
  unsupported.compression = true;
  unsupported.halfBelowFour = true;
  const SessionLaneNotes all = sessionLaneNotesOf(unsupported);
  EXPECT_EQ(all.toString(), "SessionLaneNotes(udpAccelUnsupported, compressionCostsSpeed, halfBelowFour)");
  SessionLaneFacts notAsked = unsupported;
  // udpUnsupported stays true in this copy, but without a request for UDP it gives no note.
  notAsked.udpRequested = false;
  notAsked.compression = false;
  notAsked.halfBelowFour = false;
  EXPECT_TRUE(sessionLaneNotesOf(notAsked).isEmpty());
}

TEST(LaneNotes, CompressionCostsSpeed) {
  using P = EffectiveDataPath;
  struct Case {
    std::optional<P> path;
    std::optional<std::string> bulk;
    std::string transport;
    bool udpActive;
    bool expected;
  };
  // A known data path decides first: tcp and accelAnchor cost speed, icmp does not, and dns does
  // once UDP is active. For rudp the bulk setting counts, with off and rx-only free of the cost
  // and an unset value treated like on. Without a path the transport name stands in, where udp
  // again looks at the bulk setting and cdnws gives no note.
  const Case cases[] = {
      {P::dns, std::nullopt, "udp", false, false},         {P::dns, std::nullopt, "udp", true, true},
      {P::icmp, std::nullopt, "udp", false, false},        {P::rudp, "off", "udp", false, false},
      {P::rudp, "rx-only", "udp", false, false},           {P::rudp, "on", "udp", false, true},
      {P::rudp, std::nullopt, "udp", false, true},         {P::tcp, std::nullopt, "tcp", false, true},
      {P::accelAnchor, std::nullopt, "", false, true},     {std::nullopt, std::nullopt, "tcp", false, true},
      {std::nullopt, "off", "udp", false, false},          {std::nullopt, std::nullopt, "udp", false, true},
      {std::nullopt, std::nullopt, "cdnws", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compressionCostsSpeed(true, c.path, c.bulk, c.transport, c.udpActive), c.expected)
        << (c.path ? name(*c.path) : "none") << " " << c.bulk.value_or("-") << " " << c.transport;
    // The first argument switches the note: with it false, no row gives one, whatever the path.
    EXPECT_FALSE(compressionCostsSpeed(false, c.path, c.bulk, c.transport, c.udpActive));
  }
}

TEST(LaneNotes, ManualHalfBelowFour) {
  TuningProfile three;
  three.maxConnections = 3;
  three.halfConnection = true;
  // four and full change one field each of the profile that gives the note, which places the bound
  // between 3 and 4 connections.
  TuningProfile four = three;
  four.maxConnections = 4;
  TuningProfile full = three;
  full.halfConnection = false;
  // An unset second argument counts like true here, and an explicit false suppresses the note.
  // cdnws behaves like tcp, while udp gives none.
  EXPECT_TRUE(manualHalfBelowFourNote(false, std::nullopt, three, "tcp"));
  EXPECT_TRUE(manualHalfBelowFourNote(false, true, three, "cdnws"));
  EXPECT_FALSE(manualHalfBelowFourNote(false, false, three, "tcp"));
  EXPECT_FALSE(manualHalfBelowFourNote(true, std::nullopt, three, "tcp"));
  EXPECT_FALSE(manualHalfBelowFourNote(false, std::nullopt, four, "tcp"));
  EXPECT_FALSE(manualHalfBelowFourNote(false, std::nullopt, full, "tcp"));
  EXPECT_FALSE(manualHalfBelowFourNote(false, std::nullopt, three, "udp"));
}

AutoDecision noteDecision(std::vector<AutoReason> reasons, bool userOnly = false, bool experiment = false) {
  AutoDecision d;
  d.reasons = std::move(reasons);
  // A user-only experiment is still an experiment, so either flag creates the request; with
  // neither, the decision carries its reasons alone.
  if (experiment || userOnly) {
    d.experiment = AutoExperimentRequest{};
    d.experiment->userOnly = userOnly;
  }
  return d;
}

// The base for the cases below: a candidate on the TCP lane with tests allowed and no decision
// yet. A flag changed here moves the starting point of the whole table.
AutoUdpNoteInput noteInput() {
  AutoUdpNoteInput in;
  in.udpAccelCandidate = true;
  in.engineUdpAccel = true;
  in.testsEnabled = true;
  in.testThisConnect = true;
  in.testPoint = true;
  in.onTcpLane = true;
  in.nowMs = kNoteNow;
  return in;
}

TEST(LaneNotes, UdpNote) {
  using N = AutoUdpNote;
  using R = AutoReason;
  // The retirement ended a millisecond ago while the block runs five more. The demoted case
  // expects no time at all, so an expired retirement is not replaced by the later block.
  AutoUdpState retiredPastBlockedLater;
  retiredPastBlockedLater.retiredUntilMs = kNoteNow - 1;
  retiredPastBlockedLater.blockedUntilMs = kNoteNow + 5;
  AutoUdpState blockedLater;
  blockedLater.blockedUntilMs = kNoteNow + 7;
  AutoUdpState held;
  held.heldUntilMs = kNoteNow + 9;
  const auto withState = [](AutoDecision d, const AutoUdpState& s) {
    AutoIncumbentRecord r;
    r.udp = s;
    d.record = r;
    return d;
  };
  struct Case {
    const char* what;
    std::function<void(AutoUdpNoteInput&)> change;
    AutoUdpNoteResult expected;
  };
  const Case cases[] = {
      {"not enabled, no decision",
       [](AutoUdpNoteInput& in) { in.udpAccelCandidate = false; },
       {N::notEnabled}},
      {"not enabled, user-only test while tests are off",
       [](AutoUdpNoteInput& in) {
         // Tests being off outranks the need for a user test, so the plain note stays; the next
         // case has the same decision with tests on and gets the longer one.
         in.udpAccelCandidate = false;
         in.testsEnabled = false;
         in.decision = noteDecision({}, true);
       },
       {N::notEnabled}},
      {"not enabled, user-only test",
       [](AutoUdpNoteInput& in) {
         in.udpAccelCandidate = false;
         in.decision = noteDecision({}, true);
       },
       {N::notEnabledUserTestNeeded}},
      {"not enabled, ledger spent",
       [](AutoUdpNoteInput& in) {
         in.udpAccelCandidate = false;
         in.decision = noteDecision({R::ledgerExhausted});
       },
       {N::notEnabledBudgetUsed}},
      {"R-UDP lane behind a proxy",
       [](AutoUdpNoteInput& in) {
         // The lane is judged before the proxy, so off the TCP lane the proxy note is not reached.
         in.onTcpLane = false;
         in.viaProxy = true;
       },
       {N::engineUnsupported}},
      {"TCP lane behind a proxy", [](AutoUdpNoteInput& in) { in.viaProxy = true; }, {N::proxy}},
      {"cellular", [](AutoUdpNoteInput& in) { in.cellular = true; }, {N::cellular}},
      {"cellular where it starts on",
       [](AutoUdpNoteInput& in) {
         in.cellular = true;
         in.udpStartsOn = true;
       },
       {N::noContext}},
      {"starts on without context",
       [](AutoUdpNoteInput& in) {
         // There is no decision here either, but the plan already contains it, so startsOn
         // replaces noContext.
         in.udpStartsOn = true;
         in.planUdpAccel = true;
       },
       {N::startsOn}},
      {"demoted: retired time first, not later",
       [&](AutoUdpNoteInput& in) {
         in.decision = withState(noteDecision({R::udpAccelDemoted}), retiredPastBlockedLater);
       },
       {N::demoted}},
      {"demoted until blocked",
       [&](AutoUdpNoteInput& in) {
         in.decision = withState(noteDecision({R::udpAccelDemoted}), blockedLater);
       },
       {N::demoted, kNoteNow + 7}},
      {"promoted and retired",
       [](AutoUdpNoteInput& in) {
         in.decision = noteDecision({R::udpAccelPromoted, R::udpAccelRetired});
       },
       {N::on}},
      {"starts on, plan without it",
       [](AutoUdpNoteInput& in) { in.decision = noteDecision({R::udpAccelStartsOn}); },
       {N::checkingOff}},
      {"incumbent with it",
       [](AutoUdpNoteInput& in) {
         in.decision = noteDecision({R::udpAccelIncumbent});
         in.planUdpAccel = true;
       },
       {N::on}},
      {"plan asks for it",
       [](AutoUdpNoteInput& in) {
         // Without the incumbent reason the same plan flag means a comparison, not a settled
         // choice.
         in.decision = noteDecision({});
         in.planUdpAccel = true;
       },
       {N::comparingOn}},
      {"blocked from the stored record",
       [&](AutoUdpNoteInput& in) {
         // The decision has no record, so the block time comes from the stored incumbent and is
         // passed on as kNoteNow + 7.
         in.decision = noteDecision({});
         AutoIncumbentRecord r;
         r.udp = blockedLater;
         in.incumbent = r;
       },
       {N::notActive, kNoteNow + 7}},
      {"held",
       [&](AutoUdpNoteInput& in) { in.decision = withState(noteDecision({R::udpAccelExposureHold}), held); },
       {N::held, kNoteNow + 9}},
      {"tests off",
       [](AutoUdpNoteInput& in) {
         in.decision = noteDecision({});
         in.testsEnabled = false;
       },
       {N::testsOff}},
      {"cap changed",
       [](AutoUdpNoteInput& in) { in.decision = noteDecision({R::capMismatch}); },
       {N::waiting}},
      {"CPU",
       [](AutoUdpNoteInput& in) { in.decision = noteDecision({R::udpAccelBlockedCpu}); },
       {N::cpuBusy}},
      {"turn, machine load unknown",
       [](AutoUdpNoteInput& in) {
         in.decision = noteDecision({}, false, true);
         in.decision->udpAccelTurn = true;
       },
       {N::comparingOff}},
      {"turn, machine load not known",
       [](AutoUdpNoteInput& in) {
         // The same turn as above with one flag changed: an unknown machine load replaces
         // comparingOff.
         in.decision = noteDecision({}, false, true);
         in.decision->udpAccelTurn = true;
         in.machineLoadKnown = false;
       },
       {N::machineLoadUnknown}},
      {"turn, user only",
       [](AutoUdpNoteInput& in) {
         in.decision = noteDecision({}, true);
         in.decision->udpAccelTurn = true;
       },
       {N::userTestNeeded}},
      {"count first, too small",
       [](AutoUdpNoteInput& in) { in.decision = noteDecision({R::budgetCannotFit}); },
       {N::budgetTooSmall}},
      {"count first",
       [](AutoUdpNoteInput& in) { in.decision = noteDecision({}, false, true); },
       {N::countFirst}},
  };
  for (const auto& c : cases) {
    AutoUdpNoteInput in = noteInput();
    c.change(in);
    EXPECT_EQ(autoUdpNoteOf(in), c.expected) << c.what << ": " << name(autoUdpNoteOf(in).note);
  }
  // The lane report and the machine load change the note through copies.
  AutoUdpNoteInput in = noteInput();
  // withTcpLane returns a changed copy, so in still describes the TCP lane for the calls after it.
  EXPECT_EQ(autoUdpNoteOf(in.withTcpLane(false)).note, N::engineUnsupported);
  EXPECT_EQ(in.withMachineLoad(false).machineLoadKnown, false);
  EXPECT_EQ(in.withMachineLoad(false).onTcpLane, true);
}

TEST(LaneNotes, TestWait) {
  using W = AutoTestWait;
  AutoUdpNoteInput in = noteInput();
  in.decision = noteDecision({});
  EXPECT_EQ(autoTestWaitOf(in, AutoUdpNote::comparingOff), std::nullopt);
  in.testsEnabled = false;
  EXPECT_EQ(autoTestWaitOf(in, AutoUdpNote::on), W::testsOff);
  in.testsEnabled = true;
  EXPECT_EQ(autoTestWaitOf(in, AutoUdpNote::on), std::nullopt);
  in.decision = noteDecision({AutoReason::ratesUnknown});
  EXPECT_EQ(autoTestWaitOf(in, AutoUdpNote::startsOn), std::nullopt);
  // Missing rates gave no wait by themselves. metered stays set from here on, and the results
  // below show what goes before it: a user-only test, a running test and power saving.
  in.metered = true;
  EXPECT_EQ(autoTestWaitOf(in, AutoUdpNote::startsOn), W::metered);
  in.decision = noteDecision({AutoReason::ledgerExhausted}, true);
  EXPECT_EQ(autoTestWaitOf(in, AutoUdpNote::on), W::userTestNeeded);
  in.decision = noteDecision({AutoReason::ledgerExhausted}, false, true);
  EXPECT_EQ(autoTestWaitOf(in, AutoUdpNote::on), std::nullopt);  // a test runs
  in.decision = noteDecision({AutoReason::powerSaving, AutoReason::otherLoadDefers});
  EXPECT_EQ(autoTestWaitOf(in, AutoUdpNote::on), W::powerSaving);
}

}  // namespace
}  // namespace qb
