// The Automatic learning record: its stored form, its bounded maps, the
// account switch and the speed-policy keeping rule.

#include "qb_core/optimizer/auto_learning.hpp"

#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {

namespace bj = boost::json;

// Only a value that is not an object gives none. An object with nothing readable in it gives an
// empty state, which readKeyed keeps as an entry, so the hint and the record can each be missing
// without costing the other.
std::optional<AutoIncumbentState> AutoIncumbentState::fromMap(const bj::value& v) {
  const bj::object* map = v.if_object();
  if (!map) return std::nullopt;
  AutoIncumbentState state;
  if (const bj::object* hint = json::readObject(json::get(*map, "rateHint"))) {
    const auto down = json::readInt(json::get(*hint, "down"), 1, autowire::kMaxSafeInt);
    const auto up = json::readInt(json::get(*hint, "up"), 1, autowire::kMaxSafeInt);
    // A hint counts only with both rates: one that has "down" but no readable "up" is dropped
    // whole, its time with it.
    if (down && up) {
      const bj::value* floor = json::get(*hint, "floor");
      // Only a literal false turns the floor off. A missing key, a null or a 0 leaves it on, so a
      // hint stored without "floor" reads as one that has it.
      const bool exactlyFalse = floor && floor->is_bool() && !floor->get_bool();
      state.rateHint = AutoRates{*down, *up, !exactlyFalse};
      // The time may be missing: the hint then stands without one, and toMap leaves "atMs" out
      // again.
      state.rateHintAtMs = json::readInt(json::get(*hint, "atMs"), 1, autowire::kMaxSafeInt);
    }
  }
  if (const bj::value* record = json::get(*map, "record"))
    state.record = AutoIncumbentRecord::tryParse(*record);
  return state;
}

// An absent part is left out, not written as null, and fromMap reads a missing key back as absent.
// "floor" is written even when true.
bj::object AutoIncumbentState::toMap() const {
  bj::object out;
  if (record) out["record"] = record->toMap();
  if (rateHint) {
    bj::object hint;
    hint["down"] = rateHint->down;
    hint["up"] = rateHint->up;
    if (rateHintAtMs) hint["atMs"] = *rateHintAtMs;
    hint["floor"] = rateHint->floor;
    out["rateHint"] = std::move(hint);
  }
  return out;
}

namespace {

// Each entry of a stored map whose value reads, in stored order, bounded
// like the record's own writes (the stored text is an editable file).
template <class T, class Read>
AutoKeyed<T> readKeyed(const bj::object& map, std::string_view key, std::size_t limit, Read read) {
  // A missing map reads as an empty one, and an entry that `read` refuses is dropped alone: of
  // three entries with a bad second, the first and third stay.
  AutoKeyed<T> out;
  const bj::object* stored = json::readObject(json::get(map, key));
  if (!stored) return out;
  for (const auto& [k, v] : *stored) {
    std::optional<T> value = read(std::string_view(k), v);
    if (value) out.put(std::string(k), std::move(*value), limit);
  }
  return out;
}

// A JSON object keeps the order its keys were added in, so the entries are stored in the map's own
// order and readKeyed puts them back in that order.
template <class T, class Write>
bj::object writeKeyed(const AutoKeyed<T>& map, Write write) {
  bj::object out;
  for (const auto& [k, v] : map) out[k] = write(v);
  return out;
}

}  // namespace

AutoLearning AutoLearning::fromJson(const bj::value& value, MillisTime now) {
  return fromJson(value, static_cast<std::int64_t>(now.time_since_epoch().count()));
}

AutoLearning AutoLearning::fromJson(const bj::value& value, std::int64_t nowMs) {
  const bj::object* map = value.if_object();
  // Another schema number, or none, gives a blank record, with no attempt to read part of it:
  // changing kSchema therefore discards what is stored, the user included.
  if (!map || json::readInt(json::get(*map, "schema")) != kSchema) return AutoLearning{};
  AutoLearning l;
  l.user = json::readString(json::get(*map, "user"));
  if (const bj::value* policy = json::get(*map, "speedPolicy"))
    l.speedPolicy = SpeedPolicySnapshot::fromApi(*policy);
  l.planContexts = readKeyed<EvidenceContext>(
      *map, "planContexts", kMaxPlanContexts,
      [](std::string_view, const bj::value& v) { return EvidenceContext::fromMap(v); });
  l.incumbents = readKeyed<AutoIncumbentState>(
      *map, "incumbents", kMaxIncumbents,
      [](std::string_view, const bj::value& v) { return AutoIncumbentState::fromMap(v); });
  l.pending = readKeyed<PendingExperiment>(*map, "pending", kMaxPending,
                                           [](std::string_view key, const bj::value& v) {
                                             // An experiment must lie under its own session's id,
                                             // the key withPending files it by. One stored under
                                             // "a" whose sessionId is "b" is dropped, so a lookup
                                             // by key cannot return another session's experiment.
                                             auto p = PendingExperiment::tryParse(v);
                                             return p && p->sessionId == key ? p : std::nullopt;
                                           });
  l.udpStability = readKeyed<AutoUdpStability>(
      *map, "udpStability", kMaxUdpStability,
      [](std::string_view, const bj::value& v) -> std::optional<AutoUdpStability> {
        // This parse has no failure of its own to report: an empty result stands for one, and is
        // refused here so that it takes none of the kMaxUdpStability places.
        auto s = AutoUdpStability::tryParse(v);
        if (s.empty()) return std::nullopt;
        return s;
      });
  if (const bj::value* cursor = json::get(*map, "cursor")) l.cursor = AutoJournalCursor::fromMap(*cursor);
  // `nowMs` matters to the evidence alone; the other parts are read without regard to the time.
  if (const bj::value* evidence = json::get(*map, "evidence"))
    l.evidence = AutoEvidenceStore::fromJson(*evidence, nowMs);
  return l;
}

