#include "qb_core/connection/connect_plan.hpp"

#include <algorithm>

#include "qb_core/account/account_api.hpp"
#include "qb_core/connection/direct_pick.hpp"
#include "qb_core/connection/legacy_connect.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/ranking/endpoint_ranker.hpp"
#include "qb_core/reach/restricted_walk.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/tuning/auto_tuner.hpp"

namespace qb {

namespace {

constexpr auto kPlainRaceBudget = std::chrono::seconds(6);
constexpr const char* kReferenceNote = "Automatic reference profile";

MillisTime planNow(const ConnectRoadDeps& deps) {
  return std::chrono::floor<std::chrono::milliseconds>(deps.now());
}

// A client keeps no history of its sessions and no endpoint memory: the
// direct pick's core runs over none and an empty one, on every port.
std::vector<int> portsWithout(const ConnectOptions& options, const std::optional<ProxyConfig>& proxy,
                              MillisTime now, const std::set<int>& skip) {
  return directPortOrder(clientFingerprint(proxy), {}, now, allPorts(), options.server,
                         [&](int p) { return skip.contains(p); });
}

DirectRanking clientRanking(const std::optional<std::string>& demote, ServerChoice choice,
                            const std::optional<ServerDirectory>& directory,
                            const NetworkFingerprint& fingerprint, MemoryTime now) {
  static const EndpointMemory empty;
  return DirectRanking{choice, directory, fingerprint.id(), empty, now, demote};
}

struct Pick {
  std::optional<Candidate> winner;
  int port = 443;
  std::vector<int> ports;
  std::vector<Candidate> candidates;
  LatencyMap latencies;
};

boost::asio::awaitable<Pick> pick(const ConnectRoadDeps& deps, ServerChoice choice,
                                  std::optional<ProxyConfig> proxy, std::optional<ServerDirectory> directory,
                                  std::optional<std::string> demote, std::set<int> skip,
                                  ConnectOptions options) {
  const auto fingerprint = clientFingerprint(proxy);
  const auto now = planNow(deps);
  options.server = choice;
  const auto ports = portsWithout(options, proxy, now, skip);
  if (ports.empty()) co_return Pick{std::nullopt, 443, {}, {}, {}};

  const DirectRanking ranking = clientRanking(demote, choice, directory, fingerprint, now);
  auto ranked = ranking.rank(ports.front());
  RaceOptions raceOptions;
  raceOptions.budget = kPlainRaceBudget;
  raceOptions.proxy = proxy;
  // Named: g++ 12 destroys a temporary twice inside a co_await expression.
  RaceClockFn raceClock = startRaceClock();
  auto race = co_await EndpointRace::run(ranked, deps.connectTcp, raceClock, raceOptions);
  std::vector<RaceAttempt> attempts = race.attempts;
  std::optional<Candidate> winner = race.winner;
  if (!winner) {
    auto others = co_await raceOtherPorts(ports, ranked, deps.connectTcp, kPlainRaceBudget, proxy);
    if (others) {
      attempts.insert(attempts.end(), others->attempts.begin(), others->attempts.end());
      winner = others->winner;
    }
  }
  auto latencies = latenciesOf(directory, attempts);
  if (!winner) co_return Pick{std::nullopt, ports.front(), ports, {}, std::move(latencies)};
  DirectWinner won = directWinner(*winner, ranking, ports);
  co_return Pick{winner, winner->port, std::move(won.ports), std::move(won.candidates), std::move(latencies)};
}

bool hasTuningKnob(const CapabilitySet& caps) {
  for (auto knob : kTuningKnobCapabilities)
    if (caps.contains(knob)) return true;
  return false;
}

struct RequestArgs {
  const ConnectOptions& options;
  const CapabilitySet& caps;
  const std::optional<ServerDirectory>& directory;
  const std::string& password;
  int port;
  const std::optional<ProxyConfig>& proxy;
  const std::vector<Candidate>& candidates;
  const std::vector<int>& tcpPorts;
  const std::string& user;
  const Candidate& winner;
  bool restrictedMode = false;
};

ConnectRequest legacyRequest(const RequestArgs& a) {
  auto hosts = legacyHosts(a.caps, a.directory, a.port, a.candidates, a.winner);
  ConnectRequest r =
      hostsRequest(hosts, a.user, a.password, a.proxy, a.options.killSwitch, a.options.publicDns);
  if (hasTuningKnob(a.caps)) r.tuning = a.restrictedMode || a.proxy ? restrictedTuning() : referenceTuning();
  r.tcpPorts = a.tcpPorts;
  if (a.restrictedMode) {
    auto keys = selectionKeys(a.options.transports);
    r.transport = keys.transport;
    r.transports = keys.transports;
    r.restricted = a.caps.contains("restricted");
  } else if (a.options.tcpOnly) {
    r.transports = std::vector<std::string>{"tcp"};
  }
  r.tuningAuto = true;
  if (a.caps.contains("tls.noSni")) r.sniFallback = "retry";
  r.sizeSeeds = sizeSeedsFor(a.caps);
  return r;
}

bool carriesProxyCheck(const AccountLogin& login) {
  return std::holds_alternative<ProxyError>(login.result) && login.proxyCheck.has_value();
}

}  // namespace

LatencyMap latenciesOf(const std::optional<ServerDirectory>& directory,
                       const std::vector<RaceAttempt>& attempts) {
  LatencyMap map;
  for (const auto& id : serverIdsOf(rankerRegistry(ServerChoice::automatic, directory)))
    map.emplace_back(id, std::nullopt);
  for (const auto& a : attempts) {
    if (!a.elapsed) continue;
    for (auto& [id, best] : map)
      if (id == a.candidate.endpoint.serverId && (!best || *best > *a.elapsed)) best = a.elapsed;
  }
  return map;
}

std::vector<Candidate> winnerFirst(const Candidate& winner, std::vector<Candidate> ranked) {
  std::erase_if(ranked, [&](const Candidate& c) { return c.endpoint == winner.endpoint; });
  ranked.insert(ranked.begin(), winner);
  return ranked;
}

std::vector<int> portFirst(int port, const std::vector<int>& ports) {
  std::vector<int> out{port};
  for (int p : ports)
    if (p != port) out.push_back(p);
  return out;
}

std::optional<std::string> forcedServerId(ServerChoice choice) {
  return EndpointRanker::forcedServer(choice);
}

TuningProfile referenceTuning() {
  TuningProfile p;
  p.maxConnections = 8;
  p.halfConnection = true;
  p.udpAcceleration = true;
  p.additionalConnectionIntervalSec = 1;
  p.connectionDisconnectSpanSec = 0;
  p.compression = false;
  p.mtu = 1400;
  p.qos = false;
  return p;
}

TuningProfile restrictedTuning() { return referenceTuning().copyWith({.udpAcceleration = false}); }

std::string ConnectPlan::summaryLine() const {
  std::string line = "Plan: " + request.primary.id + " " + request.primary.host + " port " +
                     std::to_string(request.primary.port);
  if (request.restricted)
    line += ", restricted";
  else if (request.transports)
    line += ", transports " + joined(*request.transports, "+");
  line += ", " + (request.tuning ? request.tuning->summary() : std::string("engine defaults"));
  if (!profileNote.empty()) line += " (" + profileNote + ")";
  if (request.proxy) line += ", via proxy";
  return line;
}

std::optional<SizeSeeds> sizeSeedsFor(const CapabilitySet& caps) {
  if (caps.contains("negotiatedSizes")) return SizeSeeds{};
  return std::nullopt;
}

NetworkFingerprint clientFingerprint(const std::optional<ProxyConfig>& proxy) {
  return NetworkFingerprint{Transport::unknown, std::nullopt, proxy.has_value()};
}

boost::asio::awaitable<AccountCheck> checkAccount(const ConnectRoadDeps& deps, const ConnectOptions& options,
                                                  std::string password, std::string user, bool forceDirect) {
  std::optional<ProxyConfig> proxy = forceDirect ? std::nullopt : options.proxy;
  auto login = co_await loginWithProxyFallback(*deps.accountApi, user, password, deps.checkProxy,
                                               options.proxyFallback, proxy);
  if (carriesProxyCheck(login) && !options.proxyFallback)
    throw ConnectRefusal(ConnectRefusalKind::proxyFailed,
                         "the proxy failed (" + std::string(proxyCheckName(*login.proxyCheck)) + ")",
                         "proxy_failed");
  if (std::holds_alternative<InvalidCredentials>(login.result))
    throw ConnectRefusal(ConnectRefusalKind::invalidCredentials,
                         "the account rejected the username or password (quillbarrow login to change them)",
                         "invalid_credentials");
  AccountCheck check;
  if (const auto* ok = std::get_if<LoginOk>(&login.result)) {
    check.account = ok->account;
    check.apiOkAt = planNow(deps);
  }
  check.dropped = forceDirect || login.proxyBypassed || carriesProxyCheck(login);
  check.login = std::move(login);
  co_return check;
}

boost::asio::awaitable<std::optional<ServerDirectory>> fetchDirectory(const ConnectRoadDeps& deps,
                                                                      std::optional<AccountInfo> account,
                                                                      std::string password,
                                                                      std::optional<ProxyConfig> proxy,
                                                                      std::string user) {
  if (!account || !account->serversRev) co_return std::nullopt;
  std::optional<ServerDirectory> directory;
  try {
    auto result = co_await deps.accountApi->fetchServers(user, password, proxy);
    if (auto* ok = std::get_if<ServersOk>(&result)) directory = std::move(ok->directory);
  } catch (const std::exception&) {
    // The built-in servers stand in.
  }
  co_return directory;
}

boost::asio::awaitable<ConnectPlan> planConnect(const ConnectRoadDeps& deps, const ConnectOptions& options,
                                                std::optional<std::string> demote, const CapabilitySet& caps,
                                                std::string password, std::string user,
                                                std::set<int> skipPorts) {
  auto check = co_await checkAccount(deps, options, password, user);
  bool dropped = check.dropped;
  std::optional<ProxyConfig> proxy = dropped ? std::nullopt : options.proxy;
  auto directory = co_await fetchDirectory(deps, check.account, password, proxy, user);
  auto picked = co_await pick(deps, options.server, proxy, directory, demote, skipPorts, options);
  if (!picked.winner && proxy && options.proxyFallback) {
    auto direct = co_await pick(deps, options.server, std::nullopt, directory, demote, skipPorts, options);
    if (direct.winner) {
      picked = std::move(direct);
      proxy.reset();
      dropped = true;
    }
  }
  if (!picked.winner) {
    if (carriesProxyCheck(check.login))
      throw ConnectRefusal(
          ConnectRefusalKind::proxyFailed,
          "the proxy failed (" + std::string(proxyCheckName(*check.login.proxyCheck)) +
              ") and a direct connection did not work either: neither the account API nor any "
              "server is reachable",
          "proxy_failed");
    if (proxy && std::holds_alternative<ProxyError>(check.login.result))
      throw ConnectRefusal(ConnectRefusalKind::proxyFailed, "no server could be reached through the proxy",
                           "proxy_failed");
    throw ConnectRefusal(ConnectRefusalKind::noServer,
                         "no Quillbarrow server answered (check the internet connection, or try --proxy)",
                         "no_server");
  }
  ConnectPlan plan;
  plan.request = legacyRequest({options, caps, directory, password, picked.port, proxy, picked.candidates,
                                picked.ports, user, *picked.winner});
  plan.latencies = std::move(picked.latencies);
  plan.proxyBypassed = dropped;
  plan.proxyCheck = check.login.proxyCheck;
  plan.account = check.account;
  plan.apiOkAt = check.apiOkAt;
  plan.ports = std::move(picked.ports);
  plan.noPortSkip = false;
  plan.profileNote = kReferenceNote;
  co_return plan;
}

boost::asio::awaitable<ConnectPlan> planRestricted(const ConnectRoadDeps& deps, const ConnectOptions& options,
                                                   std::optional<std::string> demote,
                                                   const CapabilitySet& caps, NoteFn note,
                                                   std::string password, std::string user,
                                                   std::set<int> skipPorts) {
  const auto fingerprint = clientFingerprint(options.proxy);
  const auto now = planNow(deps);
  const auto ports = portsWithout(options, options.proxy, now, skipPorts);
  const std::optional<ServerDirectory> noDirectory;
  const DirectRanking ranking = clientRanking(demote, options.server, noDirectory, fingerprint, now);
  auto rank = [&](int port) { return ranking.rank(port); };

  std::optional<WalkResult> walk;
  if (!ports.empty()) {
    auto lists = RestrictedWalk::candidates(
        ports, [&](int port, bool) { return rank(port); }, true);
    auto lastPort = std::make_shared<std::optional<int>>();
    auto onStart = [note, lastPort](const Candidate& c) {
      if (*lastPort == c.port) return;
      *lastPort = c.port;
      auto server = builtinServer(c.endpoint.serverId);
      note("Trying " + (server ? server->label : c.endpoint.serverId) + " on port " + std::to_string(c.port) +
           "…");
    };
    RestrictedWalk::ClockFactory clocks = [] { return startRaceClock(); };
    std::function<void(const Candidate&)> started = onStart;
    walk = co_await RestrictedWalk::run(std::move(lists), clocks, deps.connectTcp, started, options.proxy);
  }

  int port = 443;
  std::vector<Candidate> candidates;
  const bool tcpWinner = walk && walk->race.winner;
  if (!tcpWinner) {
    if (!caps.contains("restricted") || options.proxy)
      throw ConnectRefusal(
          ConnectRefusalKind::noServer,
          "no Quillbarrow server answered in restricted mode, on any port (every endpoint was "
          "tried)",
          "restricted_failed");
    candidates = rank(443);
    note("No TCP port answers; trying R-UDP, DNS and ICMP…");
  } else {
    port = walk->race.winner->port;
    candidates = winnerFirst(*walk->race.winner, rank(port));
  }
  if (candidates.empty())
    throw ConnectRefusal(
        ConnectRefusalKind::noServer,
        "no Quillbarrow server answered in restricted mode, on any port (every endpoint was tried)",
        "restricted_failed");
  const auto tcpPorts = portFirst(port, ports);
  ConnectPlan plan;
  RequestArgs args{options,    caps,     noDirectory, password,           port, options.proxy,
                   candidates, tcpPorts, user,        candidates.front(), true};
  plan.request = legacyRequest(args);
  plan.latencies = latenciesOf(noDirectory, walk ? walk->race.attempts : std::vector<RaceAttempt>{});
  plan.ports = tcpPorts;
  plan.noPortSkip = !tcpWinner;
  plan.profileNote = kReferenceNote;
  co_return plan;
}

}  // namespace qb
