/*
 * Carries a plan walk's reports between JSON and values. An intent sits inside an envelope and the
 * envelope inside an event, and each reader relies on the one below it, so a bad intent makes the
 * whole event absent. The writers nest the same way: the event starts from the envelope's map and
 * adds its own keys beside it. A connect reply is read into one of three outcomes and checked
 * against the plan that was sent, so the caller gets an answer for any JSON value.
 */
#include "qb_core/auto/auto_events.hpp"

#include <functional>

#include "qb_core/util/hash.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {
namespace {

using json::get;

constexpr std::string_view kRelationNames[] = {"current", "ahead", "stale", "otherEpoch"};

std::size_t hashText(std::string_view s) noexcept { return std::hash<std::string_view>{}(s); }

// For display only: an absent id and the text null look alike.
std::string orNull(const std::optional<std::string>& s) { return s ? *s : "null"; }

}  // namespace

std::string_view name(AutoIntentRelation r) noexcept { return kRelationNames[static_cast<int>(r)]; }
std::string toString(AutoIntentRelation r) { return "AutoIntentRelation." + std::string(name(r)); }

std::string_view name(AutoProtection p) noexcept { return kAutoProtectionNames[static_cast<int>(p)]; }
std::string toString(AutoProtection p) { return "AutoProtection." + std::string(name(p)); }

// ---- AutoIntent

std::optional<AutoIntent> AutoIntent::fromMap(const boost::json::value& v) {
  const auto* m = v.if_object();
  if (!m) return std::nullopt;
  auto epoch = autowire::wireHostEpoch(get(*m, "hostEpoch"));
  auto seq = autowire::wireInt(get(*m, "seq"), 0, autowire::kMaxSafeInt);
  // Tests that a number was read, so a sequence of 0 passes.
  if (!epoch || !seq) return std::nullopt;
  return AutoIntent{std::move(*epoch), *seq};
}

boost::json::object AutoIntent::toMap() const {
  boost::json::object m;
  m["hostEpoch"] = hostEpoch;
  m["seq"] = seq;
  return m;
}

AutoIntentRelation AutoIntent::relationTo(const AutoIntent& other) const noexcept {
  // Epochs come first because sequence numbers compare only within one epoch: with equal epochs, 5
  // against 7 is stale and 9 against 7 ahead.
  if (hostEpoch != other.hostEpoch) return AutoIntentRelation::otherEpoch;
  if (seq == other.seq) return AutoIntentRelation::current;
  return seq < other.seq ? AutoIntentRelation::stale : AutoIntentRelation::ahead;
}

std::string AutoIntent::toString() const {
  return "AutoIntent(" + hostEpoch + ":" + std::to_string(seq) + ")";
}

std::size_t AutoIntent::hash() const noexcept {
  return hashMix(hashText(hostEpoch), std::hash<std::int64_t>{}(seq));
}

// ---- AutoEventEnvelope

std::optional<AutoEventEnvelope> AutoEventEnvelope::fromMap(const boost::json::value& v) {
  const auto* m = v.if_object();
  if (!m) return std::nullopt;
  auto planId = autowire::wirePlanId(get(*m, "planId"));
  const auto* intentValue = get(*m, "intent");
  // The intent reader takes a reference, so a missing key must be caught before the call.
  auto intent = intentValue ? AutoIntent::fromMap(*intentValue) : std::nullopt;
  if (!planId || !intent) return std::nullopt;
  AutoEventEnvelope e;
  e.planId = std::move(*planId);
  e.intent = std::move(*intent);
  e.stageId = autowire::wireId(get(*m, "stageId"));
  e.attemptId = autowire::wireId(get(*m, "attemptId"));
  // A missing or unrecognised name reads as unknown, so the reader never reports protection as
  // held without being told so.
  e.protection = autowire::wireEnum<AutoProtection>(get(*m, "protection"), kAutoProtectionNames)
                     .value_or(AutoProtection::unknown);
  return e;
}

boost::json::object AutoEventEnvelope::toMap() const {
  boost::json::object m;
  m["planId"] = planId;
  m["intent"] = intent.toMap();
  json::putIf(m, "stageId", stageId);
  json::putIf(m, "attemptId", attemptId);
  // Written even when unknown, so the key is present in every envelope map.
  m["protection"] = name(protection);
  return m;
}

std::string AutoEventEnvelope::toString() const {
  return "AutoEventEnvelope(" + planId + ", " + intent.toString() + ", stage " + orNull(stageId) +
         ", attempt " + orNull(attemptId) + ", protection " + std::string(name(protection)) + ")";
}

std::size_t AutoEventEnvelope::hash() const noexcept {
  std::size_t h = hashText(planId);
  h = hashMix(h, intent.hash());
  h = hashMix(h, hashOf(stageId));
  h = hashMix(h, hashOf(attemptId));
  return hashMix(h, std::hash<AutoProtection>{}(protection));
}

// ---- AutoEvent