// "pending" and "udpStability" are left out when empty, while the other two maps are written even
// then. Both forms read back the same, since readKeyed takes a missing key for an empty map.
bj::object AutoLearning::toJson() const {
  bj::object out;
  out["schema"] = kSchema;
  if (user) out["user"] = *user;
  if (speedPolicy) out["speedPolicy"] = speedPolicy->toMap();
  if (cursor) out["cursor"] = cursor->toMap();
  out["evidence"] = evidence.toJson();
  out["planContexts"] = writeKeyed(planContexts, [](const EvidenceContext& c) { return c.toMap(); });
  out["incumbents"] = writeKeyed(incumbents, [](const AutoIncumbentState& s) { return s.toMap(); });
  if (!pending.empty())
    out["pending"] = writeKeyed(pending, [](const PendingExperiment& p) { return p.toMap(); });
  if (!udpStability.empty())
    out["udpStability"] = writeKeyed(udpStability, [](const AutoUdpStability& s) { return s.toMap(); });
  return out;
}

std::string AutoLearning::toText() const { return json::write(toJson()); }

// An unset field of `c` means "keep", so a map is emptied by passing an empty one. The user cannot
// be changed here: a record passes to another account only through forAccount, which drops what
// was learned.
AutoLearning AutoLearning::copyWith(Changes c) const {
  AutoLearning out = *this;
  if (c.cursor) out.cursor = std::move(*c.cursor);
  if (c.evidence) out.evidence = std::move(*c.evidence);
  if (c.incumbents) out.incumbents = std::move(*c.incumbents);
  if (c.pending) out.pending = std::move(*c.pending);
  if (c.planContexts) out.planContexts = std::move(*c.planContexts);
  if (c.speedPolicy) out.speedPolicy = std::move(*c.speedPolicy);
  if (c.udpStability) out.udpStability = std::move(*c.udpStability);
  return out;
}

// Replaces the whole state under `key`, record and hint together; a caller that changes one part
// starts from the stored state, as withRateHint does.
AutoLearning AutoLearning::withIncumbent(std::string key, AutoIncumbentState state) const {
  return copyWith({.incumbents = incumbents.with(std::move(key), std::move(state), kMaxIncumbents)});
}

AutoLearning AutoLearning::withUdpStability(std::string key, AutoUdpStability stability) const {
  return copyWith(
      {.udpStability = udpStability.with(std::move(key), std::move(stability), kMaxUdpStability)});
}

AutoLearning AutoLearning::withPending(PendingExperiment experiment) const {
  // The key is copied out first: the experiment is moved from in the same call, where the order of
  // the arguments' evaluation is not fixed.
  std::string key = experiment.sessionId;
  return copyWith({.pending = pending.with(std::move(key), std::move(experiment), kMaxPending)});
}

// The incumbent's record survives a new hint, and an unknown key gets a state with the hint alone.
// The time is replaced along with the rates: without `atMs` the old time is cleared, not left to
// date rates it does not belong to.
AutoLearning AutoLearning::withRateHint(std::string key, AutoRates rates,
                                        std::optional<std::int64_t> atMs) const {
  const AutoIncumbentState* found = incumbents.find(key);
  AutoIncumbentState state = found ? *found : AutoIncumbentState{};
  state.rateHint = rates;
  state.rateHintAtMs = atMs;
  return withIncumbent(std::move(key), std::move(state));
}

AutoLearning AutoLearning::withPlanContext(std::string planId, EvidenceContext context) const {
  return copyWith(
      {.planContexts = planContexts.with(std::move(planId), std::move(context), kMaxPlanContexts)});
}

// A record with no user counts as someone else's: it is not adopted by `scope` but replaced by a
// blank one that carries only the new user.
AutoLearning AutoLearning::forAccount(const AutoLearning& learning, std::string_view scope) {
  if (learning.user && *learning.user == scope) return learning;
  AutoLearning fresh;
  fresh.user = std::string(scope);
  return fresh;
}

std::optional<SpeedPolicySnapshot> AutoLearning::keepSpeedPolicy(
    const std::optional<SpeedPolicySnapshot>& fresh, const std::optional<SpeedPolicySnapshot>& stored,
    const std::optional<std::string>& storedUser, std::string_view scope) {
  // The stored policy has a say only when it was stored for this same account. Otherwise `fresh`
  // is returned as it is, even when it is empty, so one account's policy never fills in for
  // another's.
  if (!storedUser || *storedUser != scope) return fresh;
  return SpeedPolicySnapshot::merge(stored, fresh);
}

}  // namespace qb
