/*
 * Parses the account's speed limits and picks between two snapshots of them. Input that cannot be
 * used becomes a shared empty snapshot or the unknown limit, so parsing callers get a value in
 * each case. A snapshot passes through schema, source and time checks before its revision and
 * limits are read. toMap writes the keys that fromApi reads, which lets stored snapshots return
 * through the same checks.
 */
#include "qb_core/auto/speed_policy.hpp"

#include "qb_core/util/hash.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {
namespace {

using boost::json::object;
using boost::json::value;

constexpr std::int64_t kMaxBps = 4'294'967'295;
// 2^53 - 1 milliseconds, in whole seconds.
constexpr std::int64_t kMaxObservedAtSec = 9'007'199'254'740;

// Upper-case digits are refused, not converted, so revisions can be compared as plain strings.
bool isRevision16(std::string_view s) noexcept {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string_view name(SpeedPolicySource source) noexcept {
  return kSpeedPolicySourceNames[static_cast<int>(source)];
}
std::string_view name(SpeedLimitState state) noexcept {
  return kSpeedLimitStateNames[static_cast<int>(state)];
}
std::string toString(SpeedPolicySource source) { return "SpeedPolicySource." + std::string(name(source)); }
std::string toString(SpeedLimitState state) { return "SpeedLimitState." + std::string(name(state)); }

const DirectionalLimit& DirectionalLimit::unknownLimit() noexcept {
  static const DirectionalLimit kUnknown{};
  return kUnknown;
}

DirectionalLimit DirectionalLimit::parse(const boost::json::value* v) {
  const object* map = json::readObject(v);
  if (!map) return unknownLimit();
  // Any state but "limited" gives the unknown limit and ignores a bps sent with it, which keeps
  // bps present exactly when limited.
  const value* state = json::get(*map, "state");
  if (!state || !state->is_string() || state->get_string() != "limited") return unknownLimit();
  auto bps = autowire::wireInt(json::get(*map, "bps"), 1, kMaxBps);
  // A limit of 0 or one above the maximum counts as unknown; it is neither clamped nor taken as a
  // block.
  if (!bps) return unknownLimit();
  return limitedTo(*bps);
}

boost::json::object DirectionalLimit::toMap() const {
  object m;
  m["state"] = name(state);
  if (bps) m["bps"] = *bps;
  return m;
}

std::string DirectionalLimit::toString() const {
  return isLimited() && bps ? "limited(" + std::to_string(*bps) + " bps)" : "unknown";
}

std::size_t DirectionalLimit::hash() const noexcept {
  return hashMix(std::hash<SpeedLimitState>{}(state), hashOf(bps));
}

const SpeedPolicySnapshot& SpeedPolicySnapshot::empty() noexcept {
  static const SpeedPolicySnapshot kEmpty{};
  return kEmpty;
}

SpeedPolicySnapshot SpeedPolicySnapshot::fromApi(const boost::json::value& v) {
  const object* map = v.if_object();
  if (!map) return empty();
  if (!autowire::wireInt(json::get(*map, "schema"), 1, 1)) return empty();
  auto source = autowire::wireEnum<SpeedPolicySource>(json::get(*map, "source"), kSpeedPolicySourceNames);
  auto seconds = autowire::wireInt(json::get(*map, "observed_at"), 1, kMaxObservedAtSec);
  if (!source || !seconds) return empty();
  SpeedPolicySnapshot s;
  s.observedAt = std::chrono::sys_seconds(std::chrono::seconds(*seconds));
  s.source = source;
  // Returns before the revision check, since an unavailable policy needs none. A revision or
  // limits sent with it are ignored, yet the time and source are kept.
  if (*source == SpeedPolicySource::unavailable) return s;
  const value* revision = json::get(*map, "revision");
  // Returns the empty snapshot instead of s, so a malformed revision also discards the time and
  // source already read.
  if (!revision || !revision->is_string() || !isRevision16(revision->get_string())) return empty();
  s.revision = std::string(revision->get_string());
  s.download = DirectionalLimit::parse(json::get(*map, "download"));
  s.upload = DirectionalLimit::parse(json::get(*map, "upload"));
  return s;
}

std::optional<SpeedPolicySnapshot> SpeedPolicySnapshot::merge(
    const std::optional<SpeedPolicySnapshot>& first, const std::optional<SpeedPolicySnapshot>& second) {
  // The second argument wins ties, so callers should pass the preferred snapshot there. If it is
  // unavailable and the first has a radreply source with a revision, the first is kept; if neither
  // is usable, the second is returned when present.
  if (second && second->isUsable()) return second;
  if (first && first->isUsable()) return first;
  return second ? second : first;
}

boost::json::object SpeedPolicySnapshot::toMap() const {
  object m;
  m["schema"] = 1;
  // The count is in whole seconds, the unit fromApi expects. An empty snapshot omits this key and
  // the source, so reading its map back gives the empty snapshot again.
  if (observedAt) m["observed_at"] = static_cast<std::int64_t>(observedAt->time_since_epoch().count());
  if (revision) m["revision"] = *revision;
  if (source) m["source"] = name(*source);
  m["download"] = download.toMap();
  m["upload"] = upload.toMap();
  return m;
}

std::string SpeedPolicySnapshot::toString() const {
  return "SpeedPolicySnapshot(" + (source ? std::string(name(*source)) : std::string("unknown")) + ", " +
         revision.value_or("null") + ", down " + download.toString() + ", up " + upload.toString() + ")";
}

std::size_t SpeedPolicySnapshot::hash() const noexcept {
  std::size_t h = observedAt ? std::hash<std::int64_t>{}(observedAt->time_since_epoch().count()) : 0x5bd1e995;
  h = hashMix(h, hashOf(revision));
  h = hashMix(h, hashOf(source));
  h = hashMix(h, download.hash());
  return hashMix(h, upload.hash());
}

}  // namespace qb
