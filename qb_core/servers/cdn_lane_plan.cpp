/*
 * Decides whether a connect can be offered a CDN lane and fills it from the directory: endpoints
 * first, then the remembered route checked against them, then random edge addresses. Having no
 * endpoint left ends the plan with no lane.
 */
#include "qb_core/servers/cdn_lane_plan.hpp"

#include <algorithm>
#include <exception>

namespace qb {

namespace {

std::optional<CdnRoute> usableRoute(const std::vector<CdnEndpoint>& endpoints, const CdnEdgeRanges& ranges,
                                    const std::optional<CdnRoute>& remembered) {
  if (!remembered) return std::nullopt;
  // Server and host must match within the same endpoint; a host that only another server publishes
  // does not count.
  bool published = std::any_of(endpoints.begin(), endpoints.end(), [&](const CdnEndpoint& e) {
    return e.serverId == remembered->serverId &&
           std::find(e.hosts.begin(), e.hosts.end(), remembered->host) != e.hosts.end();
  });
  if (!published) return std::nullopt;
  CdnRoute route = *remembered;
  // Losing the edge does not lose the route: its server, host and port remain.
  if (route.edge && !ranges.contains(*route.edge)) route.edge.reset();
  return route;
}

}  // namespace

std::optional<CdnLane> planCdnLane(const ServerDirectory* directory, std::string_view serverId, bool pinned,
                                   const std::optional<CdnRoute>& remembered, RandomSource& random) {
  try {
    if (!directory || !directory->hasCdn()) return std::nullopt;
    std::vector<CdnEndpoint> endpoints = directory->cdnEndpointsFor(serverId);
    if (pinned) std::erase_if(endpoints, [&](const CdnEndpoint& e) { return e.serverId != serverId; });
    if (endpoints.empty()) return std::nullopt;

    CdnEdgeRanges ranges = directory->edgeRanges();
    CdnLane lane;
    // The route is checked before the endpoints are moved into the lane below, since the move
    // would leave nothing reliable to check against.
    lane.cdnRoute = usableRoute(endpoints, ranges, remembered);
    lane.cdnEdgeIps = ranges.pickEdgeIps(random);
    lane.cdnEndpoints = std::move(endpoints);
    return lane;
  } catch (const std::exception&) {
    // Only the random source can fail here; with no trustworthy edge picks
    // there is no lane to offer.
    return std::nullopt;
  }
}

}  // namespace qb
