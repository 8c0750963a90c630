#pragma once

// One connection attempt: one entry (server, dial, port) turned into a
// connected tunnel or into a result that says how the run goes on. It never
// emits a status and never throws: every failure becomes a result.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/engine/engine_context.hpp"
#include "helper/engine/policy/reconnect_policy.hpp"
#include "helper/engine/session/attempt_result.hpp"
#include "helper/engine/session/plan_costs.hpp"
#include "helper/engine/session/plan_step.hpp"
#include "helper/engine/session/session.hpp"
#include "helper/platform/physical_route.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/servers/vpn_server.hpp"

namespace qb::helper {

struct AttemptOptions {
  using TimePoint = rt::LoopClock::time_point;

  // What the run resolved: dial name or proxy host -> IPv4 addresses.
  std::map<std::string, std::vector<std::string>> addresses;
  // Told the physical route the attempt found.
  std::function<void(const PhysicalRoute&)> noteRoute;
  // The end of the current pass (first pass only).
  std::optional<TimePoint> until;
  // The route step the run started early (first attempt only).
  std::optional<rt::SharedTask<std::optional<PhysicalRoute>>> route;
  // A new pass end when the race starts after a failed direct R-UDP try.
  std::function<std::optional<TimePoint>(TimePoint now)> raceAfterDirect;
  // Keep at least a floor window even when `until` is nearer.
  bool floor = false;
  // Entries of the pass not yet tried, this one included.
  int entriesLeft = 1;
  // Set when the attempt is one step of an Automatic plan; the attempt
  // writes the time its account connect returned into it.
  std::shared_ptr<PlanStep> step;
};

// Checks the host, readies the VPN client, sets the adapter MAC, pins
// `pinAddresses` over the physical route, connects the account, polls the
// session for at most `window`, takes the DHCP lease and then, side by side,
// puts the tunnel routes, the MTU, DNS and the kill switch's tunnel step in
// place. What it leaves on the host is for the run's teardown, except a
// failed account and DHCP client, which it takes down itself.
boost::asio::awaitable<AttemptResult> attempt(EngineContext& ctx, std::shared_ptr<Session> session,
                                              ReconnectEndpoint entry, std::set<std::string> pinAddresses,
                                              std::chrono::nanoseconds window, AttemptOptions options);

// The same for a server given by its record: `addresses` are what its host
// resolved to and are pinned; a caller that resolved nothing dials the host
// as given.
boost::asio::awaitable<AttemptResult> attempt(EngineContext& ctx, std::shared_ptr<Session> session,
                                              VpnServer server, std::set<std::string> addresses,
                                              std::chrono::nanoseconds window);

// Where the poll of a plain attempt ends. `now` is the poll's start,
// `floorWindow` the floor for the session's last account connect
// (EngineTimings::floorFor).
struct PollWindow {
  rt::LoopClock::time_point now;
  std::chrono::nanoseconds window;
  std::optional<rt::LoopClock::time_point> until;
  bool floor = false;
  std::chrono::nanoseconds floorWindow{0};
  int entriesLeft = 1;
  bool directPort = false;
};
rt::LoopClock::time_point pollWindowEnd(const PollWindow& w);

// The route step of a run's first attempt, started early so that it runs
// beside the kill switch and the VPN client's preparation: reads the
// physical route and pins `pinAddresses` over it (a CDN lane routes its
// dials instead). None when there is no route.
boost::asio::awaitable<std::optional<PhysicalRoute>> routeStep(EngineContext& ctx,
                                                               std::shared_ptr<Session> session,
                                                               std::set<std::string> pinAddresses);

// A "sessions_limit" refusal less than 60 s after the session's own
// previous VPN session was lost is the server still counting that one: the
// entry failed, the run goes on. Every other result passes unchanged.
AttemptResult ownSessionGrace(const Log& log, const Session& session, AttemptResult result);

// The plan costs with what this engine observed.
PlanCosts attemptCosts(const AttemptFacts& facts);

// How long a plan step's clean-up may take: the time to the stage's end, at
// least the clean-up cost and at most 5 s.
std::chrono::milliseconds planCleanupWindow(const EngineContext& ctx, const PlanStep& step);

// Takes down the DHCP client and the VPN account after an attempt or a loss,
// and holds the resolvers of any DNS applied off the physical network until
// a tunnel is up again; failures are logged. With a limit, the time it took feeds the plan costs.
boost::asio::awaitable<void> quietCleanup(EngineContext& ctx,
                                          std::optional<std::chrono::nanoseconds> limit = std::nullopt);

// "kill switch could not be applied: <error>"
std::string killSwitchFailure(const std::string& error);

}  // namespace qb::helper
