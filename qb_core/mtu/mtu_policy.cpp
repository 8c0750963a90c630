#include "qb_core/mtu/mtu_policy.hpp"

#include <algorithm>

namespace qb::MtuPolicy {

int seedMtu(int pathMtu) noexcept { return std::clamp(pathMtu - 93, 1280, 1500); }

std::optional<int> rudpBulkCeiling(std::string_view transport, std::optional<int> pathToServerMtu) noexcept {
  int overhead = 0;
  if (transport == "udp")
    overhead = 109;
  else if (transport == "dns")
    overhead = 151;
  else if (transport == "icmp")
    overhead = 129;
  else
    return std::nullopt;
  return pathToServerMtu.value_or(kDefaultPathMtu) - overhead;
}

}  // namespace qb::MtuPolicy
