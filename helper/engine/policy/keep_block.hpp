#pragma once

// When the kill-switch block outlives a session: at a new connect (does the
// old session's teardown keep it, and does the stored intent pass to the new
// session) and at the end of a run (is it kept, and is it reported as held).
// Pure decisions over the flags the engine and the session carry.

#include <optional>

#include "helper/platform/kill_switch_state.hpp"

namespace qb::helper {

// The engine's kill-switch flags a decision reads.
struct KillSwitchFlags {
  // Engaged by a run or by recovery.
  bool active = false;
  bool intentStored = false;
  // The last clear of the intent failed.
  bool clearPending = false;
  // A block is held while no session runs.
  bool held = false;
};

// What a new connect does with the block of the session it replaces.
struct ConnectKeep {
  // The old session's teardown leaves the block and the intent in place.
  bool keepBlock = false;
  // The stored intent now belongs to the new session.
  bool intentSaved = false;
  // A held block was in place as the new session began.
  bool heldAtStart = false;
};

ConnectKeep connectKeep(bool asksKillSwitch, const KillSwitchFlags& flags);

// What a run knows as it ends.
struct RunEndFacts {
  KillSwitchFlags flags;
  // This session's intent is the one on disk.
  bool intentSaved = false;
  // The service is stopping.
  bool stopping = false;
  // The run ended with an error code.
  bool endedWithCode = false;
  bool cancelled = false;
  // The stop that cancelled the session asked to keep the block.
  bool keepBlock = false;
  // The session ran a plan whose last attempt could not be cleaned up.
  bool planCleanupPending = false;
};

// Whether the run wants the block to stay.
bool holdAtRunEnd(const RunEndFacts& facts);
// Whether a wanted hold must first be checked against the firewall.
bool checkHoldAtRunEnd(const RunEndFacts& facts);

// The end of a run after the check.
struct HoldVerdict {
  // The teardown keeps the block and the intent.
  bool keep = false;
  // The block is reported as held.
  bool held = false;
  // The block turned out not to be on: the session's intent goes and the
  // leftover is removed.
  bool dropIntent = false;
  // The firewall did not answer and the last apply did not leave the block
  // on: kept, but not reported.
  bool unverified = false;
};

// `state` is the firewall's answer when the hold was checked, none when it
// was not. `blockOn`: the last apply left the block on.
HoldVerdict holdVerdict(bool hold, std::optional<KillSwitchState> state, bool blockOn);

}  // namespace qb::helper
