#pragma once

// Everything one connect asks of the helper service. The map form is the
// parameter object of the helper's "connect" request; the text form is the
// only form that may reach a log and never shows the user name or a password.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/auto/auto_plan.hpp"
#include "qb_core/engine/session_sizes.hpp"
#include "qb_core/engine/tuning_profile.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/ranking/candidate.hpp"
#include "qb_core/servers/cdn_lane.hpp"
#include "qb_core/servers/vpn_server.hpp"

namespace qb {

namespace VpnTransport {
// "tcp" for "tcp", else "rudp." and the name ("rudp.udp", "rudp.dns",
// "rudp.icmp"): the transport texts of a connect request.
std::string requestName(std::string_view name);
}  // namespace VpnTransport

struct ConnectRequest {
  static constexpr std::string_view kHub = "Quillbarrow";

  VpnServer primary;
  VpnServer fallback;
  std::string username;
  std::string password;
  std::optional<ProxyConfig> proxy;
  bool killSwitch = false;
  std::optional<std::vector<std::string>> dnsOverride;
  std::optional<TuningProfile> tuning;
  // The client's own TCP walk; carried, not used by the helper.
  std::optional<std::vector<int>> tcpPorts;
  std::optional<std::vector<std::string>> transports;
  // "tcp", "rudp." and a carrier, or "cdnws".
  std::optional<std::string> transport;
  std::optional<std::vector<Candidate>> endpoints;
  bool restricted = false;
  std::optional<std::vector<int>> rudpPorts;
  std::optional<CdnLane> cdnLane;
  std::optional<bool> tuningAuto;
  std::optional<AutoPlanV1> autoPlan;
  std::optional<std::int64_t> passBudgetSec;
  // "retry" or "first".
  std::optional<std::string> sniFallback;
  std::optional<SizeSeeds> sizeSeeds;

  // The VPN hub: always the same.
  std::string_view hub() const noexcept { return kHub; }

  // Keys in the helper's documented order; "proxyHost", "proxyPort",
  // "proxyUser", "proxyPass" and "dnsOverride" are written as null when
  // absent, other absent values are left out.
  boost::json::object toMap() const;
  // "ConnectRequest(buc-1/buc-2:443, user: <set>, proxy: null, killSwitch:
  // true, dns: null, tuning: ...)"
  std::string toString() const;
  ConnectRequest withTuning(const TuningProfile& profile) const;
};

}  // namespace qb
