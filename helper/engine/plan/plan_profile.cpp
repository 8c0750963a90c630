/*
 * Turns the profile a plan stage asks for into the tuning its attempts use, and later into a
 * report of what the connected tunnel got. The first step narrows the request by lane, proxy and
 * account limits and records each departure as a field name with a reason. The second step copies
 * that list and adds what the session information shows, so the stored list stays unchanged and
 * the report can be rebuilt whenever newer information arrives. Nothing here keeps state; the
 * verdict on UDP acceleration takes its previous value as an argument.
 */
#include "helper/engine/plan/plan_profile.hpp"

#include <string>
#include <utility>
#include <vector>

#include "helper/softether/account_spec.hpp"

namespace qb::helper {

namespace {

void planDeviate(std::vector<EffectiveDeviation>& list, std::string field, DeviationReason reason) {
  list.push_back(EffectiveDeviation{std::move(field), reason});
}

EffectiveDataPath planLaneDataPath(AutoLane lane) noexcept {
  switch (lane) {
    case AutoLane::tcpPrimary:
    case AutoLane::tcpOtherPorts:
      return EffectiveDataPath::tcp;
    case AutoLane::restrictedRudp:
      return EffectiveDataPath::rudp;
    case AutoLane::restrictedDns:
      return EffectiveDataPath::dns;
    case AutoLane::restrictedIcmp:
      return EffectiveDataPath::icmp;
    case AutoLane::cdnWss:
      return EffectiveDataPath::wss;
  }
  // Reached only by a value outside the listed lanes, since the switch has no default.
  return EffectiveDataPath::tcp;
}

}  // namespace

bool isRestrictedLane(AutoLane lane) noexcept {
  return lane == AutoLane::restrictedRudp || lane == AutoLane::restrictedDns ||
         lane == AutoLane::restrictedIcmp;
}

// The connection limits come before the half duplex checks, which test the already reduced count.
// A restricted lane asked for 8 connections with half duplex drops to 1, then loses half duplex,
// giving two deviations.
HelperApplied applyStageProfile(const AutoStageProfile& profile, AutoLane lane, bool negotiatesSizes,
                                bool proxied, bool noSoftEtherCloud) {
  HelperApplied applied;
  auto& deviations = applied.deviations;
  const bool restricted = isRestrictedLane(lane);
  int count = profile.count;
  bool half = profile.half;
  if (restricted && count > 1) {
    count = 1;
    planDeviate(deviations, "grantedConnections", DeviationReason::lane);
  }
  if (lane == AutoLane::cdnWss && count > 4) {
    count = 4;
    planDeviate(deviations, "grantedConnections", DeviationReason::engineLimit);
  }
  if (half && count < 2) {
    half = false;
    planDeviate(deviations, "halfActive", DeviationReason::lane);
  }
  // Only half duplex that survived the check above raises the count: a request for 2 on a TCP lane
  // becomes 4, marked as raised.
  if (half && count < 4) {
    count = 4;
    planDeviate(deviations, "grantedConnections", DeviationReason::raised);
  }
  const bool udp = profile.udpAccel && noSoftEtherCloud && !proxied && lane != AutoLane::cdnWss &&
                   !(restricted && negotiatesSizes);

  TuningProfile& tuning = applied.tuning;
  tuning.maxConnections = count;
  tuning.halfConnection = half;
  tuning.udpAcceleration = udp;
  tuning.additionalConnectionIntervalSec = profile.intervalSec;
  tuning.connectionDisconnectSpanSec = 0;
  tuning.compression = profile.compression;
  tuning.mtu = profile.mtu;
  tuning.qos = profile.qos;
  applied.udpAccel = udp;

  // The account helpers read the tuning, so it must be filled in before these comparisons.
  applied.halfSent = accountHalf(tuning);
  if (tuning.halfConnection && !applied.halfSent)
    planDeviate(deviations, "halfActive", DeviationReason::engineLimit);
  applied.qosSent = !accountNoQos(tuning);
  if (profile.qos && !applied.qosSent) planDeviate(deviations, "qosSent", DeviationReason::engineLimit);
  if (profile.udpAccel && !udp) {
    // The proxy is tested first, so a proxied CDN stage reports the proxy, not the lane.
    const DeviationReason why = proxied                    ? DeviationReason::proxy
                                : lane == AutoLane::cdnWss ? DeviationReason::lane
                                                           : DeviationReason::engineLimit;
    planDeviate(deviations, "udpAccelRequested", why);
  }
  if (profile.intervalSec != accountInterval(tuning))
    planDeviate(deviations, "intervalSec", DeviationReason::engineLimit);
  return applied;
}

EffectiveTunnelProfile planEffective(const HelperApplied& applied, AutoLane lane,
                                     const std::optional<SessionInfo>& info, std::optional<int> mtuApplied,
                                     bool mtuLowered, bool udpDown) {
  // A field can appear twice: a CDN request for 8 is cut to 4 here, and a server granting 2 adds a
  // second entry with its own reason.
  std::vector<EffectiveDeviation> deviations = applied.deviations;
  const TuningProfile& tuning = applied.tuning;
  if (mtuLowered && mtuApplied && *mtuApplied != tuning.mtu)
    planDeviate(deviations, "mtuApplied", DeviationReason::engineLimit);

  const std::optional<long long> granted = info ? info->maxTcpConnections : std::nullopt;
  if (granted && *granted < tuning.maxConnections)
    planDeviate(deviations, "grantedConnections", DeviationReason::serverRefused);
  else if (granted && *granted > tuning.maxConnections)
    planDeviate(deviations, "grantedConnections",
                isRestrictedLane(lane) ? DeviationReason::lane : DeviationReason::engineLimit);

  const std::optional<bool> halfActive = info ? info->halfDuplexActive : std::nullopt;
  // An unknown state compares unequal to false, so missing information is not reported as a
  // refusal.
  if (applied.halfSent && halfActive == false)
    planDeviate(deviations, "halfActive", DeviationReason::serverRefused);
  if (applied.udpAccel && udpDown) planDeviate(deviations, "udpActive", DeviationReason::pathDown);

  const std::optional<bool> udpActive = info ? info->udpAccelerationActive : std::nullopt;
  EffectiveTunnelProfile effective;
  effective.dataPath =
      udpActive == true && lane != AutoLane::cdnWss ? EffectiveDataPath::udpAccel : planLaneDataPath(lane);
  // A count outside 1 to 32 is left unset, though it has already been compared for deviations
  // above.
  if (const long long g = granted.value_or(0); g >= 1 && g <= 32) effective.grantedConnections = g;
  const std::optional<long long> live = info ? info->tcpConnections : std::nullopt;
  if (live && *live >= 0 && *live <= 32) effective.liveConnections = *live;
  effective.halfActive = halfActive;
  effective.qosSent = applied.qosSent;
  effective.udpAccelRequested = applied.udpAccel;
  effective.udpActive = udpActive;
  if (mtuApplied) effective.mtuApplied = *mtuApplied;
  effective.deviations = std::move(deviations);
  return effective;
}

bool planUdpAccelDown(bool udpSeen, const std::optional<SessionInfo>& info, bool previous, bool udpApplied,
                      std::int64_t sinceConnectedMs) noexcept {
  if (!udpApplied || udpSeen) return false;
  if (!info) return previous;
  if (info->udpAccelerationActive == true) return false;
  // With neither flag known, the earlier verdict stands even after the grace period.
  if (!info->udpAccelerationActive && !info->udpAccelerationSupported) return previous;
  if (info->udpAccelerationSupported == false) return true;
  // Left are a server that supports it, or an inactive state with support unknown: 29,999 ms is
  // not yet down, 30,000 ms is.
  return sinceConnectedMs >= kUdpAccelGraceMs;
}

}  // namespace qb::helper
