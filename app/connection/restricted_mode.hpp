#pragma once

// Restricted mode (restricted_mode.cpp): the offer when the usual way finds
// no server, its accept and decline, and the stage machine that walks every
// allowed TCP port, then the engine's own transports, the WSS CDN lane and a
// last full pass, before it gives up; the start of restricted mode when the
// user turned TCP off; the account checked again through the tunnel once a
// restricted session is up. Each pass is one run of the connect road; an
// engine failure moves the walk on through the pending port retry.
//
// The mode, the offer and the stages' progress are the route choice's
// (RouteChoice), which alone writes them; this class moves them on only
// through its members and keeps no state of its own. It reaches the rest
// through the controller's context, the components it is given, and named
// hooks for the remembered route, the new attempt of an accepted offer, the
// port retry and the account check.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/connection/account_checks.hpp"
#include "app/connection/connect_road.hpp"
#include "app/connection/controller_context.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/directory_keeper.hpp"
#include "app/connection/endpoint_pick.hpp"
#include "app/connection/error_retries.hpp"
#include "app/connection/network_fingerprints.hpp"
#include "app/connection/road_records.hpp"
#include "app/connection/route_choice.hpp"
#include "app/connection/session_launch.hpp"
#include "app/connection/sign_in.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/ranking/candidate.hpp"
#include "qb_core/ranking/error_class.hpp"
#include "qb_core/reach/endpoint_race.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/stats/network_fingerprint.hpp"

namespace qb::app {

// What restricted mode asks of the flows beside it.
struct RestrictedModeHooks {
  // A new manual attempt, the current one from now on (an accepted offer's).
  std::function<AttemptRef()> newAttempt;
  // The remembered route's pick (none: it found nothing), and the route
  // forgotten (RememberedRoutes).
  std::function<boost::asio::awaitable<std::optional<PortPick>>(AppSettings, std::optional<ProxyConfig>,
                                                                NetworkFingerprint)>
      rememberedPick;
  std::function<void()> forgetRemembered;
  // The pending port retry (ErrorRetries::runPortRetry).
  std::function<boost::asio::awaitable<void>()> runPortRetry;
  // The stored account checked through the proxy; false only when refused.
  std::function<boost::asio::awaitable<bool>(std::optional<ProxyConfig>)> refreshAccount;
};

class RestrictedMode {
 public:
  using Hooks = RestrictedModeHooks;
  struct Parts {
    RouteChoice& routes;
    ConnectRoad& road;
    EndpointPick& pick;
    SessionLaunch& launch;
    ErrorRetries& retries;
    const AccountChecks& accounts;
    SignIn& signIn;
    NetworkFingerprints& fingerprints;
    DirectoryKeeper& directories;
  };
  RestrictedMode(const ControllerContext& ctx, Parts parts, Hooks hooks);
  RestrictedMode(const RestrictedMode&) = delete;
  RestrictedMode& operator=(const RestrictedMode&) = delete;

  // ---- offer, accept, decline ---------------------------------------------------
  // False: no offer was made and the caller shows its own error. True: an
  // offer (or the captive portal's) was made, or the attempt went stale.
  // `source` ("manual", "detected") only names the proxy in the log.
  boost::asio::awaitable<bool> offerRestricted(std::int64_t generation, std::optional<ProxyConfig> proxy,
                                               std::string source, bool accountUnverified);
  // Accepts the waiting offer: a new manual attempt walks the restricted
  // routes. Completes when that road ends; nothing without an offer.
  boost::asio::awaitable<void> connectRestricted();
  // Drops the waiting offer and its error (a captive portal's stays).
  void declineRestricted();

  // ---- begin and end ---------------------------------------------------------------
  void beginRestricted(ConnectMode mode, std::optional<ProxyConfig> proxy);
  // After a restricted connect the view keeps its restricted mode.
  void endRestricted(bool connected = false);

