#pragma once

// The MTU rules the plan builder and the connect road share: the tunnel MTU
// that a path MTU allows with UDP acceleration, and the ceiling of each R-UDP
// bulk carrier.

#include <optional>
#include <string_view>

namespace qb::MtuPolicy {

// The path MTU the helper assumes when none was measured.
inline constexpr int kDefaultPathMtu = 1492;

// The path MTU minus the 93 bytes of the UDP acceleration carrier, clamped to
// 1280..1500: 1399 for 1492.
int seedMtu(int pathMtu) noexcept;

// The path MTU (1492 when not given) minus the carrier's overhead: 109 for
// "udp", 151 for "dns", 129 for "icmp"; none for any other name.
std::optional<int> rudpBulkCeiling(std::string_view transport,
                                   std::optional<int> pathToServerMtu = std::nullopt) noexcept;

}  // namespace qb::MtuPolicy
