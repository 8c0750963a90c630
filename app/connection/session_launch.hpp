#pragma once

// The launch of a connect: the route a pick chose becomes exactly one
// connect request and one call of the engine's `connect`, its session
// handed over to the controller (session_launch.cpp); beside it what the
// route flows share of it (the transport plan, the engine's capabilities, a
// server's record). It owns the engine's capabilities once they answered;
// only this class writes them. It reaches the rest through the controller's
// context, the route choice, the directory, the fingerprints and named
// hooks for the flows beside it (the tuning decision and the MTU seed, the
// CDN lane of restricted mode and the remembered route, the hand-over of the
// new session).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/connection/controller_context.hpp"
#include "app/connection/directory_keeper.hpp"
#include "app/connection/launch_records.hpp"
#include "app/connection/network_fingerprints.hpp"
#include "app/connection/road_records.hpp"
#include "app/connection/route_choice.hpp"
#include "app/connection/session.hpp"
#include "app/connection/tuning_records.hpp"
#include "qb_core/connection/legacy_connect.hpp"
#include "qb_core/engine/connect_request.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/engine/session_sizes.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/servers/cdn_endpoint.hpp"
#include "qb_core/servers/cdn_lane.hpp"
#include "qb_core/servers/vpn_server.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/stats/network_fingerprint.hpp"

namespace qb::app {

// What the launch asks of the flows beside it.
struct SessionLaunchHooks {
  using Fingerprint = rt::SharedTask<NetworkFingerprint>;
  // The tuning decision: the request's profile and the new session.
  std::function<boost::asio::awaitable<PlannedLaunch>(PlanInput)> plan;
  // The connection probe for the Automatic tuner and the pre-connect MTU
  // seed, both started beside the capabilities.
  std::function<std::optional<rt::SharedTask<ConnectionProbe>>(
      const PortPick&, const std::optional<ProxyConfig>&, const Fingerprint&)>
      connectionProbe;
  std::function<std::optional<rt::SharedTask<std::optional<int>>>(
      const PortPick&, const std::optional<ProxyConfig>&, const Fingerprint&)>
      mtuSeed;
  // The request's size seeds for the network and the server.
  std::function<std::optional<SizeSeeds>(const CapabilitySet&, const NetworkFingerprint&, const std::string&)>
      sizeSeeds;
  // The WSS CDN lane: chosen by the settings, usable with the capabilities,
  // the route a remembered CDN route names.
  std::function<bool(const AppSettings&)> cdnChosen;
  std::function<bool(const AppSettings&, const CapabilitySet&)> cdnUsable;
  std::function<std::optional<CdnRoute>()> rememberedCdnRoute;
  // Restricted mode ends (no CDN endpoint to launch on).
  std::function<void(bool connected)> endRestricted;
  // The new session becomes the controller's (the one before it ends its
  // statistics), launched with the settings' kill switch.
  std::function<void(const std::shared_ptr<Session>&, bool killSwitch)> handOver;
  // The handed-over session never reached the engine: it goes, unsaved.
  std::function<void(const std::shared_ptr<Session>&)> dropSession;
};

class SessionLaunch {
 public:
  using Hooks = SessionLaunchHooks;

  struct Parts {
    RouteChoice& routes;
    DirectoryKeeper& directories;
    NetworkFingerprints& fingerprints;
  };
  // The components the launch reads and moves on through their own members.
  SessionLaunch(const ControllerContext& ctx, Parts parts, Hooks hooks);
  SessionLaunch(const SessionLaunch&) = delete;
  SessionLaunch& operator=(const SessionLaunch&) = delete;

  // True when the request reached the engine and its `connect` completed.
  boost::asio::awaitable<bool> launch(LaunchInput in);
  // What the helper may carry the session over.
  TransportPlan planFor(const AppSettings& settings, const CapabilitySet& caps) const;
  std::vector<std::string> chosenTransports(const AppSettings& settings) const;
  // Kept once the engine gave a non-empty answer; an empty or failed answer
  // is asked again next time.
  boost::asio::awaitable<CapabilitySet> capabilitySet();
  // The capabilities kept; none while the engine has not answered.
  const std::optional<CapabilitySet>& capabilities() const noexcept { return _caps; }
  // The capabilities taken as the engine's answer (a stand-in's, in tests
  // and benches).
  void keepCapabilities(CapabilitySet caps) { _caps = std::move(caps); }
  VpnServer serverFor(const std::string& serverId) const;

 private:
  std::optional<std::vector<int>> _rudpPortsFor(const std::string& serverId, const TransportPlan& plan) const;
  LegacyHosts _hosts(const PortPick& pick, const CapabilitySet& caps) const;
  ConnectRequest _request(const LaunchInput& in, const LegacyHosts& hosts, const TransportPlan& plan,
                          const std::optional<CdnLane>& lane, const PlannedLaunch& planned) const;

  const ControllerContext& _ctx;
  RouteChoice& _routes;
  DirectoryKeeper& _directories;
  NetworkFingerprints& _fingerprints;
  Hooks _hooks;
  std::optional<CapabilitySet> _caps;
};

}  // namespace qb::app
