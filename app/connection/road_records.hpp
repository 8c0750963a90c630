#pragma once

// The records that travel along the connect road: the route a pick chose,
// the transport plan a launch follows, and what the session-tuning half
// hands back for a launch. Plain values; the connect road and the controller
// make and read them.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/connection_view_state.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/session.hpp"
#include "qb_core/engine/tuning_profile.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/ranking/candidate.hpp"
#include "qb_core/reach/endpoint_race.hpp"

namespace qb::app {

// The failed routes (TCP ports) a port retry skips.
using RouteSet = std::vector<FailedRoute>;

// The routes' ports in their order between braces: "{443, 992}".
inline std::string routesText(const RouteSet& routes) {
  std::string text = "{";
  for (std::size_t i = 0; i < routes.size(); ++i) text += (i ? ", " : "") + routes[i].toString();
  return text + "}";
}

// The result of one route pick.
struct PortPick {
  std::optional<Candidate> winner;
  // The winner's TCP connect time in the race it won.
  std::optional<RaceDuration> tcpTime;
  // The port the winner answered on; the first of the order without one.
  int port = 443;
  // The ports the other-ports race tried on the top endpoint, with their
  // times (none: no answer); the first port entered with none when it ran.
  std::map<int, std::optional<RaceDuration>> portProbes;
  // The request's TCP ports, the winner's first; may be empty.
  std::vector<int> ports;
  // The ranked candidates on `port`, the winner first.
  std::vector<Candidate> candidates;
  ServerLatencies latencies;
  // How the winner was reached: "direct", "proxy", "relay" or "cdn".
  std::string lane = "direct";
  // Started when the pick began.
  Stopwatch clock;
  // A proxy the proxy lane found and used, and where it came from.
  std::optional<ProxyConfig> proxy;
  std::optional<std::string> proxySource;
  bool captivePortal = false;
  // A proxy seen on this network but not used.
  std::optional<ProxyConfig> detectedProxy;
  bool viaTransports = false;
  bool viaCdn = false;

  bool ok() const noexcept { return winner.has_value(); }
  // The request's `tcpPorts`: none for an empty list.
  std::optional<std::vector<int>> tcp() const {
    if (ports.empty()) return std::nullopt;
    return ports;
  }
};

// What the helper may carry the session over; made only by
// `SessionLaunch::planFor`.
struct TransportPlan {
  bool tcp = true;
  // A subset of "udp", "dns", "icmp", in that order.
  std::vector<std::string> lanes;
  // The user's choice narrows what the helper may use.
  bool narrowed = false;
  bool cdnUsable = false;

  // The request name of the one lane of a narrowed plan without TCP.
  std::optional<std::string> transport() const;
  // "tcp" (when in the plan) and the lanes' request names, for a narrowed
  // plan that has lanes and no single `transport`.
  std::optional<std::vector<std::string>> transports() const;
  bool holds(std::string_view lane) const;
};

// What the session-tuning half decided for one launch: the new session and
// the tuning profile of its request (none: the engine's own).
struct PlannedLaunch {
  std::shared_ptr<Session> session;
  std::optional<TuningProfile> tuning;
};

}  // namespace qb::app
