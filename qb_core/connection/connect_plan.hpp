#pragma once

// The road of one connect attempt of a client: the account check, the
// server directory, the endpoint race over the TCP ports (or the wide walk
// of restricted mode), and the one connect request built from the winner,
// with what the report and the retries need beside it. Every planning starts
// from an empty endpoint memory: a client keeps no per-network history. A
// step that cannot go on throws ConnectRefusal.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qb_core/account/account_api.hpp"
#include "qb_core/account/account_result.hpp"
#include "qb_core/connection/connect_refusal.hpp"
#include "qb_core/connection/transport_names.hpp"
#include "qb_core/engine/connect_request.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/net/proxy_check.hpp"
#include "qb_core/reach/endpoint_race.hpp"
#include "qb_core/servers/server_directory.hpp"
#include "qb_core/stats/network_fingerprint.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb {

// What the road reaches the world through: the account service (its login
// and server list), the proxy check, the races' dial and the wall clock.
struct ConnectRoadDeps {
  std::shared_ptr<AccountApi> accountApi;
  ProxyChecker checkProxy;
  ConnectFn connectTcp;
  std::function<std::chrono::system_clock::time_point()> now;
};

// What the command line asked of one connect run.
struct ConnectOptions {
  ServerChoice server = ServerChoice::automatic;
  bool publicDns = false;
  bool killSwitch = false;
  std::optional<ProxyConfig> proxy;
  bool proxyFallback = true;
  bool tcpOnly = false;
  bool restricted = false;
  // The chosen transports in canonical order; none for no choice or tcp alone.
  std::optional<std::vector<std::string>> transports;
};

// "buc-1" / "buc-2" for a forced server; none for automatic.
std::optional<std::string> forcedServerId(ServerChoice choice);

// The best race time per server id, in registry order.
using LatencyMap = std::vector<std::pair<std::string, std::optional<RaceDuration>>>;
// Every server of the automatic registry, each with the best time of its
// attempts; none for a server that never answered.
LatencyMap latenciesOf(const std::optional<ServerDirectory>& directory,
                       const std::vector<RaceAttempt>& attempts);
// The winner first, then every other ranked candidate but the winner's
// endpoint.
std::vector<Candidate> winnerFirst(const Candidate& winner, std::vector<Candidate> ranked);
// The port first, then the other ports in their order.
std::vector<int> portFirst(int port, const std::vector<int>& ports);

struct ConnectPlan {
  ConnectRequest request;
  LatencyMap latencies;
  bool proxyBypassed = false;
  std::optional<ProxyCheck> proxyCheck;
  std::optional<AccountInfo> account;
  std::optional<MillisTime> apiOkAt;
  std::vector<int> ports;
  bool noPortSkip = false;
  std::string profileNote;

  // "Plan: buc-1 host port 443, 8×, half, UDP, 1 s, MTU 1400 (Automatic
  // reference profile)", with ", restricted" or the transports after the
  // port and ", via proxy" at the end.
  std::string summaryLine() const;
};

// The profile every plain plan sends; the restricted and proxy one is the
// same without UDP acceleration.
TuningProfile referenceTuning();
TuningProfile restrictedTuning();

// Empty seeds when the helper negotiates sizes; none otherwise.
std::optional<SizeSeeds> sizeSeedsFor(const CapabilitySet& caps);
// The network as a client sees it: only whether a proxy is in the way.
NetworkFingerprint clientFingerprint(const std::optional<ProxyConfig>& proxy);

struct AccountCheck {
  std::optional<AccountInfo> account;
  std::optional<MillisTime> apiOkAt;
  bool dropped = false;  // the plan must go without the configured proxy
  AccountLogin login;
};

boost::asio::awaitable<AccountCheck> checkAccount(const ConnectRoadDeps& deps, const ConnectOptions& options,
                                                  std::string password, std::string user,
                                                  bool forceDirect = false);
// Only for an account that names a server-list revision; none on any failure.
boost::asio::awaitable<std::optional<ServerDirectory>> fetchDirectory(const ConnectRoadDeps& deps,
                                                                      std::optional<AccountInfo> account,
                                                                      std::string password,
                                                                      std::optional<ProxyConfig> proxy,
                                                                      std::string user);

using NoteFn = std::function<void(const std::string&)>;

boost::asio::awaitable<ConnectPlan> planConnect(const ConnectRoadDeps& deps, const ConnectOptions& options,
                                                std::optional<std::string> demote, const CapabilitySet& caps,
                                                std::string password, std::string user,
                                                std::set<int> skipPorts = {});
boost::asio::awaitable<ConnectPlan> planRestricted(const ConnectRoadDeps& deps, const ConnectOptions& options,
                                                   std::optional<std::string> demote,
                                                   const CapabilitySet& caps, NoteFn note,
                                                   std::string password, std::string user,
                                                   std::set<int> skipPorts = {});

}  // namespace qb
