/*
 * Turns the learning values into JSON maps and back, and derives their text form from the same
 * maps. Reading goes through small helpers that give an empty optional for a value that does not
 * fit, so a tryParse first collects its required parts and gives up as a whole when one is
 * missing. An incumbent record hands its nested UDP state and recheck to their own tryParse. The
 * stability record changes by copying its entry list, editing the copy and passing it through one
 * bounding step, which leaves the old value untouched.
 */
#include "qb_core/optimizer/learning_records.hpp"

#include <algorithm>
#include <boost/json/array.hpp>

#include "qb_core/util/hash.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/plain_notation.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {
namespace {

using autowire::kMaxSafeInt;
using boost::json::array;
using boost::json::object;
using boost::json::value;

// Longest promotion key keysOf accepts; a longer one fails the whole list.
constexpr std::size_t kMaxKeyChars = 128;

// Serves for counters and rates as well as times, since it asks only for a whole number from 0 to
// kMaxSafeInt.
std::optional<std::int64_t> epochMs(const value* v) noexcept { return json::readInt(v, 0, kMaxSafeInt); }

// A present optional number must be valid; absent is fine.
bool optionalEpochMs(const object& map, std::string_view key, std::optional<std::int64_t>& out) {
  const value* v = json::get(map, key);
  if (!v) return true;
  // From here on, false means the key is there but unusable. The out value is empty in that case
  // and in the absent case alike, so callers must go by the return value.
  out = epochMs(v);
  return out.has_value();
}

array pairList(const std::vector<AutoCountCandidate>& pairs) {
  array a;
  for (const auto& p : pairs) a.emplace_back(p.toMap());
  return a;
}

array keyList(const std::vector<std::string>& keys) {
  array a;
  for (const auto& k : keys) a.emplace_back(k);
  return a;
}

// Works from the map, so a field that toMap leaves out is missing from the text as well.
std::string textForm(std::string_view className, const object& map) {
  std::string out(className);
  out += '(';
  json::plainNotation(out, map);
  out += ')';
  return out;
}

// Shared readers of the records.
std::optional<AutoCountCandidate> pairOf(const value* v) {
  const object* map = json::readObject(v);
  if (!map) return std::nullopt;
  auto count = json::readInt(json::get(*map, "count"), 1, 32);
  auto half = json::readBool(json::get(*map, "half"));
  // A half pair needs a count of at least 2: {count: 1, half: true} is refused, {count: 2, half:
  // true} passes.
  if (!count || !half || (*half && *count < 2)) return std::nullopt;
  return AutoCountCandidate{static_cast<int>(*count), *half};
}

// At most 8 valid pairs; one bad element or a ninth spoils the list.
std::optional<std::vector<AutoCountCandidate>> pairsOf(const value* v) {
  const array* a = json::readArray(v);
  // The size is checked before any element is read. An empty array is a valid, empty list and does
  // not fail the record.
  if (!a || a->size() > AutoIncumbentRecord::kMaxPairs) return std::nullopt;
  std::vector<AutoCountCandidate> out;
  for (const value& e : *a) {
    auto p = pairOf(&e);
    if (!p) return std::nullopt;
    out.push_back(*p);
  }
  return out;
}

// At most 10 texts of 1 to 128 characters.
std::optional<std::vector<std::string>> keysOf(const value* v) {
  const array* a = json::readArray(v);
  if (!a || a->size() > AutoIncumbentRecord::kMaxKeys) return std::nullopt;
  std::vector<std::string> out;
  for (const value& e : *a) {
    auto k = json::readText(&e, 1, kMaxKeyChars);
    if (!k) return std::nullopt;
    out.push_back(std::move(*k));
  }
  return out;
}

}  // namespace

