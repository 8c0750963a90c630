#pragma once

// The route choice of the connect road: restricted mode (its mode and proxy,
// the waiting offer, the stage machine's progress through the TCP walk, the
// engine's own transports, the WSS CDN lane and the last full pass, the
// failures counted), the remembered route of the present network, and the
// start of restricted mode when TCP is off. The steps that pick and launch
// (restricted_mode.cpp, remembered_routes.cpp) read it and move it on only
// through these members; only this class writes its state.

#include <optional>
#include <string>

#include "app/connection/controller_context.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/view_records.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/ranking/restricted_route.hpp"
#include "qb_core/servers/cdn_endpoint.hpp"

namespace qb::app {

class RouteChoice {
 public:
  explicit RouteChoice(const ControllerContext& ctx) : _ctx(ctx) {}
  RouteChoice(const RouteChoice&) = delete;
  RouteChoice& operator=(const RouteChoice&) = delete;

  // ---- the mode ---------------------------------------------------------------
  ConnectMode mode() const noexcept { return _mode; }
  bool restricted() const noexcept { return isRestricted(_mode); }
  // The proxy of a restricted walk through one.
  const std::optional<ProxyConfig>& restrictedProxy() const noexcept { return _restrictedProxy; }
  // Restricted mode begins afresh: every stage untried, no offer, the
  // network's id taken again on the first pass; the view shows the mode.
  void begin(ConnectMode mode, std::optional<ProxyConfig> proxy);
  // The state of `begin` without the view's change.
  void enter(ConnectMode mode, std::optional<ProxyConfig> proxy);
  // Back to the usual way; after a restricted connect the view keeps its
  // restricted mode.
  void end(bool connected = false);
  // A new connect: the usual way, no offer, the remembered route not yet
  // tried (the view is the caller's).
  void startConnect();
  // TCP turned off: restricted mode straight to the transports, and no
  // remembered route for this attempt. After `begin`.
  void beginTcpOff();
  bool tcpOffRoute() const noexcept { return _tcpOffRoute; }

  // ---- the offer ----------------------------------------------------------------
  const std::optional<RestrictedOffer>& offer() const noexcept { return _offer; }
  const std::optional<ProxyConfig>& offerProxy() const noexcept { return _offerProxy; }
  void makeOffer(RestrictedOffer offer, std::optional<ProxyConfig> proxy);
  void dropOffer();
  // An accepted offer walks afresh, never from a remembered route.
  void acceptOffer();

  // ---- the remembered route -------------------------------------------------------
  const std::optional<RestrictedRoute>& rememberedRoute() const noexcept { return _rememberedRoute; }
  // Restricted mode runs from `route`.
  void useRemembered(RestrictedRoute route) { _rememberedRoute = std::move(route); }
  void dropRemembered() { _rememberedRoute.reset(); }
  // Once per attempt.
  bool rememberedTried() const noexcept { return _rememberedTried; }
  void markRememberedTried() { _rememberedTried = true; }
  // The CDN route a remembered CDN route names; none for any other.
  std::optional<CdnRoute> rememberedCdnRoute() const;
  // Why a stored route cannot be used at all (too old, from the future, a
  // transport nothing here knows); none when it may be.
  std::optional<std::string> staleRoute(const RestrictedRoute& route) const;
  // The proxy of a via-proxy route; none when it lacks or garbles one.
  static std::optional<ProxyConfig> rememberedProxy(const RestrictedRoute& route,
                                                    const std::optional<ProxyConfig>& proxy);

  // The network the walk's route is remembered under.
  const std::optional<std::string>& networkId() const noexcept { return _restrictedNetId; }
  void setNetwork(std::string id) { _restrictedNetId = std::move(id); }

  // ---- the stages -------------------------------------------------------------------
  // Failed restricted sessions, and those of them that failed in TLS.
  int failures() const noexcept { return _restrictedFailures; }
  void countFailure(bool tls);
  // Nothing but TLS certificate failures.
  bool certificateOnly() const noexcept {
    return _restrictedTlsFailures >= 1 && _restrictedTlsFailures >= _restrictedFailures;
  }
  // The engine's own transports: tried once (again in the full pass); the
  // captive portal's first pass runs them before any TCP port.
  bool transportsTried() const noexcept { return _transportsTried; }
  void markTransportsTried() { _transportsTried = true; }
  bool transportsActive() const noexcept { return _transportsActive; }
  void setTransportsActive(bool active) { _transportsActive = active; }
  // The WSS CDN lane: tried once; `cdnNext` runs it on the next pass.
  bool cdnTried() const noexcept { return _cdnTried; }
  void markCdnTried() { _cdnTried = true; }
  bool cdnNext() const noexcept { return _cdnNext; }
  void setCdnNext() { _cdnNext = true; }
  // The last full pass over the transports: allowed by a launch with a
  // pass budget, started by a failed CDN session, done once.
  bool fullPassAllowed() const noexcept { return _fullPassAllowed; }
  void allowFullPass() { _fullPassAllowed = true; }
  bool fullPassStarted() const noexcept { return _fullPassStarted; }
  void startFullPass() { _fullPassStarted = true; }
  bool fullPassDone() const noexcept { return _fullPassDone; }
  // The full pass begun: the engine-transport pick may run once more.
  void beginFullPass();
  // A pass took its stage: the next pass's stage is chosen anew.
  void passTaken() {
    _cdnNext = false;
    _fullPassStarted = false;
  }

  // Everything this run learned of routes (the mode and the offer stay).
  void forget();

 private:
  const ControllerContext& _ctx;
  ConnectMode _mode = ConnectMode::normal;
  std::optional<ProxyConfig> _restrictedProxy;
  std::optional<RestrictedOffer> _offer;
  std::optional<ProxyConfig> _offerProxy;
  std::optional<RestrictedRoute> _rememberedRoute;
  bool _rememberedTried = false;
  std::optional<std::string> _restrictedNetId;
  int _restrictedFailures = 0;
  int _restrictedTlsFailures = 0;
  bool _transportsTried = false;
  bool _tcpOffRoute = false;
  bool _transportsActive = false;
  bool _cdnTried = false;
  bool _cdnNext = false;
  bool _fullPassAllowed = false;
  bool _fullPassStarted = false;
  bool _fullPassDone = false;
};

}  // namespace qb::app
