#pragma once

// Who may use the helper socket at all: root, users from the first regular
// uid up, listed extra uids, and peers of unknown identity only when allowed.

#include <cstdint>
#include <optional>
#include <set>

#include "helper/ipc/peer_credentials.hpp"

namespace qb::helper {

struct PeerPolicy {
  std::int64_t minUid = 1000;
  std::set<std::int64_t> allowedUids;
  bool allowUnknownPeer = false;

  bool allows(const std::optional<PeerCredentials>& peer) const;
};

}  // namespace qb::helper
