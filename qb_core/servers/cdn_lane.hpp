#pragma once

// The CDN lane a connect request carries: the endpoints to dial, the edge
// addresses drawn for this connect, and the route that worked last time.

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/servers/cdn_endpoint.hpp"

namespace qb {

struct CdnLane {
  std::vector<CdnEndpoint> cdnEndpoints;
  std::vector<std::string> cdnEdgeIps;
  std::optional<CdnRoute> cdnRoute;

  // "cdnEndpoints" (always), "cdnEdgeIps" (when any), "cdnRoute" (when set):
  // top-level keys of the connect request.
  boost::json::object toRequestMap() const;

  bool operator==(const CdnLane&) const = default;
};

}  // namespace qb
