/*
 * Builds the default random source, baseline probe and proxy lane that the route choice uses
 * unless others are put in their place.
 */
#include "app/connection/route_providers.hpp"

#include <random>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/proxy/discovered_proxies.hpp"

namespace qb::app {

ExplorationRandom RouteProviders::defaultExplorationRandom() {
  // Shared because std::function copies its target: all copies then draw from one sequence. The
  // engine has no lock, so draws must not overlap.
  auto engine = std::make_shared<std::minstd_rand>(std::random_device{}());
  return [engine](std::uint32_t bound) -> std::uint32_t {
    // Without this, `bound - 1` would wrap to 4294967295. The range includes both ends, so a bound
    // of 2 gives 0 or 1.
    if (bound == 0) return 0;
    return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(*engine);
  };
}

BaselineProbe RouteProviders::defaultBaseline() {
  return [] { return baselineProbe(buildSettings().proxyBaselineUrl); };
}

std::shared_ptr<ProxyLane> makeProxyLane(std::shared_ptr<Preferences> prefs, std::shared_ptr<AppLog> log,
                                         StoreClock clock) {
  ProxyLaneDeps deps;
  deps.baseline = RouteProviders::defaultBaseline();
  deps.store = std::make_shared<DiscoveredProxyStore>(std::move(prefs));
  deps.log = std::move(log);
  deps.clock = std::move(clock);
  deps.target = buildSettings().proxyLaneTarget;
  // The validator and the platform's sources are the lane's own defaults.
  return std::make_shared<ProxyLane>(std::move(deps));
}

}  // namespace qb::app
