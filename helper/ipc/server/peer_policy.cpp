#include "helper/ipc/server/peer_policy.hpp"

namespace qb::helper {

bool PeerPolicy::allows(const std::optional<PeerCredentials>& peer) const {
  if (!peer) return allowUnknownPeer;
  const auto uid = static_cast<std::int64_t>(peer->uid);
  return uid == 0 || uid >= minUid || allowedUids.contains(uid);
}

}  // namespace qb::helper
