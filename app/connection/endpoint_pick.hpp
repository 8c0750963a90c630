#pragma once

// The direct pick of a normal connect: this network's port order, the
// ranking from the endpoint memory, the race, the other ports of the best
// endpoint and the proxy lane (endpoint_pick.cpp); beside it the reads the
// other route flows share (the endpoints a choice may rank, the ranked
// candidates, the port order, a race's connect times into the endpoint
// memory). It keeps nothing but one pick's working values, which none
// outlives; it reaches the rest through the controller's context, the
// directory, the retries and one hook.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/connection_view_state.hpp"
#include "app/connection/controller_context.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/directory_keeper.hpp"
#include "app/connection/error_retries.hpp"
#include "app/connection/road_records.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/reach/endpoint_race.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/stats/network_fingerprint.hpp"

namespace qb::app {

// What the pick asks of the flows beside it.
struct EndpointPickHooks {
  // A pick where nothing answered (the passive sweep hears of it).
  std::function<void()> pickFailed;
};

class EndpointPick {
 public:
  using Hooks = EndpointPickHooks;

  struct Parts {
    DirectoryKeeper& directories;
    ErrorRetries& retries;
  };
  // The directory it ranks over and the retries' cold pick and demoted
  // server, read through their own members.
  EndpointPick(const ControllerContext& ctx, Parts parts, Hooks hooks);
  EndpointPick(const EndpointPick&) = delete;
  EndpointPick& operator=(const EndpointPick&) = delete;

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
  ServerLatencies latenciesOf(const std::vector<RaceAttempt>& attempts) const;
  // A stopwatch started now.
  RaceClockFn newClock() const;
  // "buc-1/directIp"
  static std::string dialLabel(const Candidate& candidate);
  // The endpoint memory, or none in a set without one.
  EndpointMemory* memoryOrNone() const;

 private:
  // The working values of one pick; none outlives it.
  struct PickRun;
  boost::asio::awaitable<void> _pickOtherPorts(PickRun& run);
  boost::asio::awaitable<void> _pickLane(PickRun& run);
  PortPick _pickOutcome(PickRun& run);
  void _scheduleMemorySave() const;

  const ControllerContext& _ctx;
  DirectoryKeeper& _directories;
  ErrorRetries& _retries;
  Hooks _hooks;
};

}  // namespace qb::app
