#pragma once

// The route of one attempt of `quillbarrow connect`: the account check, the
// server directory, the endpoint race over the TCP ports (or the wide walk
// of restricted mode), and the one connect request built from the winner,
// with what the report and the retries need beside it. Every planning starts
// from an empty endpoint memory: the client keeps no per-network history.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/deps.hpp"
#include "qb_core/account/account_result.hpp"
#include "qb_core/engine/connect_request.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/reach/endpoint_race.hpp"
#include "qb_core/servers/server_directory.hpp"
#include "qb_core/stats/network_fingerprint.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::cli {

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
TuningProfile cliReferenceTuning();
TuningProfile cliRestrictedTuning();

// A transport list the user wrote that names nothing or something unknown.
class TransportListError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Comma-separated names, trimmed, any case, duplicates once: the names in
// canonical order ("tcp", "udp", "dns", "icmp").
std::vector<std::string> parseTransportNames(std::string_view text);

struct SelectionKeys {
  std::optional<std::string> transport;
  std::optional<std::vector<std::string>> transports;
};
// One carrier alone without tcp is a single transport; anything else a list
// of request names.
SelectionKeys selectionKeys(const std::optional<std::vector<std::string>>& names);

// Empty seeds when the helper negotiates sizes; none otherwise.
std::optional<SizeSeeds> cliSizeSeeds(const CapabilitySet& caps);
NetworkFingerprint cliFingerprint(const std::optional<ProxyConfig>& proxy);

struct AccountCheck {
  std::optional<AccountInfo> account;
  std::optional<MillisTime> apiOkAt;
  bool dropped = false;  // the plan must go without the configured proxy
  AccountLogin login;
};

boost::asio::awaitable<AccountCheck> checkAccount(CliDeps& deps, const ConnectOptions& options,
                                                  std::string password, std::string user,
                                                  bool forceDirect = false);
// Only for an account that names a server-list revision; none on any failure.
boost::asio::awaitable<std::optional<ServerDirectory>> fetchDirectory(CliDeps& deps,
                                                                      std::optional<AccountInfo> account,
                                                                      std::string password,
                                                                      std::optional<ProxyConfig> proxy,
                                                                      std::string user);

using NoteFn = std::function<void(const std::string&)>;

boost::asio::awaitable<ConnectPlan> planConnect(CliDeps& deps, const ConnectOptions& options,
                                                std::optional<std::string> demote, const CapabilitySet& caps,
                                                std::string password, std::string user,
                                                std::set<int> skipPorts = {});
boost::asio::awaitable<ConnectPlan> planRestricted(CliDeps& deps, const ConnectOptions& options,
                                                   std::optional<std::string> demote,
                                                   const CapabilitySet& caps, NoteFn note,
                                                   std::string password, std::string user,
                                                   std::set<int> skipPorts = {});

// The items with SEP between them, for the summary and report lines.
std::string joined(const std::vector<std::string>& items, std::string_view sep);

}  // namespace qb::cli
