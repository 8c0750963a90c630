#include "helper/engine/policy/helper_capabilities.hpp"

#include <string_view>
#include <vector>

#include "helper/softether/tunnel_backend.hpp"
#include "qb_core/engine/tuning_profile.hpp"

namespace qb::helper {

namespace {

constexpr std::string_view kAlwaysAnnounced[] = {
    "endpoints",           "setMtu",          "restricted", "transport.rudp.udp", "transport.rudp.dns",
    "transport.rudp.icmp", "transport.cdnws",
};

// TCP lanes run up to 32 connections; the CDN lane's relay up to 4; the
// restricted carriers one.
constexpr int kTcpLaneMax = 32;
constexpr int kCdnLaneMax = 4;
constexpr int kRestrictedLaneMax = 1;

// Each of 1, 2, 4, ... up to the lane's maximum, full duplex, and from 4
// connections on also half duplex.
std::vector<AutoCountCandidate> laneCandidates(int maxConnections) {
  std::vector<AutoCountCandidate> out;
  for (int count : {1, 2, 4, 8, 16, 32}) {
    if (count > maxConnections) break;
    out.push_back({count, false});
    if (count >= 4) out.push_back({count, true});
  }
  return out;
}

AutoLaneCaps laneCaps(int maxConnections, bool qos, bool udpAccel, bool interval) {
  AutoLaneCaps caps;
  caps.supported = true;
  caps.maxConnections = maxConnections;
  caps.candidates = laneCandidates(maxConnections);
  caps.qos = qos;
  caps.udpAccel = udpAccel;
  caps.interval = interval;
  return caps;
}

}  // namespace

boost::json::array helperCapabilities(const ClientBuildCaps& build) {
  boost::json::array caps;
  for (std::string_view knob : kTuningKnobNames) caps.emplace_back(knob);
  for (std::string_view text : kAlwaysAnnounced) caps.emplace_back(text);
  if (build.transportSelect) caps.emplace_back("transportSelect");
  if (build.serverNameVerify) caps.emplace_back("serverNameVerify");
  if (build.negotiatedSizes) caps.emplace_back("negotiatedSizes");
  if (build.noSni) caps.emplace_back("tls.noSni");
  return caps;
}

AutoCapsV1 helperAutoCaps(std::int64_t engineBuild, bool transportSelect, bool noCloud) {
  AutoCapsV1 caps;
  caps.planExecutor = PlanExecutor::host;
  caps.engineBuild = engineBuild;
  caps.lanes[AutoLane::tcpPrimary] = laneCaps(kTcpLaneMax, true, noCloud, true);
  caps.lanes[AutoLane::tcpOtherPorts] = laneCaps(kTcpLaneMax, true, noCloud, true);
  caps.lanes[AutoLane::restrictedRudp] = laneCaps(kRestrictedLaneMax, false, noCloud, false);
  if (transportSelect) {
    caps.lanes[AutoLane::restrictedDns] = laneCaps(kRestrictedLaneMax, false, noCloud, false);
    caps.lanes[AutoLane::restrictedIcmp] = laneCaps(kRestrictedLaneMax, false, noCloud, false);
  }
  // The relay carries one TLS stream per connection; UDP never goes through it.
  caps.lanes[AutoLane::cdnWss] = laneCaps(kCdnLaneMax, true, false, true);
  // CPU seconds of the helper and the VPN client, with the system load,
  // thermal pressure and power saving, but no per-thread figure.
  AutoCpuCaps cpu;
  cpu.scope = CpuScope::helperAndClient;
  cpu.unit = CpuUnit::cpuSeconds;
  cpu.systemLoad = true;
  cpu.thread = false;
  cpu.thermalPressure = true;
  cpu.powerSave = true;
  caps.cpu = cpu;
  return caps;
}

boost::json::array capabilitiesFor(TunnelBackend& build, std::optional<std::int64_t> engineBuild) {
  const bool transportSelect = build.transportSelect();
  boost::json::array caps =
      helperCapabilities({build.sniName() && build.sniFallback(), build.supportsServerName(),
                          build.sizeNegotiation(), transportSelect});
  if (!engineBuild) return caps;
  caps.emplace_back("autoEvidenceDigests");
  caps.emplace_back("autoPlanV1");
  // Asked now: a VPN client replaced while the helper runs shows at once.
  caps.emplace_back(
      helperAutoCaps(*engineBuild, transportSelect, build.supportsNoSoftEtherCloud()).toCapabilityEntry());
  return caps;
}

}  // namespace qb::helper
