/*
 * Turns journal entries, read requests and host replies from JSON maps into typed values and back.
 * The fromMap readers settle the container and, where there is one, the host epoch first, then
 * read the other fields through shared helpers that give nullopt for an unusable value. The toMap
 * writers leave out absent optionals, so an absent field stays absent over a round trip. Records
 * nest: a page reads its entries through AutoObservation::fromMap, and a read request reads its
 * cursor through AutoJournalCursor::fromMap.
 */
#include "qb_core/auto/auto_observation.hpp"

#include <boost/json/array.hpp>

#include "qb_core/util/hash.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// get_string does not check the kind of the value, so the is_string test has to come first.
std::optional<std::string> wireScope(const value* v) {
  if (!v || !v->is_string() || !autowire::isScope(v->get_string())) return std::nullopt;
  return std::string(v->get_string());
}

// The same shape as an intent map: "hostEpoch" and "seq".
template <class T>
std::optional<T> epochAndSeq(const value& v) {
  const object* map = v.if_object();
  if (!map) return std::nullopt;
  auto epoch = autowire::wireHostEpoch(json::get(*map, "hostEpoch"));
  // Zero is a valid sequence number.
  auto seq = autowire::wireInt(json::get(*map, "seq"), 0, autowire::kMaxSafeInt);
  if (!epoch || !seq) return std::nullopt;
  // The braces fill T's members in order, so T must be an aggregate that starts with the epoch and
  // then the sequence number.
  return T{*epoch, *seq};
}

// Lets a reader that takes a reference work on a lookup that may have found nothing: a null
// pointer gives nullopt without calling read, otherwise read's own result is passed on.
template <class T, class Read>
std::optional<T> ifPresent(const value* v, Read read) {
  return v ? read(*v) : std::nullopt;
}

}  // namespace

std::optional<AutoObservation> AutoObservation::fromMap(const boost::json::value& v) {
  // An observation has the same identity pair as a cursor, so the cursor's reader is reused. Its
  // success also proves that v is an object, which the unchecked get_object below relies on.
  auto id = epochAndSeq<AutoJournalCursor>(v);
  if (!id) return std::nullopt;
  const object& map = v.get_object();
  auto at = [&](std::string_view key) { return json::get(map, key); };
  AutoObservation o;
  o.hostEpoch = id->hostEpoch;
  o.seq = id->seq;
  o.accountScope = wireScope(at("accountScope"));
  o.planId = autowire::wirePlanId(at("planId"));
  o.intent = ifPresent<AutoIntent>(at("intent"), AutoIntent::fromMap);
  o.stageId = autowire::wireId(at("stageId"));
  o.attemptId = autowire::wireId(at("attemptId"));
  // A time of 0 is refused here, while stableMs and reconnects accept 0 as a real measurement.
  o.observedAtMs = autowire::wireInt(at("observedAtMs"), 1, autowire::kMaxSafeInt);
  o.lane = autoLaneFromWire(at("lane"));
  o.serverId = autowire::wireId(at("serverId"));
  // The profile goes through the same checks as one in a plan stage, but a failure here only
  // leaves the field out.
  o.requested = ifPresent<AutoStageProfile>(at("requested"), AutoStageProfile::tryParse);
  o.effective = ifPresent<EffectiveTunnelProfile>(at("effective"), EffectiveTunnelProfile::fromMap);
  o.cpu = ifPresent<CpuSampleV1>(at("cpu"), CpuSampleV1::fromMap);
  o.stableMs = autowire::wireInt(at("stableMs"), 0, autowire::kMaxSafeInt);
  o.reconnects = autowire::wireInt(at("reconnects"), 0, autowire::kMaxSafeInt);
  o.errorCode = autowire::wireId(at("errorCode"));
  return o;
}

boost::json::object AutoObservation::toMap() const {
  object m;
  m["hostEpoch"] = hostEpoch;
  m["seq"] = seq;
  if (accountScope) m["accountScope"] = *accountScope;
  if (planId) m["planId"] = *planId;
  if (intent) m["intent"] = intent->toMap();
  if (stageId) m["stageId"] = *stageId;
  if (attemptId) m["attemptId"] = *attemptId;
  if (observedAtMs) m["observedAtMs"] = *observedAtMs;
  if (lane) m["lane"] = wireName(*lane);
  if (serverId) m["serverId"] = *serverId;
  if (requested) m["requested"] = requested->toMap();
  if (effective) m["effective"] = effective->toMap();
  if (cpu) m["cpu"] = cpu->toMap();
  if (stableMs) m["stableMs"] = *stableMs;
  if (reconnects) m["reconnects"] = *reconnects;
  if (errorCode) m["errorCode"] = *errorCode;
  return m;
}

// Epoch "e1" and seq 3 give "e1:3", so equal sequence numbers from different epochs stay distinct.
std::string AutoObservation::key() const { return hostEpoch + ":" + std::to_string(seq); }

std::string AutoObservation::toString() const {
  return "AutoObservation(" + key() + ", " +
         (lane ? std::string(wireName(*lane)) : std::string("unknown lane")) + ", " +
         errorCode.value_or("up") + ")";
}

