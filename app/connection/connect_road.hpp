#pragma once

// The connect road of a click on Connect: from an accepted connect to one
// request handed to the engine, or to an error or an offer in the view
// state. Its steps (connect_road.cpp): the settings, the Automatic gate, TCP
// off, the remembered route, restricted mode, the manual proxy, the account,
// the pick (EndpointPick, reached through the `pick` hook) and the launch
// (SessionLaunch, which it is handed). It owns the road in flight and the
// settings it took; only this class writes them. It reaches the rest
// through the controller's context, the components it is given, and named
// hooks for the flows that live beside it (the plan path, restricted mode and
// the remembered route, the account, the proxy and the fingerprints).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/connection/account_checks.hpp"
#include "app/connection/connection_view_state.hpp"
#include "app/connection/controller_context.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/error_retries.hpp"
#include "app/connection/road_records.hpp"
#include "app/connection/route_choice.hpp"
#include "app/connection/session_launch.hpp"
#include "app/connection/status_display.hpp"
#include "qb_core/auto/auto_capabilities.hpp"
#include "qb_core/net/proxy_check.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/stats/network_fingerprint.hpp"

namespace qb::app {

// What the road asks of the flows beside it.
struct ConnectRoadHooks {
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
  // proxy, and the pick the steps take (EndpointPick's `pick` behind the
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
    SessionLaunch& launch;
    ErrorRetries& retries;
    RouteChoice& routes;
    StatusDisplay& display;
    const AccountChecks& accounts;
  };
  // The components the road reads and moves on through their own members.
  ConnectRoad(const ControllerContext& ctx, Parts parts, Hooks hooks);
  ConnectRoad(const ConnectRoad&) = delete;
  ConnectRoad& operator=(const ConnectRoad&) = delete;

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
  bool fastGate(bool viaProxy) const;
  // The proxy check's failure, or the captive portal's offer, in the view.
  const ConnectionViewState& proxyFailed(ProxyCheck check);
  void offerCaptive();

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

  const ControllerContext& _ctx;
  SessionLaunch& _launch;
  ErrorRetries& _retries;
  RouteChoice& _routes;
  StatusDisplay& _display;
  const AccountChecks& _accounts;
  Hooks _hooks;
  // The road in flight; reset when it ends or is abandoned.
  std::shared_ptr<const char> _connectOperation;
  std::optional<AppSettings> _connectSettings;
};

}  // namespace qb::app
