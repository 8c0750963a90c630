#pragma once

// The connect road of a click on Connect: from an accepted connect to one
// request handed to the engine, or to an error or an offer in the view
// state. Its steps (connect_road.cpp): the settings, the Automatic gate, TCP
// off, the remembered route, restricted mode, the manual proxy, the account;
// the direct pick (this network's port order, the ranking from the endpoint
// memory, the race, the other ports and the proxy lane; endpoint_pick.cpp);
// the launch that turns a pick into exactly one connect request and one call
// of the engine's `connect` (launch.cpp). It owns the road in flight, the
// settings it took, the pick's working values and the engine's capabilities
// once they answered; only this class writes them. It reaches the rest
// through the controller's context, the components it is given, and named
// hooks for the flows that live beside it (the plan path, restricted mode and
// the remembered route, the account, the tuning decision and the MTU seed,
// the hand-over of the new session).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/account_checks.hpp"
#include "app/connection/connection_view_state.hpp"
#include "app/connection/controller_context.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/directory_keeper.hpp"
#include "app/connection/error_retries.hpp"
#include "app/connection/launch_records.hpp"
#include "app/connection/network_fingerprints.hpp"
#include "app/connection/road_records.hpp"
#include "app/connection/route_choice.hpp"
#include "app/connection/status_display.hpp"
#include "app/connection/tuning_records.hpp"
#include "qb_core/auto/auto_capabilities.hpp"
#include "qb_core/connection/legacy_connect.hpp"
#include "qb_core/engine/connect_request.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/engine/session_sizes.hpp"
#include "qb_core/net/proxy_check.hpp"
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

// What the road asks of the flows beside it.
struct ConnectRoadHooks {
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
  // A pick where nothing answered (the passive sweep hears of it).
  std::function<void()> pickFailed;

  // ---- the road's steps that other flows take ----------------------------
  // A remote disconnect blocks new roads until an explicit connect.
  std::function<bool()> remoteDisconnected;
  // The road took the settings of its connect: the session's go.
  std::function<void()> settingsTaken;
  // The Automatic gate and the plan path that takes the connect over.
  std::function<std::optional<rt::SharedTask<std::optional<AutoCapsV1>>>(const AppSettings&)> planGate;
  std::function<boost::asio::awaitable<bool>(const AppSettings&, const AutoCapsV1&, AttemptRef,
                                             std::int64_t generation)>
      connectPlan;
  // TCP turned off, the remembered route, restricted mode's pass.
  std::function<boost::asio::awaitable<bool>(const AppSettings&)> startTcpOff;
  std::function<boost::asio::awaitable<void>(const AppSettings&)> loadRemembered;
  std::function<boost::asio::awaitable<Restricted>(const AppSettings&, AttemptRef, RouteSet)>
      connectRestricted;
  // A restricted offer; false when none was made.
  std::function<boost::asio::awaitable<bool>(std::int64_t generation, std::optional<ProxyConfig>,
                                             std::string source, bool accountUnverified)>
      offerRestricted;
  // The manual proxy with its password, this network's fingerprint for a
  // proxy, and the pick the steps take (the road's own `pick` behind the
  // controller's hand-over).
  std::function<boost::asio::awaitable<std::optional<ProxyConfig>>()> proxy;
  std::function<rt::SharedTask<NetworkFingerprint>(const std::optional<ProxyConfig>&)> fingerprint;
  std::function<boost::asio::awaitable<PortPick>(const AppSettings&, std::optional<ProxyConfig>,
                                                 rt::SharedTask<NetworkFingerprint>, RouteSet)>
      pick;
  // The account: checked through a proxy, checked beside a fast connect,
  // unverified for an offer; the directory fetch a stale one waits for.
  std::function<boost::asio::awaitable<bool>(std::optional<ProxyConfig>)> refreshAccount;
  std::function<void(std::int64_t generation)> checkAccountBeside;
  std::function<boost::asio::awaitable<bool>()> apiUnverified;
  std::function<boost::asio::awaitable<void>()> awaitStaleDirectory;
  // The pending retry on another port, once the road ended.
  std::function<boost::asio::awaitable<void>()> runPortRetry;
};

class ConnectRoad {
 public:
  using Hooks = ConnectRoadHooks;

  struct Parts {
    DirectoryKeeper& directories;
    ErrorRetries& retries;
    RouteChoice& routes;
    NetworkFingerprints& fingerprints;
    StatusDisplay& display;
    const AccountChecks& accounts;
  };
  // The components the road reads and moves on through their own members.
  ConnectRoad(const ControllerContext& ctx, Parts parts, Hooks hooks);
  ConnectRoad(const ConnectRoad&) = delete;
  ConnectRoad& operator=(const ConnectRoad&) = delete;

