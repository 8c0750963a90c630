#pragma once

// What the route choice dials and draws with: the TCP connect function of
// every race and sweep, the random source of the exploration rule and the
// one proxy lane of the app (and the plan path's run of it). A field of
// ConnectionDeps (`route`); a test replaces any one of them and keeps the
// rest.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qb_core/net/ipv4_route.hpp"
#include "qb_core/net/proxy_tunnel.hpp"
#include "qb_core/proxy/proxy_lane.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/store_clock.hpp"
#include "qb_core/util/app_log.hpp"

namespace qb::app {

struct PortPick;

// A draw in [0, bound).
using ExplorationRandom = std::function<std::uint32_t(std::uint32_t bound)>;

struct RouteProviders {
  // Host, port, proxy or none, time-out to a connected socket; through the
  // HTTP proxy when one is given.
  ConnectFn endpointConnect = connectTcp;
  // Not cryptographic: it only decides whether the runner-up goes first.
  ExplorationRandom explorationRandom = defaultExplorationRandom();
  // The app's one proxy lane, whose state the screens read; none: the pick
  // runs no lane.
  std::shared_ptr<ProxyLane> proxyLane;
  // The plan path's run of a lane over its race (auto-detect, network id,
  // race); none: `proxyLane`'s own run, when there is a lane.
  std::function<boost::asio::awaitable<ProxyLaneResult>(bool, std::string, ProxyRace)> planProxyLane;
  // Whether the open internet answers, or a captive portal redirects: the
  // build's baseline address probed directly.
  BaselineProbe baseline = defaultBaseline();
  // Whether the machine has an IPv4 route at all.
  std::function<boost::asio::awaitable<bool>()> ipv4Available = [] { return hasIpv4Route(); };
  // What the connect road's pick finds, in place of its ranking and races
  // (through the proxy in force when `viaProxy`); none, as in the app: the
  // pick races the endpoints over `endpointConnect`. A test scripts the
  // network's answers and their times with it.
  std::function<boost::asio::awaitable<PortPick>(bool viaProxy)> scriptedPick;

  // A generator of its own, seeded once from the system.
  static ExplorationRandom defaultExplorationRandom();
  static BaselineProbe defaultBaseline();
};

// The lane over the system's own parts: the direct probe of the build's
// baseline address, the platform's proxy sources, the validator, the
// remembered proxies in `prefs`, the build's validation target, the
// controller's clock.
std::shared_ptr<ProxyLane> makeProxyLane(std::shared_ptr<Preferences> prefs, std::shared_ptr<AppLog> log,
                                         StoreClock clock);

}  // namespace qb::app
