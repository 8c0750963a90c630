#pragma once

// Build settings with local, recognisable values for the control tool's tests.

#include "qb_core/config/build_settings.hpp"

namespace qb::helper::qbctl {

inline BuildSettings qbctlTestSettings() {
  BuildSettings s = BuildSettings::shipped();
  s.server1Host = "one.vpn.test";
  s.server2Host = "two.vpn.test";
  s.alternateServerDomain = "alt.test";
  s.publicResolvers = {"192.0.2.53", "192.0.2.54"};
  return s;
}

// The request keys every connect carries, for buc-1 then buc-2, user "u" and
// password "pw".
inline constexpr const char* kQbctlBaseKeys =
    R"("primaryHost":"one.vpn.test","primaryPort":443,"fallbackHost":"two.vpn.test","fallbackPort":443,)"
    R"("username":"u","password":"pw","hub":"Quillbarrow","proxyHost":null,"proxyPort":null,)"
    R"("proxyUser":null,"proxyPass":null,"killSwitch":false,"dnsOverride":null)";

}  // namespace qb::helper::qbctl