// Covers the sixteen fields that the defaulted operator== compares. A field added to the struct
// joins the comparison by itself but must be added here by hand to count in the hash.
std::size_t AutoObservation::hash() const noexcept {
  std::size_t h = hashMix(hashOf(hostEpoch), hashOf(seq));
  for (std::size_t v :
       {hashOf(accountScope), hashOf(planId), hashOf(intent), hashOf(stageId), hashOf(attemptId),
        hashOf(observedAtMs), hashOf(lane), hashOf(serverId), hashOf(requested), hashOf(effective),
        hashOf(cpu), hashOf(stableMs), hashOf(reconnects), hashOf(errorCode)})
    h = hashMix(h, v);
  return h;
}

std::optional<AutoJournalCursor> AutoJournalCursor::fromMap(const boost::json::value& v) {
  return epochAndSeq<AutoJournalCursor>(v);
}

boost::json::object AutoJournalCursor::toMap() const {
  object m;
  m["hostEpoch"] = hostEpoch;
  m["seq"] = seq;
  return m;
}

std::string AutoJournalCursor::toString() const {
  return "AutoJournalCursor(" + hostEpoch + ":" + std::to_string(seq) + ")";
}

std::size_t AutoJournalCursor::hash() const noexcept { return hashMix(hashOf(hostEpoch), hashOf(seq)); }

AutoJournalRead AutoJournalRead::fromMap(const boost::json::value& v) {
  AutoJournalRead read;
  const object* map = v.if_object();
  if (!map) return read;
  // Cursor and limit are judged separately: a broken cursor is dropped while a valid limit of 20
  // beside it still holds.
  read.cursor = ifPresent<AutoJournalCursor>(json::get(*map, "cursor"), AutoJournalCursor::fromMap);
  // Out of range means the default, not the nearest bound.
  read.limit = autowire::wireInt(json::get(*map, "limit"), 1, kMaxLimit).value_or(kMaxLimit);
  return read;
}

boost::json::object AutoJournalRead::toMap() const {
  object m;
  if (cursor) m["cursor"] = cursor->toMap();
  m["limit"] = limit;
  return m;
}

std::optional<AutoJournalPage> AutoJournalPage::fromMap(const boost::json::value& v) {
  const object* map = v.if_object();
  if (!map) return std::nullopt;
  auto epoch = autowire::wireHostEpoch(json::get(*map, "hostEpoch"));
  const array* entries = json::readArray(json::get(*map, "entries"));
  if (!epoch || !entries) return std::nullopt;
  AutoJournalPage page;
  page.hostEpoch = *epoch;
  // A skipped entry leaves no mark, so the page can hold fewer entries than the list did; the rest
  // keep their order. An empty list still makes a valid page.
  for (const value& e : *entries)
    if (auto o = AutoObservation::fromMap(e)) page.entries.push_back(std::move(*o));
  page.more = json::isTrue(json::get(*map, "more"));
  return page;
}

boost::json::object AutoJournalPage::toMap() const {
  object m;
  m["hostEpoch"] = hostEpoch;
  array list;
  for (const auto& e : entries) list.push_back(e.toMap());
  m["entries"] = std::move(list);
  m["more"] = more;
  return m;
}

std::optional<AutoHostIntent> AutoHostIntent::fromMap(const boost::json::value& v) {
  const object* map = v.if_object();
  if (!map) return std::nullopt;
  auto epoch = autowire::wireHostEpoch(json::get(*map, "hostEpoch"));
  if (!epoch) return std::nullopt;
  AutoHostIntent h;
  h.hostEpoch = *epoch;
  auto intent = ifPresent<AutoIntent>(json::get(*map, "intent"), AutoIntent::fromMap);
  // The plan id and the active flag are read only after this test, so the early return leaves them
  // at their defaults. A reply of epoch "b" with an intent of epoch "a" becomes just epoch "b",
  // idle.
  if (!intent || intent->hostEpoch != h.hostEpoch) return h;
  h.intent = std::move(intent);
  h.planId = autowire::wirePlanId(json::get(*map, "planId"));
  h.active = json::isTrue(json::get(*map, "active"));
  return h;
}

boost::json::object AutoHostIntent::toMap() const {
  object m;
  m["hostEpoch"] = hostEpoch;
  if (intent) m["intent"] = intent->toMap();
  if (planId) m["planId"] = *planId;
  // Written even when false, unlike the optional fields above.
  m["active"] = active;
  return m;
}

// With epoch "e1" and neither intent nor plan this reads "AutoHostIntent(e1, null, no plan,
// idle)".
std::string AutoHostIntent::toString() const {
  return "AutoHostIntent(" + hostEpoch + ", " + (intent ? intent->toString() : std::string("null")) + ", " +
         planId.value_or("no plan") + ", " + (active ? "active" : "idle") + ")";
}

std::size_t AutoHostIntent::hash() const noexcept {
  return hashMix(hashMix(hashMix(hashOf(hostEpoch), hashOf(intent)), hashOf(planId)), hashOf(active));
}

boost::json::object AutoStopReply::toMap() const {
  object inner;
  inner["intent"] = intent.toMap();
  object m;
  m["stopped"] = std::move(inner);
  return m;
}

// Returns the bare scope string, not an AutoScopeReply. An answer that is not a map gives nullopt,
// just like a scope of the wrong form.
std::optional<std::string> AutoScopeReply::parse(const boost::json::value& answer) {
  const object* map = answer.if_object();
  return map ? wireScope(json::get(*map, "accountScope")) : std::nullopt;
}

boost::json::object AutoScopeReply::toMap() const {
  object m;
  m["accountScope"] = accountScope;
  return m;
}

}  // namespace qb
