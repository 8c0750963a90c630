#pragma once

// Plans the CDN lane of a connect from the server directory.

#include <optional>
#include <string_view>

#include "qb_core/servers/cdn_lane.hpp"
#include "qb_core/servers/server_directory.hpp"
#include "qb_core/util/secure_random.hpp"

namespace qb {

// The lane for a server: its CDN endpoints, then every other server's unless
// `pinned` (the user chose this server); fresh edge addresses from the
// directory's newest ranges; and the remembered route while its server still
// publishes its host (without its edge once the ranges no longer hold it).
// None when nothing can be planned; never throws.
std::optional<CdnLane> planCdnLane(const ServerDirectory* directory, std::string_view serverId, bool pinned,
                                   const std::optional<CdnRoute>& remembered,
                                   RandomSource& random = secureRandom());

}  // namespace qb
