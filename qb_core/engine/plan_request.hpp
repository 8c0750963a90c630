#pragma once

// What joins the plan builder to the rest of the client: whether the engine
// takes plans at all, which directory a plan is built from (with the built-in
// one when none was fetched), the builder's input, and the one connect
// request that carries a built plan, shaped by its first stage.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qb_core/auto/auto_capabilities.hpp"
#include "qb_core/auto/auto_plan.hpp"
#include "qb_core/auto/auto_policy.hpp"
#include "qb_core/engine/connect_request.hpp"
#include "qb_core/servers/server_directory.hpp"

namespace qb {

// The 25 TCP ports of a built-in server, in order.
inline constexpr int kBuiltinDirectoryPorts[] = {443,  80,   8080, 993,  995,  465,  22,   5223, 5228,
                                                 5229, 5230, 587,  853,  5349, 992,  8888, 1194, 53,
                                                 563,  110,  3389, 3000, 1723, 5555, 25};

// The caps of a "capabilities" answer when the helper walks plans itself;
// none when the answer lacks "autoPlanV1", has no readable caps, or names the
// frontend as executor.
std::optional<AutoCapsV1> planCapsOf(const boost::json::value& answer);
// planCapsOf, but none when server-name verification is required and the
// answer lacks "serverNameVerify".
std::optional<AutoCapsV1> autoPlanGate(const boost::json::value& answer, bool requireServerName);

// The two built-in servers as directory entries.
std::vector<DirectoryServer> builtinDirectoryServers();
// "builtin-" and the first 12 hex digits of the SHA-256 of the servers'
// compact JSON list.
std::string builtinDirectoryRev(const std::vector<DirectoryServer>& servers);
// The built-in directory without a directory; with withSeed, a copy whose
// servers also list the built-in addresses their own lists lack.
ServerDirectory planDirectory(const std::optional<ServerDirectory>& directory, bool withSeed = false);

// The ranking with that server's candidates moved behind all others.
std::vector<Candidate> demoteServer(const std::vector<Candidate>& ranked,
                                    const std::optional<std::string>& serverId);
// The server ids a plan may use, in directory order.
std::vector<std::string> planServerIdsFor(const ServerDirectory& directory,
                                          const std::optional<std::string>& onlyServerId);

// Arguments of autoPlanInput, by name.
struct AutoPlanInputArgs {
  AutoCapsV1 caps{};
  ServerDirectory directory;
  bool fallbackDirect = false;
  std::optional<int> mtu{};  // 1400 when none; clamped to 576..1500
  std::int64_t nowMs = 0;
  std::optional<std::string> onlyServerId{};
  std::string planId{};
  std::vector<int> ports{};
  bool proxied = false;
  std::vector<Candidate> ranked{};
  std::set<AutoLane> restrictedUdpAccel{};
  AutoStageProfile tcpProfile = kDefaultStageProfile;
};
AutoPolicyInput autoPlanInput(AutoPlanInputArgs args);

// Arguments of planConnectRequest, by name.
struct PlanRequestArgs {
  std::optional<CdnLane> cdnLane{};
  ServerDirectory directory;
  std::optional<std::vector<std::string>> dnsOverride{};
  bool killSwitch = false;
  std::string password{};
  AutoPlanV1 plan{};  // as the builder made it: a first stage with a target
  std::optional<ProxyConfig> proxy{};
  std::optional<SizeSeeds> sizeSeeds{};
  std::optional<std::string> sniFallback{};
  std::string username{};
};
ConnectRequest planConnectRequest(PlanRequestArgs args);

TuningProfile tuningOfStage(const AutoStageProfile& profile);

// Every target's server id in plan order, then the request's primary and
// fallback ids; each once.
std::vector<std::string> planDialedServerIds(const AutoPlanV1& plan, const ConnectRequest& request);
// 1399 for a session on a UDP-accelerated lane of the plan when the MTU is
// above it; otherwise the MTU.
int planSessionMtuCeiling(const AutoPlanV1& plan, std::optional<AutoLane> lane, int mtu);

}  // namespace qb
