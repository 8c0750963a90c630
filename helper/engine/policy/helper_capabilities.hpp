#pragma once

// What the helper announces in its "capabilities" answer: the tuning knobs,
// transports and features of this helper and of the installed VPN client
// build, and, on a helper that hosts plans, the Automatic plan limits.
// The lists are pure functions of the build's flags; `capabilitiesFor` asks
// the build at the moment of the answer, so a replaced VPN client shows at
// the next request.

#include <boost/json/array.hpp>
#include <cstdint>
#include <optional>

#include "qb_core/auto/auto_capabilities.hpp"

namespace qb::helper {

class TunnelBackend;

// The features of the VPN client build the plain list depends on.
struct ClientBuildCaps {
  // The connection tier without TLS SNI: both SNI features are there.
  bool noSni = false;
  bool serverNameVerify = false;
  bool negotiatedSizes = false;
  bool transportSelect = false;
};

// The texts: the eight tuning knobs, "endpoints", "setMtu", "restricted",
// the three R-UDP carriers and "transport.cdnws", then the build's features.
boost::json::array helperCapabilities(const ClientBuildCaps& build);

// The Automatic caps of engine build `engineBuild`. UDP acceleration is only
// offered while the VPN client cannot reach the SoftEther cloud (`noCloud`);
// DNS and ICMP lanes only with transport selection.
AutoCapsV1 helperAutoCaps(std::int64_t engineBuild, bool transportSelect, bool noCloud);

// The whole answer for the installed build: the texts, then, when the engine
// hosts plans (`engineBuild` present), "autoEvidenceDigests", "autoPlanV1"
// and {"autoCapsV1": ...}.
boost::json::array capabilitiesFor(TunnelBackend& build, std::optional<std::int64_t> engineBuild);

}  // namespace qb::helper
