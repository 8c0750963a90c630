/*
 * Builds the value that says which carriers and ports stay open towards a run's servers:
 * doorCarriers sets the flags, then openTcp and openUdp add ports, and openUdp adds nothing unless
 * the udp flag is already set.
 */
#include "helper/engine/policy/server_door.hpp"

#include "helper/engine/policy/request_tuning.hpp"

namespace qb::helper {

ServerDoor doorCarriers(bool proxied, bool tcpOnly, std::optional<int> transports, bool transportSelect) {
  ServerDoor door;
  if (proxied) return door;
  door.udp = true;
  const bool carriers = transportSelect && !tcpOnly;
  // With no selection each bit counts as chosen; a selection of 0 holds none.
  auto selected = [&](int bit) { return !transports || (*transports & bit) != 0; };
  door.dns = carriers && selected(kTransportRudpDns);
  door.icmp = carriers && selected(kTransportRudpIcmp);
  return door;
}

void openTcp(ServerDoor& door, const std::vector<std::string>& addresses, int port) {
  for (const auto& address : addresses) door.tcpPorts[address].insert(port);
}

void openUdp(ServerDoor& door, int port) {
  if (!door.udp || port < 1 || port > 65535 || port == 53 || isUdpAccelPort(port) ||
      door.udpPorts.size() >= kDoorUdpPortsMax)
    return;
  door.udpPorts.insert(port);
}

}  // namespace qb::helper
