/*
 * Copies the shipped settings and overwrites the server hosts, addresses, relay hosts and cloud
 * domains, so a field not assigned here still reaches the tests with its shipped value.
 */
#pragma once

// Build settings with local, recognisable values for the server tests.

#include "qb_core/config/build_settings.hpp"

namespace qb::testing {

inline BuildSettings serverTestSettings() {
  BuildSettings s = BuildSettings::shipped();
  s.server1Host = "one.vpn.test";
  s.server1Ip = "192.0.2.1";
  s.server1AltHost = "one.alt.test";
  s.server2Host = "two.vpn.test";
  s.server2Ip = "192.0.2.2";
  s.server2AltHost = "two.alt.test";
  s.server2ExtraHost = "deux.vpn.test";
  s.server2ExtraAltHost = "deux.alt.test";
  s.cloudRelayHosts = {"relay.vpn.test", "Relay.Alt.Test"};
  s.softEtherCloudDomains = {"softether.net", "softether.com", "softether-network.net", "vpnazure.net"};
  return s;
}

}  // namespace qb::testing
