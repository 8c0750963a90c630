#pragma once

// The connect road's route choice and launch: the direct pick (this
// network's port order, the ranking from the endpoint memory, the race, the
// other ports and the proxy lane; endpoint_pick.cpp) and the launch that
// turns a pick into exactly one connect request and one call of the
// engine's `connect` (launch.cpp), with the engine's capabilities kept once
// it answered. It owns the pick's working values and the capability cache;
// only this class writes them. It reaches the rest through the controller's
// context, the components it is given, and a few named hooks for the flows
// that still live in the controller (the tuning decision and the MTU seed,
// the CDN lane's choice, the hand-over of the new session).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/connection_view_state.hpp"
#include "app/connection/controller_context.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/directory_keeper.hpp"
#include "app/connection/error_retries.hpp"
#include "app/connection/launch_records.hpp"
#include "app/connection/network_fingerprints.hpp"
#include "app/connection/road_records.hpp"
#include "app/connection/route_choice.hpp"
#include "app/connection/tuning_records.hpp"
#include "qb_core/connection/legacy_connect.hpp"
#include "qb_core/engine/connect_request.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/engine/session_sizes.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/reach/endpoint_race.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/servers/cdn_endpoint.hpp"
#include "qb_core/servers/cdn_lane.hpp"
#include "qb_core/servers/vpn_server.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/stats/network_fingerprint.hpp"

namespace qb::app {

class ConnectRoad {
 public:
  // What the road asks of the flows beside it.
  struct Hooks {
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
    std::function<std::optional<SizeSeeds>(const CapabilitySet&, const NetworkFingerprint&,
                                           const std::string&)>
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
    // A pick where nothing answered (the passive sweep hears of it).
    std::function<void()> pickFailed;
  };

  ConnectRoad(const ControllerContext& ctx, DirectoryKeeper& directories, ErrorRetries& retries,
              RouteChoice& routes, NetworkFingerprints& fingerprints, Hooks hooks);
  ConnectRoad(const ConnectRoad&) = delete;
  ConnectRoad& operator=(const ConnectRoad&) = delete;

  // ---- the pick (endpoint_pick.cpp) -------------------------------------------
  // The direct route of a normal connect: the ranking on this network's
  // first port raced, then the other ports of the best endpoint and the
  // proxy lane; the ports of `skip` are left out. Without a winner when
  // nothing answered (a captive portal's pick says so).
  boost::asio::awaitable<PortPick> _pick(const AppSettings& settings, std::optional<ProxyConfig> proxy,
                                         rt::SharedTask<NetworkFingerprint> fingerprint, RouteSet skip);
  // The endpoints the choice may rank over the directory; `_registry` is
  // the automatic choice's.
  std::vector<ServerEndpoint> _registryFor(ServerChoice choice) const;
  std::vector<ServerEndpoint> _registry() const { return _registryFor(ServerChoice::automatic); }
  // The ranked non-relay candidates of the choice on the port, the demoted
  // server's last.
  std::vector<Candidate> _rankDirect(ServerChoice choice, const std::string& networkId, int port,
                                     MillisTime now, const std::optional<std::string>& demote,
                                     const EndpointMemory& memory) const;
  std::vector<int> _portOrder(const AppSettings& settings, const NetworkFingerprint& fingerprint,
                              MillisTime now) const;
  // The head of this network's port order; 443 when no port is allowed.
  int _firstPort(const AppSettings& settings, const NetworkFingerprint& fingerprint, MillisTime now) const;
  // Connect times into the network's endpoint statistics; with `fails`,
  // route failures too (never those of name resolution or a proxy tunnel).
  void _learnRace(const std::string& networkId, const RaceResult& race, MillisTime at, bool fails = true);
  // Every automatic server, with its best connect time among the attempts.
  ServerLatencies _latenciesOf(const std::vector<RaceAttempt>& attempts) const;
  // A stopwatch started now.
  RaceClockFn _newClock() const;
  // "buc-1/directIp"
  static std::string _dialLabel(const Candidate& candidate);
  // The endpoint memory, or none in a set without one.
  EndpointMemory* _memoryOrNone() const;

  // ---- the launch (launch.cpp) ----------------------------------------------
  // True when the request reached the engine and its `connect` completed.
  boost::asio::awaitable<bool> _launch(LaunchInput in);
  // What the helper may carry the session over.
  TransportPlan _planFor(const AppSettings& settings, const CapabilitySet& caps) const;
  std::vector<std::string> _chosenTransports(const AppSettings& settings) const;
  // Kept once the engine gave a non-empty answer; an empty or failed answer
  // is asked again next time.
  boost::asio::awaitable<CapabilitySet> _capabilities();
  // The capabilities kept; none while the engine has not answered.
  const std::optional<CapabilitySet>& capabilities() const noexcept { return _caps; }
  // The capabilities taken as the engine's answer (a stand-in's, in tests
  // and benches).
  void keepCapabilities(CapabilitySet caps) { _caps = std::move(caps); }
  std::optional<std::vector<int>> _rudpPortsFor(const std::string& serverId, const TransportPlan& plan) const;
  LegacyHosts _hosts(const PortPick& pick, const CapabilitySet& caps) const;
  VpnServer _serverFor(const std::string& serverId) const;

 private:
  // The working values of one pick; none outlives it.
  struct PickRun;
  boost::asio::awaitable<void> _pickOtherPorts(PickRun& run);
  boost::asio::awaitable<void> _pickLane(PickRun& run);
  PortPick _pickOutcome(PickRun& run);
  ConnectRequest _request(const LaunchInput& in, const LegacyHosts& hosts, const TransportPlan& plan,
                          const std::optional<CdnLane>& lane, const PlannedLaunch& planned) const;
  void _scheduleMemorySave() const;

  const ControllerContext& _ctx;
  DirectoryKeeper& _directories;
  ErrorRetries& _retries;
  RouteChoice& _routes;
  NetworkFingerprints& _fingerprints;
  Hooks _hooks;
  std::optional<CapabilitySet> _caps;
};

}  // namespace qb::app
