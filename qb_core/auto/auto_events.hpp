#pragma once

// What the helper reports while it walks an Automatic plan: the intent that
// identifies each plan it takes on, the events of the walk with their plan
// context, and its answer to a connect that carries a plan. Readers are
// lenient: an unreadable event is absent, an unreadable reply not understood.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qb_core/auto/auto_lane.hpp"

namespace qb {

// How one intent stands to another (never sent).
enum class AutoIntentRelation { current, ahead, stale, otherEpoch };
std::string_view name(AutoIntentRelation relation) noexcept;
// "AutoIntentRelation.stale"
std::string toString(AutoIntentRelation relation);

// The kill-switch protection in force while a plan runs; travels by name.
enum class AutoProtection { held, notRequested, unknown };
inline constexpr std::string_view kAutoProtectionNames[] = {"held", "notRequested", "unknown"};
std::string_view name(AutoProtection protection) noexcept;
// "AutoProtection.held"
std::string toString(AutoProtection protection);

// One intent of the helper: its epoch (made anew at each start) and a
// sequence number that grows by one per connect, plan connect or stop.
struct AutoIntent {
  std::string hostEpoch;  // ^[A-Za-z0-9_-]{1,64}$
  std::int64_t seq = 0;   // 0..2^53-1

  static std::optional<AutoIntent> fromMap(const boost::json::value& v);
  boost::json::object toMap() const;
  AutoIntentRelation relationTo(const AutoIntent& other) const noexcept;
  bool isCurrent(const AutoIntent& other) const noexcept {
    return relationTo(other) == AutoIntentRelation::current;
  }
  // "AutoIntent(epoch:5)"
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const AutoIntent&) const = default;
};

// The plan context of an event.
struct AutoEventEnvelope {
  std::string planId;  // lower-case 8-4-4-4-12 hex
  AutoIntent intent;
  std::optional<std::string> stageId;
  std::optional<std::string> attemptId;
  AutoProtection protection = AutoProtection::unknown;

  // Absent unless the value is a map with a valid "planId" and "intent".
  static std::optional<AutoEventEnvelope> fromMap(const boost::json::value& v);
  boost::json::object toMap() const;
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const AutoEventEnvelope&) const = default;
};

// One step of a plan walk. Its map is the envelope's map with the event's
// keys added at the same level.
struct AutoEvent {
  AutoEventEnvelope envelope;
  std::int64_t eventSeq = 1;  // 1..2^53-1
  std::string kind;
  std::optional<AutoLane> lane;
  std::optional<std::string> serverId;
  std::optional<std::string> dial;
  std::optional<std::int64_t> port;  // 1..65535
  std::optional<std::string> outcome;
  std::optional<std::string> errorCode;
  std::optional<std::string> reason;
  std::optional<std::string> nextStageId;
  bool stale = false;

  // Absent unless the envelope, "eventSeq" and "kind" are valid; an optional
  // key that fails its reader is left out and the event stays.
  static std::optional<AutoEvent> fromMap(const boost::json::value& v);
  boost::json::object toMap() const;
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const AutoEvent&) const = default;
};

struct AutoAccepted {
  std::string planId;
  AutoIntent intent;

  // {"accepted": {"planId": ..., "intent": {...}}}
  boost::json::object toMap() const;
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const AutoAccepted&) const = default;
};

struct AutoRejected {
  // What a reader gives when the helper named no readable reason.
  static constexpr std::string_view kUnspecified = "unspecified";

  std::string reason;

  // {"rejected": {"reason": ...}}
  boost::json::object toMap() const;
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const AutoRejected&) const = default;
};

// The reader's answer to anything that is neither an acceptance nor a
// rejection; never written.
struct AutoNotUnderstood {
  std::string toString() const { return "AutoNotUnderstood()"; }
  std::size_t hash() const noexcept { return 0x41754e55; }
  bool operator==(const AutoNotUnderstood&) const = default;
};

// The helper's answer to a connect that carries a plan.
class AutoConnectReply : public std::variant<AutoAccepted, AutoRejected, AutoNotUnderstood> {
 public:
  using variant::variant;

  // Reads a reply to the plan with the id sent; an acceptance of another plan
  // is not understood. A rejection wins over an acceptance.
  static AutoConnectReply parse(const boost::json::value& reply, std::string_view sentPlanId);

  std::string toString() const;
};

}  // namespace qb

template <>
struct std::hash<qb::AutoIntent> {
  std::size_t operator()(const qb::AutoIntent& v) const noexcept { return v.hash(); }
};
template <>
struct std::hash<qb::AutoEventEnvelope> {
  std::size_t operator()(const qb::AutoEventEnvelope& v) const noexcept { return v.hash(); }
};
template <>
struct std::hash<qb::AutoEvent> {
  std::size_t operator()(const qb::AutoEvent& v) const noexcept { return v.hash(); }
};
template <>
struct std::hash<qb::AutoAccepted> {
  std::size_t operator()(const qb::AutoAccepted& v) const noexcept { return v.hash(); }
};
template <>
struct std::hash<qb::AutoRejected> {
  std::size_t operator()(const qb::AutoRejected& v) const noexcept { return v.hash(); }
};
template <>
struct std::hash<qb::AutoNotUnderstood> {
  std::size_t operator()(const qb::AutoNotUnderstood& v) const noexcept { return v.hash(); }
};
