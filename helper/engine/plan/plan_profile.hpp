#pragma once

// A plan stage's tunnel profile as this helper applies it, and the profile
// a connected plan step really got, with the reasons each differs from what
// the stage asked. Pure: the session facts come in as arguments.

#include <cstdint>
#include <optional>

#include "helper/engine/session/plan_step.hpp"
#include "helper/softether/session_info.hpp"
#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/auto/auto_plan.hpp"
#include "qb_core/auto/effective_profile.hpp"

namespace qb::helper {

// After this long connected without UDP acceleration seen active, it
// counts as down.
inline constexpr std::int64_t kUdpAccelGraceMs = 30'000;

bool isRestrictedLane(AutoLane lane) noexcept;

// The tuning a stage's attempts get and the deviations already known: the
// lane's connection limits, half duplex and its four-connection floor, UDP
// acceleration (only without a proxy, off the CDN lane, with a client that
// runs without the SoftEther cloud, and not on a restricted lane that
// negotiates packet sizes), what the account really writes of half duplex
// and QoS, and the interval the account uses.
HelperApplied applyStageProfile(const AutoStageProfile& profile, AutoLane lane, bool negotiatesSizes,
                                bool proxied, bool noSoftEtherCloud);

// The effective profile of a connected step from the applied one, the
// latest session information, the tunnel MTU applied to the session and
// whether it was lowered to the lane's ceiling, and whether UDP
// acceleration counts as down.
EffectiveTunnelProfile planEffective(const HelperApplied& applied, AutoLane lane,
                                     const std::optional<SessionInfo>& info, std::optional<int> mtuApplied,
                                     bool mtuLowered, bool udpDown);

// Whether UDP acceleration counts as down: never when it was not applied or
// was seen active; kept as it was while the information says nothing;
// down when the server does not support it, or once it has not come up
// within kUdpAccelGraceMs of the connect.
bool planUdpAccelDown(bool udpSeen, const std::optional<SessionInfo>& info, bool previous, bool udpApplied,
                      std::int64_t sinceConnectedMs) noexcept;

}  // namespace qb::helper
