#pragma once

// The identity under which the Automatic mode files what it learns: account,
// network and route as keyed digests, transport, proxy, plan host, speed cap
// and CPU class. Its key is a compact JSON array compared as text; lane keys
// and rewrites are derived from that text.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/auto/auto_events.hpp"
#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/auto/auto_observation.hpp"
#include "qb_core/auto/speed_policy.hpp"
#include "qb_core/optimizer/cpu_budget.hpp"
#include "qb_core/stats/network_fingerprint.hpp"

namespace qb {

// The speed cap in force: the speed policy's revision with both limits.
struct EvidenceCap {
  std::optional<std::string> revision;  // 16 lower-case hex digits
  DirectionalLimit download;
  DirectionalLimit upload;

  // No revision, both directions unknown.
  static const EvidenceCap& unknownCap() noexcept;
  // "?" without a revision, else revision ":" download ":" upload, a side
  // being its bps when limited and "?" otherwise.
  std::string id() const;
  boost::json::object toMap() const;
  // None for anything but a consistent stored cap: a limited side needs a
  // revision, and a side must be a valid limit or exactly {"state":"unknown"}.
  static std::optional<EvidenceCap> tryParse(const boost::json::value& v);
  // The unknown cap unless the snapshot is from "radreply" with a revision.
  static EvidenceCap fromSnapshot(const std::optional<SpeedPolicySnapshot>& snapshot);
  // "EvidenceCap(" + id + ")"
  std::string toString() const;
  std::size_t hash() const noexcept;
  // Whether the two ids are equal, without writing them.
  bool sameId(const EvidenceCap& other) const noexcept;
  friend bool operator==(const EvidenceCap& a, const EvidenceCap& b) noexcept { return a.sameId(b); }
};

struct EvidenceContext {
  static constexpr std::int64_t kMaxPolicyRevision = 9007199254740991;

  std::string accountScope;   // 32 lower-case hex digits
  std::string networkDigest;  // 32 lower-case hex digits
  Transport transport = Transport::unknown;
  bool proxy = false;
  std::string routeDigest;  // 32 lower-case hex digits
  std::string engineId;     // ^[A-Za-z0-9_.-]{1,64}$; "helper" for the helper service
  std::string engineVersion;
  std::int64_t policyRevision = 1;
  EvidenceCap cap;
  CpuCapacityClass cpuClass = CpuCapacityClass::unknown;
  std::optional<std::string> engineBuild;
  std::optional<bool> metered;
  // Route digests of the same server under the other endpoint kinds; never
  // stored and no part of the key.
  std::vector<std::string> twinRouteDigests;

  // ["v1", accountScope, networkDigest, transport, proxy, routeDigest,
  //  engineId, engineVersion, policyRevision, cap id, cpuClass], compact.
  std::string key() const;
  boost::json::object toMap() const;
  static std::optional<EvidenceContext> fromMap(const boost::json::value& v);
  EvidenceContext withCpuClass(CpuCapacityClass cls) const;
  // Also clears the twin digests: they belonged to the old route.
  EvidenceContext withRouteDigest(std::string digest) const;
  // `metered` when known, else whether the transport is cellular.
  bool isMetered() const noexcept;
  // "EvidenceContext(" + key + ")"
  std::string toString() const;
  std::size_t hash() const;
  // Whether the two keys are equal, without writing them.
  bool sameKey(const EvidenceContext& other) const noexcept;
  friend bool operator==(const EvidenceContext& a, const EvidenceContext& b) noexcept { return a.sameKey(b); }
};

// Positions in the key array that the lane rules rewrite.
inline constexpr std::size_t kKeyRouteDigestAt = 5;
inline constexpr std::size_t kKeyCpuClassAt = 10;
inline constexpr std::size_t kKeyParts = 11;

// A text of exactly 32 characters from 0-9 and a-f.
bool isAccountScope(const boost::json::value& v) noexcept;
bool isAccountScope(std::string_view s) noexcept;

// host epoch ":" sequence number.
std::string evidenceSessionId(const AutoIntent& intent);
std::string evidenceSessionId(const AutoObservation& entry);

// The context key for tcpPrimary; for another lane the compact JSON of
// ["lane-v1", lane wire name, context key].
std::string autoLaneContextKey(const EvidenceContext& context, AutoLane lane);
// The key with "*" as its route digest, in the same lane wrapper.
std::optional<std::string> autoLaneNetworkKey(std::string_view key);
// None unless the key's class is "unknown" and the new one is not.
std::optional<std::string> autoKeyWithCpuClass(std::string_view key, CpuCapacityClass cls);
// None unless the key's route digest is `from` and `to` differs.
std::optional<std::string> autoKeyWithRouteDigest(std::string_view key, std::string_view from,
                                                  std::string_view to);

struct LaneKeyParts {
  boost::json::array parts;  // the 11 elements of a context key
  std::optional<std::string> lane;
};
namespace optimizer_detail {
std::optional<LaneKeyParts> laneKeyParts(std::string_view key);
std::string laneKeyOf(const boost::json::array& parts, const std::optional<std::string>& lane);
}  // namespace optimizer_detail

// The keyed digest of ["serverId","route","proxy"] under the route label.
// Throws std::invalid_argument for a secret under 16 bytes.
std::string evidenceRouteDigest(std::span<const std::uint8_t> secret, std::string_view serverId,
                                std::string_view route = {}, std::string_view proxy = {});
namespace optimizer_detail {
std::string keyedDigest(std::span<const std::uint8_t> secret, std::string_view text);
}  // namespace optimizer_detail

}  // namespace qb

template <>
struct std::hash<qb::EvidenceCap> {
  std::size_t operator()(const qb::EvidenceCap& v) const noexcept { return v.hash(); }
};
template <>
struct std::hash<qb::EvidenceContext> {
  std::size_t operator()(const qb::EvidenceContext& v) const { return v.hash(); }
};
