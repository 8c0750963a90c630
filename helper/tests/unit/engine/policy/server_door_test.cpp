/*
 * Checks how the set of carriers a run may use is built up in two steps. doorCarriers sets the
 * UDP, DNS and ICMP flags from proxy, TCP-only flag, mask and client ability, and openTcp then
 * adds TCP ports per server address.
 */
#include "helper/engine/policy/server_door.hpp"

#include <gtest/gtest.h>

#include "helper/engine/policy/request_tuning.hpp"

namespace qb::helper {
namespace {

// UDP stays open in every row without a proxy, even for TCP only or a mask of ICMP alone; the mask
// decides just DNS and ICMP.
TEST(ServerDoor, TheCarriersOfARunFollowItsProxyBuildAndSelection) {
  struct Case {
    const char* name;
    bool proxied;
    bool tcpOnly;
    std::optional<int> transports;
    bool transportSelect;
    bool udp, dns, icmp;
  };
  const Case cases[] = {
      {"through a proxy only its port", true, false, std::nullopt, true, false, false, false},
      {"a build without transport selection: UDP only", false, false, std::nullopt, false, true, false,
       false},
      {"no selection races every carrier", false, false, std::nullopt, true, true, true, true},
      {"TCP only: no R-UDP carrier", false, true, std::nullopt, true, true, false, false},
      {"the DNS carrier selected", false, false, kTransportTcp | kTransportRudpDns, true, true, true, false},
      {"the ICMP carrier selected", false, false, kTransportRudpIcmp, true, true, false, true},
  };
  for (const auto& c : cases) {
    const ServerDoor door = doorCarriers(c.proxied, c.tcpOnly, c.transports, c.transportSelect);
    EXPECT_EQ(door.udp, c.udp) << c.name;
    EXPECT_EQ(door.dns, c.dns) << c.name;
    EXPECT_EQ(door.icmp, c.icmp) << c.name;
    EXPECT_TRUE(door.tcpPorts.empty()) << c.name;
  }
  ServerDoor door;
  openTcp(door, {"192.0.2.1", "192.0.2.2"}, 443);
  openTcp(door, {"192.0.2.1"}, 992);
  EXPECT_EQ(door.tcpPorts,
            (std::map<std::string, std::set<int>>{{"192.0.2.1", {443, 992}}, {"192.0.2.2", {443}}}));
}

}  // namespace
}  // namespace qb::helper
