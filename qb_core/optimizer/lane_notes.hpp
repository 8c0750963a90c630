/*
 * Declares two separate families of notes. For a live session, the caller fills SessionLaneFacts
 * and gets back SessionLaneNotes, a set of flags that can be listed or printed. For the Automatic
 * mode, one AutoUdpNoteInput feeds both autoUdpNoteOf, which picks exactly one note with an
 * optional end time, and autoTestWaitOf, which takes that note as well. Each enum has a name table
 * indexed by its value, so enumerators and names have to be changed together and in the same
 * order.
 */
#pragma once

// The one-line explanations the status views show: the live session's lane
// notes, the Automatic mode's UDP-acceleration note and why its speed tests
// wait. Pure rules over what the controller knows of the session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qb_core/auto/effective_profile.hpp"
#include "qb_core/engine/tuning_profile.hpp"
#include "qb_core/optimizer/learning_records.hpp"
#include "qb_core/optimizer/optimizer_input.hpp"

namespace qb {

enum class SessionLaneNote { udpAccelNotStarted, udpAccelUnsupported, compressionCostsSpeed, halfBelowFour };
inline constexpr std::string_view kSessionLaneNoteNames[] = {"udpAccelNotStarted", "udpAccelUnsupported",
                                                             "compressionCostsSpeed", "halfBelowFour"};
std::string_view name(SessionLaneNote note) noexcept;

// Independent flags, declared in a different order from the one list() uses. A new flag has to be
// added to both list() and isEmpty(), or the two stop agreeing.
struct SessionLaneNotes {
  bool compressionCostsSpeed = false;
  bool udpAccelNotStarted = false;
  bool udpAccelUnsupported = false;
  bool halfBelowFour = false;

