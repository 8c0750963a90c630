#pragma once

// What a session run does before its first attempt: pick the entries and
// their order, resolve every name at once, and then engage (or lift) the
// kill switch, pin the first route and ready the VPN client side by side,
// all three done before anything is dialled.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "helper/engine/engine_context.hpp"
#include "helper/engine/kill_switch/kill_switch_keeper.hpp"
#include "helper/engine/policy/reconnect_policy.hpp"
#include "helper/engine/session/attempt_result.hpp"
#include "helper/engine/session/session.hpp"
#include "helper/platform/kill_switch_rules.hpp"
#include "helper/platform/physical_route.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/runtime/completer.hpp"

namespace qb::helper {

// What the run works with once it is set up.
struct RunPlan {
  explicit RunPlan(ReconnectPolicy p) : policy(std::move(p)) {}

  // False when the request names only its primary and fallback server.
  bool endpointMode = false;
  bool cdn = false;
  ReconnectPolicy policy;
  // The entries of the first pass, and how many the policy gave before a
  // short pass narrowed them.
  std::vector<ReconnectEndpoint> order;
  std::size_t fullCount = 0;
  // Name -> IPv4 addresses (empty for a CDN run).
  std::map<std::string, std::vector<std::string>> resolved;
  // What the block lets through and the attempt pins.
  std::set<std::string> allowed;
  // What of it reaches those addresses: the session's own transport.
  ServerDoor door;
  bool shortPass = false;
  // The route step started during setup, for the first attempt.
  std::optional<rt::SharedTask<std::optional<PhysicalRoute>>> route;
  std::chrono::nanoseconds window{0};
  std::chrono::nanoseconds passBudget{0};
};

struct RunSetup {
  // Set when the run ends before its first attempt.
  std::optional<AttemptResult> end;
  // Set when the run goes on to its first pass.
  std::optional<RunPlan> plan;
  // Neither: the session was stopped meanwhile.
};

// Makes `serverId` the engine's current server and emits `state` for it.
void announceEntry(EngineContext& ctx, VpnState state, const std::string& serverId);

boost::asio::awaitable<RunSetup> setUpRun(EngineContext& ctx, std::shared_ptr<Session> session);

// Neither an IPv4 nor an IPv6 address literal.
bool isNamed(const std::string& host);
// Appends `name` unless `names` holds it already.
void addDistinct(std::vector<std::string>& names, const std::string& name);
// Resolves `names` at once; none when the session was stopped meanwhile.
boost::asio::awaitable<std::optional<std::vector<std::vector<std::string>>>> resolveNames(
    EngineContext& ctx, std::shared_ptr<Session> session, std::vector<std::string> names);

// The kill-switch step of a run's set-up: stores the intent (the session owns
// it from then on, even when the apply fails) and applies the block. Its
// error is kept as text.
boost::asio::awaitable<std::optional<std::string>> killSwitchStep(EngineContext& ctx,
                                                                  std::shared_ptr<Session> session,
                                                                  KillSwitchRules rules,
                                                                  KillSwitchKeeper::Hosts hosts);

}  // namespace qb::helper
