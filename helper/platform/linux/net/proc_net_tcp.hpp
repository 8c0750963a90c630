#pragma once

// The kernel's table of TCP sockets ("/proc/net/tcp" and "/proc/net/tcp6"),
// read to learn who holds a listening port: its local address and port, its
// state, the owner's uid and the socket's inode, which names the socket in
// "/proc/<pid>/fd" ("socket:[<inode>]").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qb::helper {

struct TcpSocketEntry {
  // The local address as the kernel writes it: 8 hex digits for IPv4, 32 for
  // IPv6, in the kernel's byte order (not decoded: only compared).
  std::string localAddress;
  int localPort = 0;
  int state = 0;  // 0x0A: listening
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;

  bool listening() const noexcept { return state == kListen; }
  static constexpr int kListen = 0x0A;

  bool operator==(const TcpSocketEntry&) const = default;
};

// The entries of one table's text. The heading line and every line that does
// not have the kernel's shape (a field missing, not hex, out of range) are
// skipped; nothing throws.
std::vector<TcpSocketEntry> parseProcNetTcp(std::string_view text);

// The inode of a descriptor link's target "socket:[<inode>]"; 0 for any other target.
std::uint64_t socketInodeOfLink(std::string_view target);

}  // namespace qb::helper
