#pragma once

// The checks every MTU step of the controller shares: which MTU values are
// believed at all, the engine's applied MTU as a value, and the helper's
// live change with its answer checked.

#include <cstdint>
#include <memory>
#include <optional>

#include "qb_core/engine/vpn_engine.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/mtu/mtu_ladder.hpp"

namespace qb::app {

// Any MTU this side reads back from a measurement or the engine: outside it
// the answer is no MTU at all (500 is the emergency floor the helper takes).
inline constexpr int kLowestMtu = 500;
inline constexpr int kHighestMtu = 1500;
// A bound measurement stops short of the largest MTU.
inline constexpr int kBoundBelow = 1499;

bool mtuInRange(std::int64_t mtu);
// The status's applied MTU; none when absent or out of range.
std::optional<int> appliedOf(const VpnStatus& status);
// The helper engine's live MTU change; empty for any other engine.
LiveMtuSetter checkedLiveMtu(const std::shared_ptr<VpnEngine>& engine);

}  // namespace qb::app