// Indexes the table by the enum's number, so kAutoRecheckTriggerNames must keep the enumerators'
// order and grow with them.
std::string_view name(AutoRecheckTrigger trigger) noexcept {
  return kAutoRecheckTriggerNames[static_cast<int>(trigger)];
}
// Needs the same matching order as the trigger names. AutoUdpStability::tryParse reads outcomes
// back through this table too, so after renaming an entry, stored outcomes under the old name are
// skipped.
std::string_view name(AutoUdpOutcome outcome) noexcept {
  return kAutoUdpOutcomeNames[static_cast<int>(outcome)];
}

// --- count recheck

object AutoCountRecheck::toMap() const {
  object m;
  m["confirmedAtMs"] = confirmedAtMs;
  m["times"] = times;
  // An empty optional leaves no key, and tryParse reads the missing key as empty again.
  json::putIf(m, "downBps", downBps);
  json::putIf(m, "upBps", upBps);
  json::putIf(m, "openSinceMs", openSinceMs);
  return m;
}

std::optional<AutoCountRecheck> AutoCountRecheck::tryParse(const value& v) {
  const object* map = json::readObject(&v);
  if (!map) return std::nullopt;
  auto confirmed = epochMs(json::get(*map, "confirmedAtMs"));
  auto times = epochMs(json::get(*map, "times"));
  if (!confirmed || !times) return std::nullopt;
  AutoCountRecheck r;
  r.confirmedAtMs = *confirmed;
  // A count that is too high is lowered, not refused: times 9 reads as 5, while -1 has already
  // failed the record above.
  r.times = std::min(*times, kMaxTimes);
  // An invalid figure here just reads as absent. AutoUdpState::tryParse is stricter and refuses
  // the whole state for one.
  r.downBps = epochMs(json::get(*map, "downBps"));
  r.upBps = epochMs(json::get(*map, "upBps"));
  r.openSinceMs = epochMs(json::get(*map, "openSinceMs"));
  return r;
}

std::string AutoCountRecheck::toString() const { return textForm("AutoCountRecheck", toMap()); }

// --- UDP state

object AutoUdpState::toMap() const {
  object m;
  m["on"] = on;
  m["pair"] = pair.toMap();
  m["sinceMs"] = sinceMs;
  m["promotionKeys"] = keyList(promotionKeys);
  json::putIf(m, "blockedUntilMs", blockedUntilMs);
  // Zero counters and a false startedOn are left out. tryParse gives a missing key the same zero
  // or false, so nothing is lost on the way.
  if (blocks > 0) m["blocks"] = blocks;
  if (roundsLost > 0) m["roundsLost"] = roundsLost;
  if (retirements > 0) m["retirements"] = retirements;
  json::putIf(m, "retiredUntilMs", retiredUntilMs);
  json::putIf(m, "heldUntilMs", heldUntilMs);
  json::putIf(m, "stabilityFromMs", stabilityFromMs);
  if (startedOn) m["startedOn"] = true;
  return m;
}

