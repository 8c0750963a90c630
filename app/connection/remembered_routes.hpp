#pragma once

// The route memory of restricted mode (remembered_routes.cpp): the one route
// per network that last carried a restricted session, kept in the endpoint
// memory, loaded at the start of a connect (skipped, or forgotten, for
// settings it does not fit or once the usual way answers again), tried
// first on the next visit, and written again when a restricted session
// connects. The route in use and the network it is filed under are the
// route choice's (RouteChoice), moved on only through its members; the
// stored routes are the endpoint memory's. It reaches the rest through the
// controller's context and the components it is given, restricted mode
// among them (a remembered route begins it, and its picks run a CDN or an
// engine-transport route).

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "app/connection/controller_context.hpp"
#include "app/connection/endpoint_pick.hpp"
#include "app/connection/network_fingerprints.hpp"
#include "app/connection/restricted_mode.hpp"
#include "app/connection/road_records.hpp"
#include "app/connection/route_choice.hpp"
#include "app/connection/session.hpp"
#include "app/connection/session_launch.hpp"
#include "app/connection/sign_in.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/ranking/restricted_route.hpp"
#include "qb_core/servers/cdn_endpoint.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/stats/network_fingerprint.hpp"

namespace qb::app {

class RememberedRoutes {
 public:
  struct Parts {
    RouteChoice& routes;
    EndpointPick& pick;
    SessionLaunch& launch;
    RestrictedMode& restricted;
    SignIn& signIn;
    NetworkFingerprints& fingerprints;
  };
  RememberedRoutes(const ControllerContext& ctx, Parts parts);
  RememberedRoutes(const RememberedRoutes&) = delete;
  RememberedRoutes& operator=(const RememberedRoutes&) = delete;

  // The present network's remembered route begins restricted mode at once
  // while the usual way still does not answer. Never throws.
  boost::asio::awaitable<void> loadRemembered(const AppSettings& settings);
  // The pick of the route in use: a walk route races only its own endpoint
  // and port; a CDN or engine route is restricted mode's pick on its
  // server. None: the remembered route found nothing.
  boost::asio::awaitable<std::optional<PortPick>> rememberedPick(AppSettings settings,
                                                                 std::optional<ProxyConfig> proxy,
                                                                 NetworkFingerprint fingerprint);
  // The route in use dropped, and the network's stored one with it.
  void forgetRemembered();
  // A restricted session that connected: its route stored under the walk's
  // network (a status without a transport stores TCP, a later one rewrites it).
  void rememberRestricted(Session& session, const VpnStatus& status);
  // The CDN route a remembered CDN route names; none for any other.
  std::optional<CdnRoute> rememberedCdnRoute() const;

 private:
  // The steps of loading, inside the one catch of `loadRemembered`.
  boost::asio::awaitable<void> _loadRememberedRoute(const AppSettings& settings);
  // False when the route is skipped (kept) or forgotten for these settings.
  bool _rememberedAllowed(const RestrictedRoute& route, const AppSettings& settings,
                          const CapabilitySet& caps);
  // One of the best endpoints of the usual way connects within its limit.
  boost::asio::awaitable<bool> _normalPathAnswers(AppSettings settings, NetworkFingerprint fingerprint,
                                                  std::optional<ProxyConfig> proxy);
  void _rememberCdn(Session& session, const VpnStatus& status, const std::string& networkId);
  void _scheduleMemorySave() const;

  const ControllerContext& _ctx;
  RouteChoice& _routes;
  EndpointPick& _pick;
  SessionLaunch& _launch;
  RestrictedMode& _restricted;
  SignIn& _signIn;
  NetworkFingerprints& _fingerprints;
};

}  // namespace qb::app
