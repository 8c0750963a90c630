#pragma once

// The helper service's journal of plan attempts, which the desktop app reads
// page by page for its learning, and the small answers around it: the host's
// current intent, a stop, and the account scope. Readers are lenient: an
// unreadable optional field is left out and only a bad identity drops the
// record.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/auto/auto_events.hpp"
#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/auto/auto_plan.hpp"
#include "qb_core/auto/cpu_sample.hpp"
#include "qb_core/auto/effective_profile.hpp"

namespace qb {

// One plan attempt that the helper finished or followed.
struct AutoObservation {
  std::string hostEpoch;  // epoch of the helper that wrote it
  std::int64_t seq = 0;   // journal sequence number within the epoch
  std::optional<std::string> accountScope;
  std::optional<std::string> planId;
  std::optional<AutoIntent> intent;
  std::optional<std::string> stageId;
  std::optional<std::string> attemptId;
  std::optional<std::int64_t> observedAtMs;  // wall clock, ms since the epoch
  std::optional<AutoLane> lane;
  std::optional<std::string> serverId;
  std::optional<AutoStageProfile> requested;
  std::optional<EffectiveTunnelProfile> effective;
  std::optional<CpuSampleV1> cpu;
  std::optional<std::int64_t> stableMs;  // how long the tunnel stayed up
  std::optional<std::int64_t> reconnects;
  std::optional<std::string> errorCode;  // absent when the attempt came up

  // Absent unless a map with a valid "hostEpoch" and "seq".
  static std::optional<AutoObservation> fromMap(const boost::json::value& v);
  boost::json::object toMap() const;
  // The observation's identity: epoch ":" seq.
  std::string key() const;
  // "AutoObservation(epoch:3, tcp.primary, up)"
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const AutoObservation&) const = default;
};

// The key of the last observation a reader has taken.
struct AutoJournalCursor {
  std::string hostEpoch;
  std::int64_t seq = 0;

  static std::optional<AutoJournalCursor> fromMap(const boost::json::value& v);
  boost::json::object toMap() const;
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const AutoJournalCursor&) const = default;
};

// The parameters of an "autoJournal" request.
struct AutoJournalRead {
  static constexpr std::int64_t kMaxLimit = 100;

  std::optional<AutoJournalCursor> cursor;
  std::int64_t limit = kMaxLimit;  // 1..100

  // Never fails: anything unreadable means no cursor and a limit of 100.
  static AutoJournalRead fromMap(const boost::json::value& v);
  boost::json::object toMap() const;
  bool operator==(const AutoJournalRead&) const = default;
};

// The answer to "autoJournal": entries oldest first.
struct AutoJournalPage {
  std::string hostEpoch;
  std::vector<AutoObservation> entries;
  bool more = false;  // further entries follow the last one returned

  // Absent unless a map with a valid "hostEpoch" and an "entries" list;
  // unreadable entries are skipped.
  static std::optional<AutoJournalPage> fromMap(const boost::json::value& v);
  boost::json::object toMap() const;
  bool operator==(const AutoJournalPage&) const = default;
};

// The answer to "autoIntent": the helper's current intent and whether a plan
// runs under it.
struct AutoHostIntent {
  std::string hostEpoch;
  std::optional<AutoIntent> intent;
  std::optional<std::string> planId;
  bool active = false;

  // An intent of another epoch than the host's is dropped together with the
  // plan id and the active flag.
  static std::optional<AutoHostIntent> fromMap(const boost::json::value& v);
  boost::json::object toMap() const;
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const AutoHostIntent&) const = default;
};

// The answer to "disconnect" from a plan host.
struct AutoStopReply {
  AutoIntent intent;

  // {"stopped": {"intent": {...}}}
  boost::json::object toMap() const;
  bool operator==(const AutoStopReply&) const = default;
};

// The answer to "accountScope".
struct AutoScopeReply {
  std::string accountScope;

  // The scope when the answer's "accountScope" is 32 lower-case hex digits.
  static std::optional<std::string> parse(const boost::json::value& answer);
  // {"accountScope": ...}
  boost::json::object toMap() const;
  bool operator==(const AutoScopeReply&) const = default;
};

}  // namespace qb

template <>
struct std::hash<qb::AutoObservation> {
  std::size_t operator()(const qb::AutoObservation& v) const noexcept { return v.hash(); }
};
template <>
struct std::hash<qb::AutoJournalCursor> {
  std::size_t operator()(const qb::AutoJournalCursor& v) const noexcept { return v.hash(); }
};
template <>
struct std::hash<qb::AutoHostIntent> {
  std::size_t operator()(const qb::AutoHostIntent& v) const noexcept { return v.hash(); }
};