std::optional<AutoUdpState> AutoUdpState::tryParse(const value& v) {
  const object* map = json::readObject(&v);
  if (!map) return std::nullopt;
  auto on = json::readBool(json::get(*map, "on"));
  auto pair = pairOf(json::get(*map, "pair"));
  auto since = epochMs(json::get(*map, "sinceMs"));
  auto keys = keysOf(json::get(*map, "promotionKeys"));
  if (!on || !pair || !since || !keys) return std::nullopt;
  AutoUdpState s;
  s.on = *on;
  s.pair = *pair;
  s.sinceMs = *since;
  s.promotionKeys = std::move(*keys);
  // The counters pass through optionals so that absent can become 0 and too high can become the
  // limit, after every check has passed.
  std::optional<std::int64_t> blocks, roundsLost, retirements;
  if (!optionalEpochMs(*map, "blockedUntilMs", s.blockedUntilMs) ||
      !optionalEpochMs(*map, "blocks", blocks) || !optionalEpochMs(*map, "roundsLost", roundsLost) ||
      !optionalEpochMs(*map, "retirements", retirements) ||
      !optionalEpochMs(*map, "retiredUntilMs", s.retiredUntilMs) ||
      !optionalEpochMs(*map, "heldUntilMs", s.heldUntilMs) ||
      !optionalEpochMs(*map, "stabilityFromMs", s.stabilityFromMs))
    return std::nullopt;
  if (const value* started = json::get(*map, "startedOn")) {
    auto b = json::readBool(started);
    if (!b) return std::nullopt;
    s.startedOn = *b;
  }
  // Two rules across fields: a block exists only while off, startedOn only while on. The first
  // tests for presence, not for the value, so on with blockedUntilMs 0 is refused too.
  if (s.on && s.blockedUntilMs) return std::nullopt;
  if (s.startedOn && !s.on) return std::nullopt;
  // Stored blocks of 7 become 5. roundsLost has no such limit and keeps any value epochMs lets
  // through.
  s.blocks = std::min(blocks.value_or(0), kMaxBlocks);
  s.roundsLost = roundsLost.value_or(0);
  s.retirements = std::min(retirements.value_or(0), kMaxRetirements);
  return s;
}

std::string AutoUdpState::toString() const { return textForm("AutoUdpState", toMap()); }
// Hashes the very text that operator== compares, so equal states hash alike. A new field must go
// into toMap, or neither hash nor equality will notice it.
std::size_t AutoUdpState::hash() const { return std::hash<std::string>{}(json::write(toMap())); }
bool operator==(const AutoUdpState& a, const AutoUdpState& b) {
  return json::write(a.toMap()) == json::write(b.toMap());
}

// --- incumbent record

object AutoIncumbentRecord::toMap() const {
  object m;
  m["pair"] = pair.toMap();
  m["previous"] = pairList(previous);
  m["sinceMs"] = sinceMs;
  m["promotionKeys"] = keyList(promotionKeys);
  m["retired"] = pairList(retired);
  if (!retiredUntil.empty()) {
    array until;
    // Walks retired and not retiredUntil, so the output follows the order of the retired list. As
    // equality compares this output, two records that differ only in the order of retiredUntil are
    // equal.
    for (const auto& p : retired) {
      const AutoRetirement* r = retirementOf(p);
      // A retired pair may have no until time; it then stays in the retired list alone.
      if (!r) continue;
      // The entry is the pair's own map with two keys added, which lets tryParse read the pair
      // back with pairOf.
      object e = p.toMap();
      e["untilMs"] = r->untilMs;
      e["times"] = r->times;
      until.emplace_back(std::move(e));
    }
    m["retiredUntil"] = std::move(until);
  }
  if (udp) m["udp"] = udp->toMap();
  if (recheck) m["recheck"] = recheck->toMap();
  return m;
}

std::optional<AutoIncumbentRecord> AutoIncumbentRecord::tryParse(const value& v) {
  const object* map = json::readObject(&v);
  if (!map) return std::nullopt;
  auto pair = pairOf(json::get(*map, "pair"));
  auto since = epochMs(json::get(*map, "sinceMs"));
  auto previous = pairsOf(json::get(*map, "previous"));
  auto retired = pairsOf(json::get(*map, "retired"));
  auto keys = keysOf(json::get(*map, "promotionKeys"));
  if (!pair || !since || !previous || !retired || !keys) return std::nullopt;
  AutoIncumbentRecord r;
  r.pair = *pair;
  r.previous = std::move(*previous);
  r.sinceMs = *since;
  r.promotionKeys = std::move(*keys);
  r.retired = std::move(*retired);
  if (const value* u = json::get(*map, "udp")) r.udp = AutoUdpState::tryParse(*u);
  if (const value* c = json::get(*map, "recheck")) r.recheck = AutoCountRecheck::tryParse(*c);
  if (const array* until = json::readArray(json::get(*map, "retiredUntil"))) {
    for (const value& e : *until) {
      const object* entry = json::readObject(&e);
      auto p = pairOf(&e);
      // Entries count only for pairs in the retired list, so r.retired must be filled before this
      // loop. A bad entry is skipped by itself and does not fail the record.
      if (!entry || !p || std::find(r.retired.begin(), r.retired.end(), *p) == r.retired.end()) continue;
      auto untilMs = epochMs(json::get(*entry, "untilMs"));
      auto times = json::readInt(json::get(*entry, "times"), 1);
      if (!untilMs || !times) continue;
      // times must be at least 1 and is lowered to the limit: 0 drops the entry, 7 becomes 5.
      AutoRetirement ret{std::min(*times, kMaxTimes), *untilMs};
      auto same = std::find_if(r.retiredUntil.begin(), r.retiredUntil.end(),
                               [&](const auto& kv) { return kv.first == *p; });
      // When a pair comes twice, the last entry wins. That keeps one entry per pair, which
      // retirementOf relies on when it returns the first match.
      if (same != r.retiredUntil.end())
        same->second = ret;
      else
        r.retiredUntil.emplace_back(*p, ret);
    }
  }
  return r;
}