std::optional<AutoEvent> AutoEvent::fromMap(const boost::json::value& v) {
  auto envelope = AutoEventEnvelope::fromMap(v);
  if (!envelope) return std::nullopt;
  // The envelope was read from this same value, which proves it is an object, so this access
  // cannot throw.
  const auto& m = v.get_object();
  // Events count from 1, so 0 is refused here, unlike in an intent's sequence.
  auto eventSeq = autowire::wireInt(get(m, "eventSeq"), 1, autowire::kMaxSafeInt);
  auto kind = autowire::wireId(get(m, "kind"));
  if (!eventSeq || !kind) return std::nullopt;
  AutoEvent e;
  e.envelope = std::move(*envelope);
  e.eventSeq = *eventSeq;
  e.kind = std::move(*kind);
  e.lane = autoLaneFromWire(get(m, "lane"));
  e.serverId = autowire::wireId(get(m, "serverId"));
  e.dial = autowire::wireHost(get(m, "dial"));
  e.port = autowire::wireInt(get(m, "port"), 1, 65535);
  e.outcome = autowire::wireId(get(m, "outcome"));
  e.errorCode = autowire::wireId(get(m, "errorCode"));
  e.reason = autowire::wireId(get(m, "reason"));
  e.nextStageId = autowire::wireId(get(m, "nextStageId"));
  e.stale = json::isTrue(get(m, "stale"));
  return e;
}

boost::json::object AutoEvent::toMap() const {
  // The event's keys differ from the envelope's, so adding them at the same level overwrites
  // nothing.
  boost::json::object m = envelope.toMap();
  m["eventSeq"] = eventSeq;
  m["kind"] = kind;
  if (lane) m["lane"] = wireName(*lane);
  json::putIf(m, "serverId", serverId);
  json::putIf(m, "dial", dial);
  json::putIf(m, "port", port);
  json::putIf(m, "outcome", outcome);
  json::putIf(m, "errorCode", errorCode);
  json::putIf(m, "reason", reason);
  json::putIf(m, "nextStageId", nextStageId);
  // Only true is written; the reader takes a missing key as false, so the value survives.
  if (stale) m["stale"] = true;
  return m;
}

std::string AutoEvent::toString() const {
  // The outcome wins over the reason; with neither, the text ends in an empty place after the
  // comma.
  std::string why = outcome ? *outcome : reason ? *reason : "";
  return "AutoEvent(#" + std::to_string(eventSeq) + " " + kind + ", " + envelope.intent.toString() +
         ", stage " + orNull(envelope.stageId) + ", " + why + ")";
}

std::size_t AutoEvent::hash() const noexcept {
  std::size_t h = envelope.hash();
  h = hashMix(h, std::hash<std::int64_t>{}(eventSeq));
  h = hashMix(h, hashText(kind));
  h = hashMix(h, hashOf(lane));
  h = hashMix(h, hashOf(serverId));
  h = hashMix(h, hashOf(dial));
  h = hashMix(h, hashOf(port));
  h = hashMix(h, hashOf(outcome));
  h = hashMix(h, hashOf(errorCode));
  h = hashMix(h, hashOf(reason));
  h = hashMix(h, hashOf(nextStageId));
  return hashMix(h, std::hash<bool>{}(stale));
}

// ---- Connect replies

boost::json::object AutoAccepted::toMap() const {
  // The inner map is built first and then moved under its one outer key, the shape the reply
  // reader looks for.
  boost::json::object inner;
  inner["planId"] = planId;
  inner["intent"] = intent.toMap();
  boost::json::object m;
  m["accepted"] = std::move(inner);
  return m;
}

std::string AutoAccepted::toString() const {
  return "AutoAccepted(" + planId + ", " + intent.toString() + ")";
}

std::size_t AutoAccepted::hash() const noexcept { return hashMix(hashText(planId), intent.hash()); }

boost::json::object AutoRejected::toMap() const {
  boost::json::object inner;
  inner["reason"] = reason;
  boost::json::object m;
  m["rejected"] = std::move(inner);
  return m;
}

std::string AutoRejected::toString() const { return "AutoRejected(" + reason + ")"; }

std::size_t AutoRejected::hash() const noexcept { return hashText(reason); }

AutoConnectReply AutoConnectReply::parse(const boost::json::value& reply, std::string_view sentPlanId) {
  const auto* m = reply.if_object();
  if (!m) return AutoNotUnderstood{};
  // The key alone makes it a rejection: a value that is not a map, or has no readable reason,
  // gives unspecified. Checked first, so a reply with both keys never counts as accepted.
  if (const auto* rejected = get(*m, "rejected")) {
    const auto* inner = rejected->if_object();
    auto reason = inner ? autowire::wireId(get(*inner, "reason")) : std::nullopt;
    return AutoRejected{reason ? std::move(*reason) : std::string(AutoRejected::kUnspecified)};
  }
  const auto* accepted = json::readObject(get(*m, "accepted"));
  if (!accepted) return AutoNotUnderstood{};
  auto planId = autowire::wirePlanId(get(*accepted, "planId"));
  const auto* intentValue = get(*accepted, "intent");
  auto intent = intentValue ? AutoIntent::fromMap(*intentValue) : std::nullopt;
  // A well-formed acceptance with another id ends like a broken one, so the caller cannot tell the
  // two apart.
  if (!planId || !intent || *planId != sentPlanId) return AutoNotUnderstood{};
  return AutoAccepted{std::move(*planId), std::move(*intent)};
}

std::string AutoConnectReply::toString() const {
  // The cast gives visit the plain variant base, and each of the three alternatives has its own
  // toString.
  return std::visit([](const auto& r) { return r.toString(); }, static_cast<const variant&>(*this));
}

}  // namespace qb
