#pragma once

// The rules by which the tunnel MTU of a connect is chosen and by which a new
// measurement is found due, over one network's MTU memory (the MTU fields of
// its NetworkFlags). Pure functions: every rule that depends on time takes
// the present time from the caller.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qb_core/ranking/memory_time.hpp"
#include "qb_core/ranking/network_flags.hpp"

namespace qb {

// The advice shown beside a manual MTU: what the measured maximum allows on
// the lanes in use.
struct MtuRecommendation {
  int mtu = 0;
  int measured = 0;
  bool capped = false;  // mtu differs from measured

  // "MtuRecommendation(1341, measured 1500, capped)"
  std::string toString() const;
  friend bool operator==(const MtuRecommendation&, const MtuRecommendation&) = default;
};

}  // namespace qb

template <>
struct std::hash<qb::MtuRecommendation> {
  std::size_t operator()(const qb::MtuRecommendation& r) const noexcept;
};

namespace qb::MtuPolicy {

using Window = std::chrono::milliseconds;

inline constexpr Window kVerificationWindow = std::chrono::days(30);
inline constexpr Window kEmergencyWindow = std::chrono::days(7);
inline constexpr Window kSuspicionAge = std::chrono::hours(24);
inline constexpr Window kPathFreshness = std::chrono::hours(24);
inline constexpr Window kMeasuredWindow = std::chrono::days(30);
inline constexpr Window kHistoryWindow = std::chrono::days(30);
inline constexpr Window kRemeasureGap = std::chrono::seconds(30);
// Below this a value only comes from an emergency measurement.
inline constexpr int kEmergencyFloor = 1280;
// What the UDP acceleration carrier costs below the path MTU.
inline constexpr int kSeedMargin = 93;

// The path MTU the lane ceilings assume when none was measured.
inline constexpr int kDefaultPathMtu = 1492;
// The path MTU the UDP ceiling assumes when none was measured.
inline constexpr int kUnknownUdpPathMtu = 1500;

// Whether `time` lies in the window before now: never for no time, never
// for a time after now.
// For the policy and its tests; nothing else names it.
namespace detail {
bool within(const std::optional<MemoryTime>& time, MemoryTime now, Window window) noexcept;
}  // namespace detail

// maxMtu while its window lasts (7 days for an emergency value, else 30
// days), raised to 1280 on a network where lower values are of no use.
std::optional<int> verifiedMax(const NetworkFlags* flags, MemoryTime now) noexcept;

// Whether the MTU about to be used must be verified after connecting.
// `bound` is a limit other than the path that holds the MTU down (a manual
// value, a ceiling).
bool testDue(const NetworkFlags* flags, std::optional<int> bound, MemoryTime now, int mtu) noexcept;

// Whether a trial above the verified maximum may run (noTrialUntil passed).
bool trialsAllowed(const NetworkFlags* flags, MemoryTime now) noexcept;

// The path MTU to the server measured before connecting, while under 24
// hours old.
std::optional<int> freshPath(const NetworkFlags* flags, MemoryTime now) noexcept;

// The path MTU minus the 93 bytes of the UDP acceleration carrier, clamped to
// 1280..1500: 1399 for 1492.
int seedMtu(int pathMtu) noexcept;

// The tunnel MTU ceiling while UDP acceleration is on: seedMtu of the path
// MTU, 1407 when none was measured.
int udpCeiling(std::optional<int> pathMtu) noexcept;

// The path MTU (1492 when not given) minus the carrier's overhead: 109 for
// "udp", 151 for "dns", 129 for "icmp"; none for any other name.
std::optional<int> rudpBulkCeiling(std::string_view transport,
                                   std::optional<int> pathToServerMtu = std::nullopt) noexcept;

// The MTU to ask for at a connect and whether it is a trial above the
// verified maximum. Manual: the current MTU clamped to 576..1500. Automatic:
// a trial when one is planned and allowed, else the verified maximum, the
// seed or the current MTU, under the ceiling (the measured MTU when nothing
// is verified, 1500 otherwise, lowered by `udpCeiling`), in 500..1500.
std::pair<int, bool> requestMtu(bool automatic, const NetworkFlags* flags, bool trialAllowed,
                                std::optional<int> measured, MemoryTime now, int currentMtu,
                                std::optional<int> seed = std::nullopt,
                                std::optional<int> udpCeiling = std::nullopt) noexcept;

// What Automatic would use, when that is below the manual MTU.
std::optional<int> manualAdvisory(const NetworkFlags* flags, MemoryTime now, int currentMtu,
                                  std::optional<int> seed, std::optional<int> udpCeiling) noexcept;

// The advice for a manual MTU from a measured maximum of at least 1280 found
// in the last 30 days, held under the UDP ceiling (acceleration on, no
// proxy) and, without "tcp" among the transports, under each lane's ceiling.
std::optional<MtuRecommendation> manualRecommendation(const NetworkFlags* flags, MemoryTime now,
                                                      const std::vector<std::string>& transports,
                                                      bool udpAcceleration, bool throughProxy);

// Measurements on one network start at least 30 s apart.
bool remeasureAllowed(const std::optional<MemoryTime>& lastMeasurement, MemoryTime now) noexcept;

}  // namespace qb::MtuPolicy
