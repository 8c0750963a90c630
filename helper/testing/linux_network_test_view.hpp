#pragma once

// What tests read and drive of the host network beyond what the engine may:
// the host change record and the components, each on its own. Production
// code reaches none of this; LinuxNetwork names the view its friend.

#include "helper/platform/linux/net/linux_network.hpp"

namespace qb::helper::testing {

class LinuxNetworkTestView {
 public:
  explicit LinuxNetworkTestView(LinuxNetwork& network) noexcept : _network(network) {}

  const HostChangeRecord& record() const { return _network._store.record(); }
  HostRoutePins& pins() const noexcept { return _network._pins; }
  LaneRoutes& lanes() const noexcept { return _network._lanes; }
  HostDns& dns() const noexcept { return _network._dns; }
  DhcpClient& dhcp() const noexcept { return _network._dhcp; }

 private:
  LinuxNetwork& _network;
};

}  // namespace qb::helper::testing