  // The notes set, in display order.
  std::vector<SessionLaneNote> list() const;
  bool isEmpty() const noexcept {
    return !compressionCostsSpeed && !udpAccelNotStarted && !udpAccelUnsupported && !halfBelowFour;
  }
  // "SessionLaneNotes(udpAccelNotStarted, halfBelowFour)"
  std::string toString() const;
  bool operator==(const SessionLaneNotes&) const = default;
};

// What a session's status tells of its lane.
struct SessionLaneFacts {
  // Without compression the compressionCostsSpeed note is never set, whatever the lane.
  bool compression = false;
  std::int64_t elapsed = 0;  // ms since the session came up
  // When present, it outranks the transport name in the compression rule.
  std::optional<EffectiveDataPath> dataPath;
  std::vector<EffectiveDeviation> deviations;
  // Copied into the notes unchanged; sessionLaneNotesOf does not work it out from the other facts.
  bool halfBelowFour = false;
  std::optional<std::string> rudpBulk;  // the R-UDP bulk state, when reported
  std::string transport;                // "tcp", "udp", "cdnws", ...
  bool udpIgnored = false;              // the engine ignored the UDP acceleration ask
  bool udpRequested = false;
  bool udpUnsupported = false;
  bool udpActive = false;
  bool udpActiveSeen = false;  // active earlier in the session
};

SessionLaneNotes sessionLaneNotesOf(const SessionLaneFacts& facts);
bool manualHalfBelowFourNote(bool automatic, std::optional<bool> halfActive, const TuningProfile& profile,
                             std::string_view transport);
bool compressionCostsSpeed(bool compression, std::optional<EffectiveDataPath> dataPath,
                           const std::optional<std::string>& rudpBulk, std::string_view transport,
                           bool udpActive);

// The order here fixes the index into kAutoUdpNoteNames, not the precedence of the notes; that
// comes from the order of checks in autoUdpNoteOf.
enum class AutoUdpNote {
  notEnabled,
  notEnabledUserTestNeeded,
  notEnabledBudgetUsed,
  notEnabledBudgetTooSmall,
  engineUnsupported,
  proxy,
  cellular,
  metered,
  noContext,
  on,
  startsOn,
  checkingOff,
  demoted,
  notActive,
  retired,
  held,
  testsOff,
  noTestThisConnect,
  noTestPoint,
  targetsAttained,
  cpuBusy,
  otherLoad,
  powerSaving,
  machineLoadUnknown,
  budgetUsed,
  budgetTooSmall,
  userTestNeeded,
  comparingOff,
  comparingOn,
  countFirst,
  countUserTestNeeded,
  waiting,
};
inline constexpr std::string_view kAutoUdpNoteNames[] = {
    "notEnabled",
    "notEnabledUserTestNeeded",
    "notEnabledBudgetUsed",
    "notEnabledBudgetTooSmall",
    "engineUnsupported",
    "proxy",
    "cellular",
    "metered",
    "noContext",
    "on",
    "startsOn",
    "checkingOff",
    "demoted",
    "notActive",
    "retired",
    "held",
    "testsOff",
    "noTestThisConnect",
    "noTestPoint",
    "targetsAttained",
    "cpuBusy",
    "otherLoad",
    "powerSaving",
    "machineLoadUnknown",
    "budgetUsed",
    "budgetTooSmall",
    "userTestNeeded",
    "comparingOff",
    "comparingOn",
    "countFirst",
    "countUserTestNeeded",
    "waiting",
};
// Checks the length of the table against a literal, so adding a note means updating the enum, the
// table and this number. It does not compare the order.
static_assert(std::size(kAutoUdpNoteNames) == 32);
std::string_view name(AutoUdpNote note) noexcept;

enum class AutoTestWait {
  testsOff,
  noTestThisConnect,
  noTestPoint,
  powerSaving,
  otherLoad,
  userTestNeeded,
  budgetUsed,
  budgetTooSmall,
  metered,
};
inline constexpr std::string_view kAutoTestWaitNames[] = {
    "testsOff",       "noTestThisConnect", "noTestPoint",    "powerSaving", "otherLoad",
    "userTestNeeded", "budgetUsed",        "budgetTooSmall", "metered"};
std::string_view name(AutoTestWait wait) noexcept;

// A snapshot the caller fills; nowMs must be on the same clock as the times stored in the records,
// because they are compared directly.
struct AutoUdpNoteInput {
  bool udpAccelCandidate = false;
  bool udpStartsOn = false;
  bool engineUdpAccel = false;
  bool viaProxy = false;
  bool cellular = false;
  bool metered = false;
  std::optional<AutoDecision> decision;
  std::optional<AutoIncumbentRecord> incumbent;
  bool testsEnabled = false;
  bool testThisConnect = false;
  bool testPoint = false;
  bool planUdpAccel = false;
  // Empty means not known yet. Only a known false can lead to machineLoadUnknown, and
  // stepUpWithoutMachineLoad lifts that.
  std::optional<bool> machineLoadKnown;
  bool stepUpWithoutMachineLoad = false;
  // Empty lets the checks go on; only a known false yields engineUnsupported.
  std::optional<bool> onTcpLane;
  std::int64_t nowMs = 0;

  // Two levels of optional separate "leave as it is" (outer empty) from "set to unknown" (outer
  // set, inner empty).
  struct Changes {
    std::optional<std::optional<bool>> tcp{};
    std::optional<std::optional<bool>> load{};
  };
  AutoUdpNoteInput copyWith(const Changes& changes) const;
  // Passing an empty value still fills the outer optional, so this clears the lane to unknown
  // instead of leaving the old value in place.
  AutoUdpNoteInput withTcpLane(std::optional<bool> value) const { return copyWith({.tcp = value}); }
  AutoUdpNoteInput withMachineLoad(std::optional<bool> value) const { return copyWith({.load = value}); }
};

// An end time is given only while it lies after nowMs, so even those four notes can come without
// one.
struct AutoUdpNoteResult {
  AutoUdpNote note = AutoUdpNote::notEnabled;
  std::optional<std::int64_t> untilMs{};  // only for demoted, notActive, retired and held
  bool operator==(const AutoUdpNoteResult&) const = default;
};

AutoUdpNoteResult autoUdpNoteOf(const AutoUdpNoteInput& input);
// Returns nothing unless the note is on or startsOn, since the other notes state their own reason.
// Pass the note computed from this same input, otherwise the two explanations may disagree.
std::optional<AutoTestWait> autoTestWaitOf(const AutoUdpNoteInput& input, AutoUdpNote note);

}  // namespace qb
