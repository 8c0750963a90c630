/*
 * Counts, per carrier, how many reads in a row gave the same confirmed datagram limit. A read
 * first drops the counts of another network, then those of carriers no longer confirmed, and
 * extends or restarts the rest. seedWorthy then judges a carrier's count and limit against the
 * floor of the underlay noted last.
 */
#include "helper/engine/mtu/size_seed_guard.hpp"

#include <algorithm>

namespace qb::helper {

namespace {

// Every IPv4 path carries this much; a smaller limit is no finding.
constexpr long long kSeedIpv4Floor = 1200;
// The IPv6 minimum link MTU, the floor when the underlay may be IPv6.
constexpr long long kSeedIpv6Floor = 1280;
constexpr int kSeedStableReads = 2;

}  // namespace

void SizeSeedGuard::noteNetwork(const std::optional<std::string>& network) {
  // Two unknown networks compare equal, so a missing one has to clear by itself or the runs of two
  // networks would join.
  if (!network || network != _network) _readings.clear();
  _network = network;
}

void SizeSeedGuard::note(std::shared_ptr<const QbSizeRows> rows, std::optional<bool> ipv6Underlay,
                         const std::optional<std::string>& network) {
  noteNetwork(network);
  _ipv6Underlay = ipv6Underlay;
  _rows = std::move(rows);
  if (!_rows || !_rows->negotiated() || !network) {
    _readings.clear();
    return;
  }
  auto confirmedLimit = [this](const std::string& carrier) -> std::optional<long long> {
    auto state = _rows->carrierStates.find(carrier);
    auto limit = _rows->datagramLimits.find(carrier);
    if (state == _rows->carrierStates.end() || state->second != "confirmed") return std::nullopt;
    if (limit == _rows->datagramLimits.end()) return std::nullopt;
    return limit->second;
  };
  // A carrier that lost its confirmation loses its run too, and its next confirmed read starts at
  // 1.
  std::erase_if(_readings, [&](const auto& entry) { return !confirmedLimit(entry.first); });
  for (const auto& carrier : _rows->datagramLimitOrder) {
    const auto limit = confirmedLimit(carrier);
    if (!limit) continue;
    auto it =
        std::find_if(_readings.begin(), _readings.end(), [&](const auto& e) { return e.first == carrier; });
    if (it == _readings.end()) {
      _readings.emplace_back(carrier, Reading{1, *limit});
    } else {
      // Limits of 1400, 1400 and 1380 give reads of 1, 2 and 1.
      it->second.reads = it->second.value == *limit ? it->second.reads + 1 : 1;
      it->second.value = *limit;
    }
  }
}

const std::optional<SizeSeedGuard::Reading> SizeSeedGuard::reading(const std::string& carrier) const {
  for (const auto& [name, r] : _readings)
    if (name == carrier) return r;
  return std::nullopt;
}

bool SizeSeedGuard::seedWorthy(const std::string& carrier) const {
  const auto r = reading(carrier);
  if (!r || r->reads < kSeedStableReads) return false;
  // An unknown underlay is not equal to false and takes the IPv6 floor, so 1250 passes on known
  // IPv4 only.
  return r->value > (_ipv6Underlay == false ? kSeedIpv4Floor : kSeedIpv6Floor);
}

}  // namespace qb::helper
