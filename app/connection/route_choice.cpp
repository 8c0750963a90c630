/*
 * Holds the flags and counters from which a restricted walk tells which stage comes next, and
 * changes them in small steps without waiting or locking, so calls must not overlap. `enter`
 * resets the progress of a run, `begin` does so and then updates the view, and `end` goes back to
 * normal mode. `enter` leaves the TCP-off mark and the remembered route alone; `startConnect`
 * clears those, so it belongs before `begin` or `enter` in a new attempt.
 */
#include "app/connection/route_choice.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace qb::app {

namespace {

// What a remembered route may name; anything else came from an edited store.
constexpr std::array<std::string_view, 6> kKnownRouteTransports{"tcp",  "udp",   "dns",
                                                                "icmp", "cdnws", "relay"};

bool knownRouteTransport(const std::string& transport) {
  return std::find(kKnownRouteTransports.begin(), kKnownRouteTransports.end(), transport) !=
         kKnownRouteTransports.end();
}

std::string routeProxyText(const ProxyConfig& proxy) {
  return proxy.host() + ":" + std::to_string(proxy.port());
}

}  // namespace

// ---- the mode ---------------------------------------------------------------------

void RouteChoice::begin(ConnectMode mode, std::optional<ProxyConfig> proxy) {
  // The state changes before the view is published, so whoever reacts to the new view already
  // reads the new mode here.
  enter(mode, std::move(proxy));
  _ctx.publish({.error = kClear, .mode = mode, .offer = kClear, .progress = kClear});
}

// `proxy` is a copy, so a caller may pass `offerProxy()` although the offer and its proxy are
// reset below.
void RouteChoice::enter(ConnectMode mode, std::optional<ProxyConfig> proxy) {
  _mode = mode;
  _restrictedProxy = std::move(proxy);
  _restrictedFailures = 0;
  _restrictedTlsFailures = 0;
  _transportsTried = false;
  _transportsActive = false;
  _cdnTried = false;
  _cdnNext = false;
  _fullPassAllowed = false;
  _fullPassStarted = false;
  _fullPassDone = false;
  _offer.reset();
  _offerProxy.reset();
  // The walk's first pass takes the present network's id: one kept from an
  // earlier network would file this network's route under that one.
  _restrictedNetId.reset();
}

void RouteChoice::end(bool connected) {
  _mode = ConnectMode::normal;
  _tcpOffRoute = false;
  _restrictedProxy.reset();
  _rememberedRoute.reset();
  // The state above is reset even when nothing is mounted; just the view's update is left out.
  if (!_ctx.mounted()) return;
  const ConnectionViewState& view = _ctx.view();
  // Publishes only when something would change. With no progress shown, a connected end has
  // nothing to clear and a view already in normal mode is right as it is; a failed end with the
  // view still restricted goes on to reset the mode.
  if (!view.progress && (connected || view.mode == ConnectMode::normal)) return;
  // After a connect the view keeps its restricted mode while the session lasts.
  if (connected) {
    _ctx.publish({.progress = kClear});
  } else {
    _ctx.publish({.mode = ConnectMode::normal, .progress = kClear});
  }
}

// Failure counts, stage flags and the network id are left as they were; `enter` resets them if
// this attempt turns restricted.
void RouteChoice::startConnect() {
  _mode = ConnectMode::normal;
  _tcpOffRoute = false;
  _restrictedProxy.reset();
  _rememberedRoute.reset();
  _offer.reset();
  _offerProxy.reset();
  _rememberedTried = false;
}

void RouteChoice::beginTcpOff() {
  _tcpOffRoute = true;
  // Marked as tried without a try, so that a check of `rememberedTried` keeps this attempt from
  // loading a stored route.
  _rememberedTried = true;
  _rememberedRoute.reset();
}

// ---- the offer ----------------------------------------------------------------------

void RouteChoice::makeOffer(RestrictedOffer offer, std::optional<ProxyConfig> proxy) {
  _offerProxy = std::move(proxy);
  _offer = std::move(offer);
}

void RouteChoice::dropOffer() {
  _offer.reset();
  _offerProxy.reset();
}

void RouteChoice::acceptOffer() {
  _rememberedTried = true;
  _rememberedRoute.reset();
}

// ---- the remembered route -------------------------------------------------------------

std::optional<CdnRoute> RouteChoice::rememberedCdnRoute() const {
  // A CDN route without a host cannot be dialled and counts as none; the edge is handed on
  // unchecked.
  if (!_rememberedRoute || !_rememberedRoute->isCdn() || !_rememberedRoute->cdnHost) return std::nullopt;
  return CdnRoute{_rememberedRoute->serverId, *_rememberedRoute->cdnHost, _rememberedRoute->cdnEdge,
                  _rememberedRoute->port};
}

std::optional<std::string> RouteChoice::staleRoute(const RestrictedRoute& route) const {
  const MillisTime now = _ctx.now();
  // The first reason found is the one returned. A stamp equal to `now` is not in the future and
  // goes on to the age check.
  if (route.at > now) return "stamped in the future";
  if (!route.fresh(now)) return "older than 30 days";
  if (!knownRouteTransport(route.transport)) return "unknown transport";
  return std::nullopt;
}

// Matching is on the text "host:port": host `gw` and port 8080 match a stored `gw:8080`, and the
// connect's proxy is returned whole. Any other text is parsed, and one that is malformed gives
// none instead of throwing.
std::optional<ProxyConfig> RouteChoice::rememberedProxy(const RestrictedRoute& route,
                                                        const std::optional<ProxyConfig>& proxy) {
  if (!route.proxy) return std::nullopt;
  // The connect's own proxy keeps its credentials; a stored text has none.
  if (proxy && routeProxyText(*proxy) == *route.proxy) return proxy;
  try {
    return ProxyConfig::parse(*route.proxy);
  } catch (const ProxyConfigFormatException&) {
    return std::nullopt;
  }
}

// ---- the stages -------------------------------------------------------------------------

void RouteChoice::countFailure(bool tls) {
  // The total grows for TLS failures too, which `certificateOnly` relies on: 2 failures with 2 in
  // TLS make it true, 2 with 1 in TLS do not.
  ++_restrictedFailures;
  if (tls) ++_restrictedTlsFailures;
}

void RouteChoice::beginFullPass() {
  // Set at the start of the pass, so it cannot begin a second time even if it fails. `_cdnTried`
  // stays set: the pass reopens the transports, not the CDN lane.
  _fullPassDone = true;
  _transportsTried = false;
}

// The restricted proxy, the TCP-off mark and `_transportsActive` also survive this.
void RouteChoice::forget() {
  _rememberedRoute.reset();
  _restrictedNetId.reset();
  _rememberedTried = false;
  _restrictedFailures = 0;
  _restrictedTlsFailures = 0;
  _transportsTried = false;
  _cdnTried = false;
  _cdnNext = false;
  _fullPassAllowed = false;
  _fullPassStarted = false;
  _fullPassDone = false;
}

}  // namespace qb::app
