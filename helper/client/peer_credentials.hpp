#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qb::helper {

// What the kernel reports for the process at the other end of a socket.
struct PeerCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  // "uid:" and the uid: who a client is, for the session owner checks.
  std::string identity() const;
  // "PeerCredentials(pid: 1, uid: 2, gid: 3)", for log lines.
  std::string toString() const;

  friend bool operator==(const PeerCredentials&, const PeerCredentials&) = default;
};

// The credentials of the peer of a connected Unix socket, or none when the
// kernel does not give them. Never throws.
std::optional<PeerCredentials> readPeerCredentials(int fd) noexcept;

}  // namespace qb::helper
