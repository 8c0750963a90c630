#pragma once

// The TCP sockets listening on one port, asked of the kernel's socket
// diagnostics over netlink. Reading "/proc/net/tcp" walks every TCP socket
// slot of the host (milliseconds on a machine with a large connection
// table, for each check); a diagnostics dump of listeners walks only the
// listening sockets.

#include <optional>
#include <vector>

#include "helper/platform/linux/net/proc_net_tcp.hpp"

namespace qb::helper {

// The IPv4 and IPv6 sockets of the caller's network namespace listening on
// `port`, in the form of the "/proc/net/tcp" readers (the address as those
// tables write it). None when the diagnostics cannot be asked or answer
// out of shape: the caller reads the tables then.
std::optional<std::vector<TcpSocketEntry>> diagListeningSockets(int port);

}  // namespace qb::helper
