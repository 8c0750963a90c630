/*
 * Decides admission by rules tried in order, the first match settling it.
 */
#include "helper/ipc/server/peer_policy.hpp"

namespace qb::helper {

bool PeerPolicy::allows(const std::optional<PeerCredentials>& peer) const {
  if (!peer) return allowUnknownPeer;
  const auto uid = static_cast<std::int64_t>(peer->uid);
  // Comes before the range check, so listing 65534 admits that uid.
  if (uid == 0 || allowedUids.contains(uid)) return true;
  if (peer->uid == kNobodyUid || (peer->uid >= kDynamicUidFirst && peer->uid <= kDynamicUidLast))
    return false;
  return uid >= minUid;
}

}  // namespace qb::helper
