/*
 * Builds the CDN keys of a connect request from the endpoints' and route's own request maps; the
 * endpoint array is written even when it is empty.
 */
#include "qb_core/servers/cdn_lane.hpp"

namespace qb {

boost::json::object CdnLane::toRequestMap() const {
  boost::json::object o;
  boost::json::array endpoints;
  for (const auto& e : cdnEndpoints) endpoints.emplace_back(e.toRequestMap());
  o["cdnEndpoints"] = std::move(endpoints);
  if (!cdnEdgeIps.empty()) {
    boost::json::array ips;
    for (const auto& ip : cdnEdgeIps) ips.emplace_back(ip);
    o["cdnEdgeIps"] = std::move(ips);
  }
  if (cdnRoute) o["cdnRoute"] = cdnRoute->toRequestMap();
  return o;
}

}  // namespace qb
