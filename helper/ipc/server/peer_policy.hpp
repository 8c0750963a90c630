#pragma once

// Who may use the helper socket at all: root, users from the first regular
// uid up, listed extra uids, and peers of unknown identity only when allowed.
// nobody (also what an unmapped uid of another user namespace shows as) and
// the service manager's dynamic users are not people who drive a VPN: they
// need listing.

#include <cstdint>
#include <optional>
#include <set>

#include "helper/client/peer_credentials.hpp"

namespace qb::helper {

struct PeerPolicy {
  static constexpr std::uint32_t kNobodyUid = 65534;
  static constexpr std::uint32_t kDynamicUidFirst = 61184;
  static constexpr std::uint32_t kDynamicUidLast = 65519;

  std::int64_t minUid = 1000;
  std::set<std::int64_t> allowedUids;
  bool allowUnknownPeer = false;

  bool allows(const std::optional<PeerCredentials>& peer) const;
};

}  // namespace qb::helper
