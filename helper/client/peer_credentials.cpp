/*
 * Asks the kernel who is at the other end of a Unix socket and renders the answer as an owner
 * identity or as log text.
 */
#include "helper/client/peer_credentials.hpp"

#include <sys/socket.h>

#include <cstring>

namespace qb::helper {

std::string PeerCredentials::identity() const { return "uid:" + std::to_string(uid); }

std::string PeerCredentials::toString() const {
  return "PeerCredentials(pid: " + std::to_string(pid) + ", uid: " + std::to_string(uid) +
         ", gid: " + std::to_string(gid) + ")";
}

std::optional<PeerCredentials> readPeerCredentials(int fd) noexcept {
  // struct ucred: pid at 0, uid at 4, gid at 8, host byte order.
  unsigned char buf[12] = {};
  socklen_t len = sizeof buf;
  // An answer shorter than the 12 bytes counts as none, so a partly filled record never gets out.
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, buf, &len) != 0 || len < sizeof buf)
    return std::nullopt;
  PeerCredentials c;
  std::memcpy(&c.pid, buf, 4);
  std::memcpy(&c.uid, buf + 4, 4);
  std::memcpy(&c.gid, buf + 8, 4);
  return c;
}

}  // namespace qb::helper