// The pointer leads into retiredUntil, so it holds only until that vector changes or the record
// goes away. A pair without an entry gives nullptr.
const AutoRetirement* AutoIncumbentRecord::retirementOf(const AutoCountCandidate& p) const noexcept {
  for (const auto& kv : retiredUntil)
    if (kv.first == p) return &kv.second;
  return nullptr;
}

std::string AutoIncumbentRecord::toString() const { return textForm("AutoIncumbentRecord", toMap()); }
// Follows operator== by hashing the same JSON text. The order of previous, retired and
// promotionKeys counts in both.
std::size_t AutoIncumbentRecord::hash() const { return std::hash<std::string>{}(json::write(toMap())); }
bool operator==(const AutoIncumbentRecord& a, const AutoIncumbentRecord& b) {
  return json::write(a.toMap()) == json::write(b.toMap());
}

// --- UDP stability

AutoUdpStability AutoUdpStability::_bounded(std::vector<Entry> outcomes) {
  // Marks the entries to drop first and rebuilds the list afterwards, so the survivors keep their
  // insertion order although the choice goes by time.
  std::vector<bool> drop(outcomes.size(), false);
  // The two kinds are limited apart, so many sessions with acceleration cannot push out those
  // without it.
  for (bool accel : {true, false}) {
    std::vector<std::size_t> idx;
    for (std::size_t i = 0; i < outcomes.size(); ++i)
      if (outcomes[i].second.accel == accel) idx.push_back(i);
    // Also keeps the unsigned subtraction below from wrapping.
    if (idx.size() <= kMaxPerAccel) continue;
    // Of equal times the one earlier in map order goes first.
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
      return outcomes[a].second.atMs < outcomes[b].second.atMs;
    });
    // The indexes now run from oldest to newest: with 43 entries of one kind, the first 3 are
    // marked.
    for (std::size_t i = 0; i < idx.size() - kMaxPerAccel; ++i) drop[idx[i]] = true;
  }
  std::vector<Entry> kept;
  kept.reserve(outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(outcomes[i]));
  return AutoUdpStability(std::move(kept));
}

object AutoUdpStability::toMap() const {
  object m;
  for (const auto& [key, r] : _outcomes) {
    object e;
    e["accel"] = r.accel;
    e["outcome"] = name(r.outcome);
    e["atMs"] = r.atMs;
    // No entry overwrites another here, because keys are unique: with and merged remove the old
    // entry before they add the new one.
    m[key] = std::move(e);
  }
  return m;
}

