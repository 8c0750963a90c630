#pragma once

// Who listens on a local TCP port: the process the helper started (or one of
// its children) as root, or someone else. Before the helper hands a program
// its credentials over a local port, it checks that the program it started
// holds that port: a port left free while the program is down can be taken
// by any local user, and a connection to it would then reach that user.
// The check reads the kernel's socket tables (linux/net/port_owner.cpp).

#include <string>

namespace qb::helper {

enum class PortHolder {
  nobody,  // no socket listens on the port
  owner,   // every listening socket is root's and held by the process or its children
  other,   // a listening socket belongs to another user or process, or it could not be told
};

struct PortCheck {
  PortHolder holder = PortHolder::nobody;
  // Why the holder is not the owner, in words for an error message.
  std::string detail;

  bool owned() const noexcept { return holder == PortHolder::owner; }
};

// Looks at the TCP sockets of the caller's network namespace listening on
// `port` that a dial to 127.0.0.1 can reach (IPv4 and IPv6) and at the descriptors of `pid` and its
// descendants under `procRoot`. What cannot be read counts against the owner.
PortCheck checkPortOwner(int port, int pid, const std::string& procRoot = "/proc");

}  // namespace qb::helper
