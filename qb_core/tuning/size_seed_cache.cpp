/*
 * Remembers confirmed packet-size pairs per network and server, one for each lane, so that a later
 * session can start from them. Sessions feed record, seedsFor returns what is still within the
 * lifetime, and toJson and fromJson carry the cache across runs. Both record and fromJson finish
 * with _cap, which bounds the number of keys.
 */
#include "qb_core/tuning/size_seed_cache.hpp"

#include <algorithm>
#include <vector>

#include "qb_core/util/json_read.hpp"
#include "qb_core/util/sha256.hpp"

namespace qb {
namespace {

namespace bj = boost::json;

constexpr std::size_t kKeyChars = 32;
// The range of times every peer represents: 100,000,000 days either side of
// the epoch. Keeps the window arithmetic far from overflow.
constexpr std::int64_t kMaxTimeMs = 8'640'000'000'000'000;
constexpr std::string_view kLanes[] = {"udp", "rudp"};

// A seed stamped later than now is outside the window; one exactly kLifetime old is still inside.
bool inWindow(MemoryTime at, MemoryTime now) { return at <= now && now - at <= SizeSeedCache::kLifetime; }

MemoryTime newest(const SizeSeedCache::Lanes& lanes) {
  MemoryTime latest = MemoryTime::min();
  for (const auto& [lane, seed] : lanes) latest = std::max(latest, seed.at);
  return latest;
}

}  // namespace

bj::object SizeSeedCache::_Seed::toJson() const {
  bj::object o;
  o["up"] = pair.up;
  o["down"] = pair.down;
  o["at"] = at.time_since_epoch().count();
  return o;
}

std::optional<SizeSeedCache::_Seed> SizeSeedCache::_Seed::fromJson(const bj::value& v) {
  auto pair = SizeSeedPair::fromMap(v);
  if (!pair || pair->empty()) return std::nullopt;
  // A stored "at" outside the representable range is one unreadable seed,
  // not a reason to lose the whole cache.
  auto at = json::readInt(json::get(v.as_object(), "at"), -kMaxTimeMs, kMaxTimeMs);
  if (!at) return std::nullopt;
  return _Seed{*pair, MemoryTime(std::chrono::milliseconds(*at))};
}

// The separator keeps the ids "ab" and "c" apart from "a" and "bc". Changing this text or the key
// length makes stored entries unreachable.
std::string SizeSeedCache::keyOf(std::string_view networkId, std::string_view serverId) {
  std::string text = "qbSizeSeeds/v1|";
  text.append(networkId);
  text.push_back('|');
  text.append(serverId);
  return sha256Hex(text).substr(0, kKeyChars);
}

// Seeds outside the window are skipped, not erased, so they still occupy their key until it is
// capped or the cache is reloaded.
SizeSeeds SizeSeedCache::seedsFor(std::string_view networkId, std::string_view serverId,
                                  MemoryTime now) const {
  SizeSeeds out;
  auto it = _entries.find(keyOf(networkId, serverId));
  if (it == _entries.end()) return out;
  for (const auto& [lane, seed] : it->second)
    if (inWindow(seed.at, now)) out.set(lane, seed.pair);
  return out;
}

bool SizeSeedCache::record(std::string_view networkId, std::string_view serverId, const SessionSizes& sizes,
                           MemoryTime time) {
  SizeSeeds confirmed = sizes.confirmedSeeds();
  // Must precede the lookup below, which creates the entry: a session that confirmed nothing would
  // otherwise leave an empty one behind.
  if (confirmed.empty()) return false;
  Lanes& lanes = _entries[keyOf(networkId, serverId)];
  bool changed = false;
  for (const auto& [lane, pair] : confirmed.entries()) {
    auto stored = lanes.find(lane);
    // The age alone decides: a seed stamped later than now (the clock was set
    // back) is as fresh as one stamped just now.
    if (stored != lanes.end() && stored->second.pair == pair &&
        time - stored->second.at < std::chrono::hours(1))
      continue;
    // An unchanged pair is restamped only after an hour: seen again after 40 minutes it is
    // skipped, after 70 it gets the new time. A different pair replaces the old one at once. The
    // result tells the caller whether the cache changed.
    lanes[lane] = _Seed{pair, time};
    changed = true;
  }
  if (changed) _cap();
  return changed;
}

bj::object SizeSeedCache::toJson() const {
  bj::object o;
  for (const auto& [key, lanes] : _entries) {
    bj::object byLane;
    for (const auto& [lane, seed] : lanes) byLane[lane] = seed.toJson();
    o[key] = std::move(byLane);
  }
  return o;
}

// Drops bad input piece by piece: a key of the wrong length, a lane that is not known, a seed that
// is unreadable or outside the window. A key left without seeds is not kept.
SizeSeedCache SizeSeedCache::fromJson(const bj::value& v, MemoryTime now) {
  SizeSeedCache cache;
  const bj::object* map = v.if_object();
  if (!map) return cache;
  for (const auto& member : *map) {
    if (member.key().size() != kKeyChars || !member.value().is_object()) continue;
    Lanes lanes;
    for (std::string_view lane : kLanes) {
      const bj::value* stored = json::get(member.value().get_object(), lane);
      if (!stored) continue;
      auto seed = _Seed::fromJson(*stored);
      if (seed && inWindow(seed->at, now)) lanes.emplace(std::string(lane), *seed);
    }
    if (!lanes.empty()) cache._entries.emplace(std::string(member.key()), std::move(lanes));
  }
  cache._cap();
  return cache;
}

// Keeps the kMaxKeys entries with the most recent seeds; a key's age is that of its newest lane,
// so one fresh lane also saves an older one. The keys are copied first, which lets the loop erase
// from the map.
void SizeSeedCache::_cap() {
  if (_entries.size() <= kMaxKeys) return;
  std::vector<std::pair<MemoryTime, std::string>> byAge;
  for (const auto& [key, lanes] : _entries) byAge.emplace_back(newest(lanes), key);
  std::stable_sort(byAge.begin(), byAge.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kMaxKeys; i < byAge.size(); ++i) _entries.erase(byAge[i].second);
}

}  // namespace qb