AutoUdpStability AutoUdpStability::tryParse(const value& v) {
  const object* map = json::readObject(&v);
  if (!map) return {};
  std::vector<Entry> entries;
  for (const auto& kv : *map) {
    // Counted in UTF-16 units, not bytes: an accented letter stored in two bytes counts as 1, an
    // emoji outside the basic plane as 2.
    const std::size_t len = json::utf16Length(kv.key());
    const object* e = json::readObject(&kv.value());
    if (len < 1 || len > kMaxKeyLength || !e) continue;
    auto accel = json::readBool(json::get(*e, "accel"));
    auto outcome = json::readEnum<AutoUdpOutcome>(json::get(*e, "outcome"), kAutoUdpOutcomeNames);
    auto atMs = epochMs(json::get(*e, "atMs"));
    if (!accel || !outcome || !atMs) continue;
    entries.emplace_back(std::string(kv.key()), AutoUdpOutcomeRecord{*accel, *atMs, *outcome});
  }
  // A stored map may hold more entries than the limit, so the parsed list is bounded as well.
  return _bounded(std::move(entries));
}

AutoUdpStability AutoUdpStability::with(std::string_view key, const AutoUdpOutcomeRecord& record) const {
  std::vector<Entry> entries;
  entries.reserve(_outcomes.size() + 1);
  for (const auto& e : _outcomes)
    if (e.first != key) entries.push_back(e);
  entries.emplace_back(std::string(key), record);
  // The new record is not exempt from the limit. If 40 newer ones of its kind are already there,
  // the result comes back without it, and without the key's old entry.
  return _bounded(std::move(entries));
}

AutoUdpStability AutoUdpStability::merged(const AutoUdpStability& other) const {
  if (other.empty()) return *this;
  std::vector<Entry> entries = _outcomes;
  for (const auto& e : other._outcomes) {
    // For a key in both records the entry of other wins, whatever the times say, and moves to the
    // end.
    std::erase_if(entries, [&](const Entry& x) { return x.first == e.first; });
    entries.push_back(e);
  }
  return _bounded(std::move(entries));
}

AutoUdpStability AutoUdpStability::observeCpu(std::string_view sessionKey, AutoUdpOutcome outcome,
                                              std::int64_t atMs) const {
  // The suffix gives the CPU outcome a key of its own, so it stands beside the session's entry
  // instead of replacing it. It is recorded with accel true and so uses up room among the
  // accelerated outcomes.
  return with(std::string(sessionKey) + "#cpu", AutoUdpOutcomeRecord{true, atMs, outcome});
}

// Judges in a fixed order: trouble makes a session unstable however short it was, and only a
// session without trouble has to reach the minimum time. So 20 seconds with one reconnect is
// unstable, while 20 seconds without any shows nothing.
std::optional<AutoUdpOutcomeRecord> AutoUdpStability::outcomeOf(const AutoObservation& entry, AutoLane lane) {
  if (entry.lane != lane || !entry.requested || !entry.effective) return std::nullopt;
  const std::int64_t stable = entry.stableMs.value_or(0);
  if (stable <= 0) return std::nullopt;
  AutoUdpOutcomeRecord r;
  r.accel = entry.requested->udpAccel;
  // An entry without a time gets 0 and so counts as very old when _bounded picks what to drop.
  r.atMs = entry.observedAtMs.value_or(0);
  if (entry.errorCode || entry.reconnects.value_or(0) >= 1) {
    r.outcome = AutoUdpOutcome::unstable;
    return r;
  }
  if (stable < kMinJudgedStableMs) return std::nullopt;
  // Without acceleration there is nothing to fall back from, so the session is stable. With it,
  // anything but a udpActive of true counts as fellBack.
  r.outcome =
      !r.accel || entry.effective->udpActive == true ? AutoUdpOutcome::stable : AutoUdpOutcome::fellBack;
  return r;
}

std::string AutoUdpStability::toString() const { return textForm("AutoUdpStability", toMap()); }

// --- rates

std::string AutoRates::toString() const {
  return "AutoRates(" + std::to_string(down) + " down, " + std::to_string(up) + " up" +
         (floor ? ", floor" : "") + ")";
}

}  // namespace qb