  // ---- the stage machine -------------------------------------------------------------
  // One pass while restricted mode runs: the credentials, the network, the
  // stage of this pass, the next stages in order when nothing answered, then
  // the launch.
  boost::asio::awaitable<Restricted> connectRestricted(const AppSettings& settings, AttemptRef attempt,
                                                       RouteSet skip);
  // The TCP walk: always a pick, without a winner when nothing answered.
  boost::asio::awaitable<PortPick> restrictedPick(AppSettings settings, std::optional<ProxyConfig> proxy,
                                                  NetworkFingerprint fingerprint, RouteSet skip);
  // The engine's own transports; none with a proxy, once tried or with no
  // lane to try. `serverId`'s candidates first.
  boost::asio::awaitable<std::optional<PortPick>> transportPick(
      AppSettings settings, std::optional<ProxyConfig> proxy, NetworkFingerprint fingerprint,
      std::optional<std::string> serverId = std::nullopt);
  // A port's ranked candidates without relays.
  using PortRank = std::function<std::vector<Candidate>(int port)>;
  // The pick of a walk's winner: its port first, its candidates first.
  PortPick walkPick(const Candidate& winner, std::optional<RaceDuration> tcpTime, std::string lane,
                    Stopwatch clock, const std::vector<int>& ports, const PortRank& rank,
                    ServerLatencies latencies);

  // ---- TCP off and the WSS CDN lane ------------------------------------------------------
  // True: go on with the connect (restricted mode may have begun); false:
  // stop it.
  boost::asio::awaitable<bool> startTcpOff(const AppSettings& settings);
  // The lane chosen by manual settings with the account's feature; usable
  // with the engine's capability and a directory that has CDN endpoints.
  bool cdnChosen(const AppSettings& settings) const;
  bool cdnUsable(const AppSettings& settings, const CapabilitySet& caps) const;
  // Once per restricted run; none through a proxy or where it is not usable.
  boost::asio::awaitable<std::optional<PortPick>> cdnPick(AppSettings settings,
                                                          std::optional<ProxyConfig> proxy,
                                                          NetworkFingerprint fingerprint,
                                                          std::optional<std::string> serverId = std::nullopt);
  // The engine's transports failed: the CDN lane on the next pass. True
  // when that pass was scheduled.
  bool startCdnNext(const AttemptRef& attempt);

  // ---- failures ------------------------------------------------------------------------------
  // A restricted session that failed before it connected moves the walk on.
  void onRestrictedEngineFailure(const std::shared_ptr<Session>& session, const VpnStatus& status,
                                 const std::string& code, ErrorClass cls);
  // The pending port retry of the attempt; run now unless a road is busy.
  void scheduleRestrictedRetry(const AttemptRef& attempt, RouteSet skip);
  // The account checked again through the tunnel, in the background.
  void verifyAfterRestricted(Session& session, const std::optional<ProxyConfig>& proxy);

 private:
  // A captive portal's first pass tries the DNS or ICMP transports first.
  boost::asio::awaitable<std::optional<PortPick>> _captiveTransports(AppSettings settings,
                                                                     std::optional<ProxyConfig> proxy,
                                                                     NetworkFingerprint fingerprint);
  // Nothing left to try: `restrictedFailed` or `restrictedCertificate`.
  void _failRestricted();
  // A failed CDN session starts the last full pass; true when scheduled.
  bool _startFullPass(const AttemptRef& attempt);
  void _beginFullPass();
  Stopwatch _stopwatch() const;
  void _log(std::string_view line) const { _ctx.log(line); }

  const ControllerContext& _ctx;
  RouteChoice& _routes;
  ConnectRoad& _road;
  EndpointPick& _pick;
  SessionLaunch& _launch;
  ErrorRetries& _retries;
  const AccountChecks& _accounts;
  SignIn& _signIn;
  NetworkFingerprints& _fingerprints;
  DirectoryKeeper& _directories;
  Hooks _hooks;
};

}  // namespace qb::app
