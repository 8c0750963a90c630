/*
 * Checks the three decisions that settle whether a kill-switch block stays up between connections.
 * connectKeep decides what a new connect takes over, holdAtRunEnd and checkHoldAtRunEnd decide
 * what happens when a run ends, and holdVerdict turns the firewall's state into what is kept and
 * reported. Each test walks a table of facts and expected results, with the row's name printed on
 * failure.
 */
#include "helper/engine/policy/keep_block.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::helper {
namespace {

// Four bools of the same type are easy to swap, so the tables below rely on this order: active,
// stored, clearPending, held.
KillSwitchFlags keepBlockFlags(bool active, bool stored, bool clearPending, bool held) {
  return KillSwitchFlags{active, stored, clearPending, held};
}

TEST(KeepBlock, ANewConnectKeepsTheBlockOnlyForAKillSwitchRequestWithNothingPending) {
  struct Case {
    std::string name;
    bool asks;
    KillSwitchFlags flags;
    ConnectKeep want;
  };
  // Either an engaged block or a stored intent is enough to keep the block, provided the request
  // asks for the kill switch and no lift is pending. With a pending lift even a stored intent is
  // reported as not saved. The last row shows that heldAtStart still follows the held flag when
  // the block is not kept.
  const std::vector<Case> cases = {
      {"switch to another kill-switch connect while a block is stored",
       true,
       keepBlockFlags(true, true, false, false),
       {true, true, false}},
      {"engaged but the intent could not be stored",
       true,
       keepBlockFlags(true, false, false, false),
       {true, false, false}},
      {"a block held after a restart", true, keepBlockFlags(true, true, false, true), {true, true, true}},
      {"a stored intent without an engaged block",
       true,
       keepBlockFlags(false, true, false, false),
       {true, true, false}},
      {"nothing engaged or stored", true, keepBlockFlags(false, false, false, false), {false, false, false}},
      {"the user's lift is still pending",
       true,
       keepBlockFlags(true, true, true, false),
       {false, false, false}},
      {"a connect without the kill switch lifts it",
       false,
       keepBlockFlags(true, true, false, true),
       {false, false, true}},
  };
  for (const auto& c : cases) {
    const ConnectKeep got = connectKeep(c.asks, c.flags);
    EXPECT_EQ(got.keepBlock, c.want.keepBlock) << c.name;
    EXPECT_EQ(got.intentSaved, c.want.intentSaved) << c.name;
    EXPECT_EQ(got.heldAtStart, c.want.heldAtStart) << c.name;
  }
}

TEST(KeepBlock, TheEndOfARunHoldsTheBlockOnlyWhereTheUserDidNotLiftIt) {
  struct Case {
    std::string name;
    RunEndFacts facts;
    bool hold;
    // Whether the hold has to be checked against the firewall; in the table this is true only for
    // rows that also hold.
    bool check;
  };
  // The trailing defaults describe the usual row: no pending plan cleanup and an active block. The
  // clearPending and held flags stay false, so these rows do not cover them.
  auto f = [](bool stored, bool saved, bool stopping, bool code, bool cancelled, bool keep, bool plan = false,
              bool active = true) {
    RunEndFacts r;
    r.flags = keepBlockFlags(active, stored, false, false);
    r.intentSaved = saved;
    r.stopping = stopping;
    r.endedWithCode = code;
    r.cancelled = cancelled;
    r.keepBlock = keep;
    r.planCleanupPending = plan;
    return r;
  };
  // A failure holds only if the intent is both stored and saved by this run; clearing either one
  // gives no hold. Stopping and keepBlock override the cancel, whereas a plain cancel beats both
  // an error code and a pending plan cleanup. Plan cleanup can hold without a stored intent, but
  // only while the block is active. The check is expected for holds after an error code, not for
  // stopping or a replacement.
  const std::vector<Case> cases = {
      {"failed with its intent stored", f(true, true, false, true, false, false), true, true},
      {"failed but the intent is another's", f(true, false, false, true, false, false), false, false},
      {"failed without a stored intent", f(false, true, false, true, false, false), false, false},
      {"service stopping", f(true, true, true, false, true, false), true, false},
      {"user disconnect", f(true, true, false, false, true, false), false, false},
      {"user disconnect after an error code", f(true, true, false, true, true, false), false, false},
      {"replaced by a kill-switch connect", f(true, true, false, false, true, true), true, false},
      {"replaced, intent never stored", f(false, false, false, false, true, true), true, false},
      {"plan not cleaned up", f(false, false, false, true, false, false, true), true, true},
      {"plan not cleaned up, not engaged", f(false, false, false, true, false, false, true, false), false,
       false},
      {"plan not cleaned up, but stopped", f(false, false, false, false, true, false, true), false, false},
      {"ended without a code or a stop", f(true, true, false, false, false, false), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holdAtRunEnd(c.facts), c.hold) << c.name;
    EXPECT_EQ(checkHoldAtRunEnd(c.facts), c.check) << c.name;
  }
}

TEST(KeepBlock, TheFirewallsAnswerDecidesWhatIsKeptAndReported) {
  struct Case {
    std::string name;
    bool hold;
    // Empty when there is no firewall answer to judge.
    std::optional<KillSwitchState> state;
    bool blockOn;
    HoldVerdict want;
  };
  using K = KillSwitchState;
  // The blockOn value decides only for the unknown state: true counts as held, false keeps the
  // block but reports it as unverified. With no answer the hold is taken as it stands, even when
  // blockOn is false. Off and partial both give up the block and drop the intent, although blockOn
  // is true in those rows.
  const std::vector<Case> cases = {
      {"no hold", false, std::nullopt, true, {false, false, false, false}},
      {"hold not checked", true, std::nullopt, false, {true, true, false, false}},
      {"on", true, K::on, true, {true, true, false, false}},
      {"unknown after a good apply", true, K::unknown, true, {true, true, false, false}},
      {"unknown after a failed apply", true, K::unknown, false, {true, false, false, true}},
      {"off", true, K::off, true, {false, false, true, false}},
      {"partial", true, K::partial, true, {false, false, true, false}},
  };
  for (const auto& c : cases) {
    const HoldVerdict v = holdVerdict(c.hold, c.state, c.blockOn);
    EXPECT_EQ(v.keep, c.want.keep) << c.name;
    EXPECT_EQ(v.held, c.want.held) << c.name;
    EXPECT_EQ(v.dropIntent, c.want.dropIntent) << c.name;
    EXPECT_EQ(v.unverified, c.want.unverified) << c.name;
  }
}

}  // namespace
}  // namespace qb::helper