  // ---- the road (connect_road.cpp) ------------------------------------------------
  // One run of the road for `attempt`, skipping the failed routes: the
  // settings, the Automatic gate, TCP off, the remembered route, restricted
  // mode, the manual proxy, the account, the pick and the launch. `busy`
  // while it runs; every way out ends not busy.
  boost::asio::awaitable<void> connect(AttemptRef attempt, RouteSet skip = {});
  // A road runs.
  bool running() const noexcept { return _connectOperation != nullptr; }
  // A remote disconnect abandons the road in flight: its end leaves the
  // newer state alone.
  void abandon();
  // The settings the last road took, until its session ends.
  const std::optional<AppSettings>& connectSettings() const noexcept { return _connectSettings; }
  void forgetConnectSettings() { _connectSettings.reset(); }
  // Connect now and check the account beside it: a fresh cached account.
  bool _fastGate(bool viaProxy) const;
  // The proxy check's failure, or the captive portal's offer, in the view.
  const ConnectionViewState& proxyFailed(ProxyCheck check);
  void offerCaptive();

  // ---- the pick (endpoint_pick.cpp) -------------------------------------------
  // The direct route of a normal connect: the ranking on this network's
  // first port raced, then the other ports of the best endpoint and the
  // proxy lane; the ports of `skip` are left out. Without a winner when
  // nothing answered (a captive portal's pick says so).
  boost::asio::awaitable<PortPick> pick(const AppSettings& settings, std::optional<ProxyConfig> proxy,
                                        rt::SharedTask<NetworkFingerprint> fingerprint, RouteSet skip);
  // The endpoints the choice may rank over the directory; `registry` is
  // the automatic choice's.
  std::vector<ServerEndpoint> registryFor(ServerChoice choice) const;
  std::vector<ServerEndpoint> registry() const { return registryFor(ServerChoice::automatic); }
  // The ranked non-relay candidates of the choice on the port, the demoted
  // server's last.
  std::vector<Candidate> rankedDirect(ServerChoice choice, const std::string& networkId, int port,
                                      MillisTime now, const std::optional<std::string>& demote,
                                      const EndpointMemory& memory) const;
  std::vector<int> portOrder(const AppSettings& settings, const NetworkFingerprint& fingerprint,
                             MillisTime now) const;
  // The head of this network's port order; 443 when no port is allowed.
  int firstPort(const AppSettings& settings, const NetworkFingerprint& fingerprint, MillisTime now) const;
  // Connect times into the network's endpoint statistics; with `fails`,
  // route failures too (never those of name resolution or a proxy tunnel).
  void learnRace(const std::string& networkId, const RaceResult& race, MillisTime at, bool fails = true);
  // Every automatic server, with its best connect time among the attempts.
  ServerLatencies _latenciesOf(const std::vector<RaceAttempt>& attempts) const;
  // A stopwatch started now.
  RaceClockFn _newClock() const;
  // "buc-1/directIp"
  static std::string dialLabel(const Candidate& candidate);
  // The endpoint memory, or none in a set without one.
  EndpointMemory* memoryOrNone() const;

  // ---- the launch (launch.cpp) ----------------------------------------------
  // True when the request reached the engine and its `connect` completed.
  boost::asio::awaitable<bool> launch(LaunchInput in);
  // What the helper may carry the session over.
  TransportPlan planFor(const AppSettings& settings, const CapabilitySet& caps) const;
  std::vector<std::string> _chosenTransports(const AppSettings& settings) const;
  // Kept once the engine gave a non-empty answer; an empty or failed answer
  // is asked again next time.
  boost::asio::awaitable<CapabilitySet> capabilitySet();
  // The capabilities kept; none while the engine has not answered.
  const std::optional<CapabilitySet>& capabilities() const noexcept { return _caps; }
  // The capabilities taken as the engine's answer (a stand-in's, in tests
  // and benches).
  void keepCapabilities(CapabilitySet caps) { _caps = std::move(caps); }
  std::optional<std::vector<int>> _rudpPortsFor(const std::string& serverId, const TransportPlan& plan) const;
  LegacyHosts _hosts(const PortPick& pick, const CapabilitySet& caps) const;
  VpnServer serverFor(const std::string& serverId) const;

 private:
  struct RoadRun;
  boost::asio::awaitable<bool> _roadSteps(RoadRun& run);
  boost::asio::awaitable<bool> _manualProxyStep(RoadRun& run);
  boost::asio::awaitable<bool> _accountStep(RoadRun& run);
  boost::asio::awaitable<bool> _pickStep(RoadRun& run);
  boost::asio::awaitable<bool> _launchStep(RoadRun& run);
  void _endRoad(const std::shared_ptr<const char>& token, const AttemptRef& attempt, bool handedOver);
  bool _cancelled(const RoadRun& run) const;
  static bool _active(VpnState state) noexcept;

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
  StatusDisplay& _display;
  const AccountChecks& _accounts;
  Hooks _hooks;
  std::optional<CapabilitySet> _caps;
  // The road in flight; reset when it ends or is abandoned.
  std::shared_ptr<const char> _connectOperation;
  std::optional<AppSettings> _connectSettings;
};

}  // namespace qb::app
