/*
 * Takes an automatic plan from the engine's capability answer to a finished connect request. The
 * gates decide whether the engine can run a plan at all; the directory, ranking and input helpers
 * then prepare what the policy needs to make one. planConnectRequest turns the plan's first stage
 * into the plain request fields and sends the whole plan along. The remaining functions tell which
 * servers such a request may dial and which MTU limits its session. The functions keep no state of
 * their own and return new values instead of changing the caller's.
 */
#include "qb_core/engine/plan_request.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/mtu/mtu_policy.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/servers/vpn_server.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/sha256.hpp"

namespace qb {
namespace {

constexpr int kDefaultPort = 443;
constexpr std::size_t kRevDigits = 12;

// ^\d{1,3}(\.\d{1,3}){3}$: the dotted shape only, without the range check
// of a real address.
bool looksLikeIpv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
      ++digits;
    }
    if (digits < 1 || digits > 3) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// The target's ports count only on a lane that uses ports; on other lanes, or with an empty list,
// the port is 443.
int firstPortOf(const AutoTargetV1& target, AutoLane lane) {
  return usesPorts(lane) && !target.ports.empty() ? target.ports.front() : kDefaultPort;
}

void addOnce(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

// Gives the capabilities only if "autoPlanV1" is announced, the answer can be read as AutoCapsV1
// and the plan executor is the host.
std::optional<AutoCapsV1> planCapsOf(const boost::json::value& answer) {
  if (!parseCapabilities(answer).contains("autoPlanV1")) return std::nullopt;
  auto caps = AutoCapsV1::fromCapabilities(answer);
  if (!caps || caps->planExecutor != PlanExecutor::host) return std::nullopt;
  return caps;
}

std::optional<AutoCapsV1> autoPlanGate(const boost::json::value& answer, bool requireServerName) {
  if (requireServerName && !parseCapabilities(answer).contains("serverNameVerify")) return std::nullopt;
  return planCapsOf(answer);
}

// A server without a known address stays in the list with no ip, and its host name serves as the
// TLS name.
std::vector<DirectoryServer> builtinDirectoryServers() {
  const auto ips = kServerIps();
  std::vector<DirectoryServer> out;
  for (const VpnServer& s : builtinServers()) {
    const auto ip = ips.find(s.id);
    out.push_back(DirectoryServer{
        .id = s.id,
        .label = s.label,
        .ip = ip != ips.end() ? std::optional<std::string>(ip->second) : std::nullopt,
        .tlsName = s.host,
        .ports = std::vector<int>(std::begin(kBuiltinDirectoryPorts), std::end(kBuiltinDirectoryPorts)),
        .endpoints = endpointsOf(s.id),
        .rudpPorts = {},
        .cdnEndpoints = {},
    });
  }
  return out;
}

// The revision comes from the content: the same servers in the same order give the same text,
// "builtin-" and the first 12 digits of the hash. Reordering the servers changes it.
std::string builtinDirectoryRev(const std::vector<DirectoryServer>& servers) {
  boost::json::array list;
  for (const auto& s : servers) list.emplace_back(s.toJson());
  return "builtin-" + sha256Hex(json::write(list)).substr(0, kRevDigits);
}

// Without a directory the built-in servers are used with a default fetch time, and withSeed makes
// no difference. With one, withSeed passes each server's endpoints through withKnownIps in a copy.
ServerDirectory planDirectory(const std::optional<ServerDirectory>& directory, bool withSeed) {
  if (!directory) {
    std::vector<DirectoryServer> servers = builtinDirectoryServers();
    std::string rev = builtinDirectoryRev(servers);
    return ServerDirectory::of(std::move(rev), ServerDirectory::Time{}, std::move(servers));
  }
  if (!withSeed) return *directory;
  std::vector<DirectoryServer> servers = directory->servers();
  for (auto& s : servers) s.endpoints = withKnownIps(s.endpoints);
  // The revision is carried over unchanged, so equal revisions do not prove equal endpoints.
  return ServerDirectory::of(directory->rev(), directory->fetchedAt(), std::move(servers),
                             directory->cdnEdgeRanges());
}

std::vector<Candidate> demoteServer(const std::vector<Candidate>& ranked,
                                    const std::optional<std::string>& serverId) {
  if (!serverId) return ranked;
  std::vector<Candidate> out = ranked;
  // Both groups keep their rank order and nothing is removed: a1, b1, a2, c1 with server a demoted
  // becomes b1, c1, a1, a2.
  std::stable_partition(out.begin(), out.end(),
                        [&](const Candidate& c) { return c.endpoint.serverId != *serverId; });
  return out;
}

std::vector<std::string> planServerIdsFor(const ServerDirectory& directory,
                                          const std::optional<std::string>& onlyServerId) {
  // The id is returned as given, without a look whether the directory has it.
  if (onlyServerId) return {*onlyServerId};
  std::vector<std::string> ids;
  for (const auto& s : directory.servers()) addOnce(ids, s.id);
  return ids;
}

AutoPolicyInput autoPlanInput(AutoPlanInputArgs args) {
  // fallbackDirect matters only with a proxy; without one the rule is none either way.
  AutoProxyRule proxy = !args.proxied         ? AutoProxyRule::none
                        : args.fallbackDirect ? AutoProxyRule::allowDirect
                                              : AutoProxyRule::strict;
  // A missing MTU becomes 1400, and a given one is forced into 576 to 1500, so 9000 ends as 1500
  // and 0 as 576.
  return AutoPolicyInput{
      .directory = std::move(args.directory),
      .caps = std::move(args.caps),
      .proxy = proxy,
      .ranked = std::move(args.ranked),
      .ports = std::move(args.ports),
      .tcpProfile = args.tcpProfile,
      .restrictedUdpAccel = std::move(args.restrictedUdpAccel),
      .mtu = std::clamp(args.mtu.value_or(1400), 576, 1500),
      .onlyServerId = std::move(args.onlyServerId),
      .nowMs = args.nowMs,
      .planId = std::move(args.planId),
      .policyRevision = 1,
  };
}

namespace {

// The server record of a plan target: its dial, else the directory server's
// TLS name, else the id, on that port.
VpnServer serverOf(const AutoTargetV1& target, const ServerDirectory& directory, int port) {
  const DirectoryServer* d = nullptr;
  for (const auto& s : directory.servers())
    if (s.id == target.serverId) d = &s;  // the last one of that id
  VpnServer out;
  out.id = target.serverId;
  out.host = target.dial ? *target.dial : d ? d->tlsName : target.serverId;
  out.port = port;
  out.label = d ? d->label : target.serverId;
  // The target's own TLS name wins over the directory's. When neither exists the field stays
  // unset, and the request map then has no TLS name key for this server.
  if (target.tlsName)
    out.tlsName = target.tlsName;
  else if (d)
    out.tlsName = d->tlsName;
  return out;
}

}  // namespace

// The disconnect span is the one value not taken from the stage: it is always 0.
TuningProfile tuningOfStage(const AutoStageProfile& p) {
  return TuningProfile{.maxConnections = p.count,
                       .halfConnection = p.half,
                       .udpAcceleration = p.udpAccel,
                       .additionalConnectionIntervalSec = p.intervalSec,
                       .connectionDisconnectSpanSec = 0,
                       .compression = p.compression,
                       .mtu = p.mtu,
                       .qos = p.qos};
}

// The first stage must have a target, otherwise this throws std::invalid_argument. Later stages do
// not shape the plain fields; they travel only inside autoPlan.
ConnectRequest planConnectRequest(PlanRequestArgs args) {
  if (args.plan.stages.empty() || args.plan.stages.front().targets.empty())
    throw std::invalid_argument("plan has no first target");
  const AutoStageV1& stage = args.plan.stages.front();
  const AutoLane lane = stage.lane;
  const AutoTargetV1& first = stage.targets.front();
  const AutoTargetV1* other = nullptr;
  // The fallback is the first target of another server: for targets A, A, B it is B. If the stage
  // has one server only, the fallback is the first target again, so the request always has both
  // records.
  for (const auto& t : stage.targets)
    if (t.serverId != first.serverId) {
      other = &t;
      break;
    }
  const AutoTargetV1& fallback = other ? *other : first;

  ConnectRequest r;
  r.primary = serverOf(first, args.directory, firstPortOf(first, lane));
  r.fallback = serverOf(fallback, args.directory, firstPortOf(fallback, lane));
  r.username = std::move(args.username);
  r.password = std::move(args.password);
  r.proxy = std::move(args.proxy);
  r.killSwitch = args.killSwitch;
  r.dnsOverride = std::move(args.dnsOverride);
  r.tuning = tuningOfStage(stage.profile);
  if (isTcp(lane)) {
    r.tcpPorts = first.ports;
    std::vector<Candidate> endpoints;
    for (const auto& t : stage.targets) {
      // A target without a dial address gives no candidate here, yet it can still be the primary,
      // whose host then comes from the directory or the id.
      if (!t.dial) continue;
      std::string tlsName = t.tlsName.value_or(*t.dial);
      EndpointKind kind = looksLikeIpv4(*t.dial) ? EndpointKind::directIp : EndpointKind::directName;
      endpoints.push_back(Candidate{ServerEndpoint{t.serverId, *t.dial, std::move(tlsName), kind},
                                    t.ports.empty() ? kDefaultPort : t.ports.front(), 0});
    }
    // With no dial address in the stage, endpoints stays unset rather than becoming an empty list.
    if (!endpoints.empty()) r.endpoints = std::move(endpoints);
  }
  if (lane == AutoLane::cdnWss) r.transport = "cdnws";
  r.restricted =
      lane == AutoLane::restrictedRudp || lane == AutoLane::restrictedDns || lane == AutoLane::restrictedIcmp;
  // Of the three restricted lanes only this one passes ports on.
  if (lane == AutoLane::restrictedRudp) r.rudpPorts = first.ports;
  r.cdnLane = std::move(args.cdnLane);
  r.sniFallback = std::move(args.sniFallback);
  r.sizeSeeds = std::move(args.sizeSeeds);
  // The plan is moved last, because stage, first and fallback are references into it and are read
  // up to here.
  r.autoPlan = std::move(args.plan);
  return r;
}

// Ids come in plan order, each once. The request's primary and fallback are added at the end in
// case the plan does not name them.
std::vector<std::string> planDialedServerIds(const AutoPlanV1& plan, const ConnectRequest& request) {
  std::vector<std::string> ids;
  for (const auto& s : plan.stages)
    for (const auto& t : s.targets) addOnce(ids, t.serverId);
  addOnce(ids, request.primary.id);
  addOnce(ids, request.fallback.id);
  return ids;
}

// Can only lower the MTU, and only when a stage on the given lane uses UDP acceleration. If the
// seed were 1300, an mtu of 1400 would become 1300, while 1280 would stay.
int planSessionMtuCeiling(const AutoPlanV1& plan, std::optional<AutoLane> lane, int mtu) {
  if (!lane) return mtu;
  const int seed = MtuPolicy::seedMtu(MtuPolicy::kDefaultPathMtu);
  for (const auto& s : plan.stages)
    if (s.lane == *lane && s.profile.udpAccel && seed < mtu) return seed;
  return mtu;
}

}  // namespace qb
