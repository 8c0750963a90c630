/*
 * Takes a session from its request to a RunPlan for the first pass, or to the reason the run ends
 * before it. The stages run in a fixed order: choose and order the entries, announce the first,
 * resolve names, ready the host, set the time limits. Resolution must come before the kill switch,
 * because the block's rules are built from the addresses found. A stage returns nothing to let the
 * run go on and a RunSetup to stop it, and passes its findings on through the plan, the session's
 * CDN fields and the map of named hosts.
 */
#include "helper/engine/run/run_setup.hpp"

#include <algorithm>
#include <exception>

#include "helper/engine/attempt/attempt.hpp"
#include "helper/engine/attempt/cdn_session.hpp"
#include "helper/engine/kill_switch/kill_switch_keeper.hpp"
#include "helper/engine/policy/server_door.hpp"
#include "helper/engine/run/run_entries.hpp"
#include "helper/engine/run/server_resolution.hpp"
#include "helper/engine/status_publisher.hpp"
#include "helper/softether/tunnel_exceptions.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/when_all.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/util/qb_addr_tag.hpp"

namespace qb::helper {

namespace asio = boost::asio;

void announceEntry(EngineContext& ctx, VpnState state, const std::string& serverId) {
  ctx.status.noteServer(serverId);
  VpnStatus s;
  s.state = state;
  s.serverId = serverId;
  ctx.status.emit(std::move(s));
}

bool isNamed(const std::string& host) { return !isIpv4Literal(host) && !isIpv6Literal(host); }

asio::awaitable<std::optional<std::vector<std::vector<std::string>>>> resolveNames(
    EngineContext& ctx, std::shared_ptr<Session> session, std::vector<std::string> names) {
  // Asio awaitables do not run until they are awaited or spawned, so the loop only collects the
  // look-ups and whenAll runs them together. The answers come back in the order of `names`; both
  // callers pair names[i] with the i-th answer.
  std::vector<asio::awaitable<std::vector<std::string>>> lookUps;
  for (const auto& name : names) lookUps.push_back(resolveForSession(ctx, session, name));
  auto all = co_await session->orCancel(rt::whenAll(std::move(lookUps)));
  // The second test catches a stop that arrives just as the look-ups finish, so a cancelled
  // session never goes on with its answers.
  if (!all || session->cancelled()) co_return std::nullopt;
  co_return std::move(*all);
}

// Keeps first-appearance order, so dials a, b, a become a, b and a host shared by several entries
// is looked up once.
void addDistinct(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

asio::awaitable<std::optional<std::string>> killSwitchStep(EngineContext& ctx,
                                                           std::shared_ptr<Session> session,
                                                           KillSwitchRules rules,
                                                           KillSwitchKeeper::Hosts hosts) {
  const auto start = rt::LoopClock::now();
  // Starts equal to `start`, so if the callback never runs the intent step shows no time and the
  // block step shows all of it.
  auto saved = start;
  try {
    std::weak_ptr<Session> owner = session;
    // The callback writes to `saved` in this coroutine's frame, so it may only run while engage is
    // still being awaited. It marks the intent on the session at the moment of saving, which is
    // why the mark stays when engage throws later while applying the block.
    auto onSaved = [owner, &saved] {
      saved = rt::LoopClock::now();
      if (auto s = owner.lock()) s->end.intentSaved = true;
    };
    co_await ctx.killSwitch.engage(std::move(rules), std::move(hosts), std::move(onSaved));
  } catch (const std::exception& e) {
    // The error is returned as a value so that readyRunHost can finish its other waits before it
    // reports it. Neither timeline step is written in this case.
    co_return rt::errorText(e);
  }
  session->timeline.step(ctx.deps.log, "kill switch intent", start, saved);
  session->timeline.step(ctx.deps.log, "kill switch block", saved);
  co_return std::nullopt;
}

namespace {

using RunEntries = std::optional<std::vector<ReconnectEndpoint>>;

// With the kill switch on, relay entries are left out (a proxy keeps
// them); a failure when nothing else is left.
std::optional<AttemptResult> skipRelayEntries(EngineContext& ctx, const ConnectRequest& request,
                                              RunEntries& entries) {
  // Does nothing for a request without entries, which runs on its primary and fallback server.
  // With the kill switch on and no proxy, a relay entry and a direct one become just the direct
  // one.
  if (entries && request.killSwitch && !request.proxy &&
      std::any_of(entries->begin(), entries->end(), [](const ReconnectEndpoint& e) { return e.relay; })) {
    ctx.deps.log.info("relay skipped: kill switch on");
    std::erase_if(*entries, [](const ReconnectEndpoint& e) { return e.relay; });
    // A list emptied here has to end the run, because setUpRun goes on to read the front of the
    // order built from it.
    if (entries->empty())
      return AttemptResult::failed("server_unreachable", "only relay entries, unusable with the kill switch");
  }
  return std::nullopt;
}

// The entries in the policy's order.
RunPlan newRunPlan(EngineContext& ctx, Session& session, const RunEntries& entries) {
  const ConnectRequest& request = session.request;
  JitterSource jitter = ctx.deps.jitter ? JitterSource(ctx.deps.jitter) : JitterSource(randomJitter);
  // With entries the policy ranks those; without them it is built from the request's primary and
  // fallback. An injected jitter source takes the place of the random one in both cases.
  RunPlan plan(entries ? ReconnectPolicy::endpoints(*entries, jitter)
                       : ReconnectPolicy(request.primary, request.fallback, jitter));
  plan.endpointMode = entries.has_value();
  plan.cdn = request.cdnLane.has_value();
  plan.order = plan.policy.attemptOrder();
  // Counted now because resolveServerNames may later cut the order to one entry per server, and
  // its log line gives both numbers.
  plan.fullCount = plan.order.size();
  session.start.allRelay =
      std::all_of(plan.order.begin(), plan.order.end(), [](const ReconnectEndpoint& e) { return e.relay; });
  return plan;
}

// The servers' (and the proxy's) names resolved into what the block lets
// through. A set-up ends the run here.
asio::awaitable<std::optional<RunSetup>> resolveServerNames(EngineContext& ctx,
                                                            std::shared_ptr<Session> session, RunPlan& plan,
                                                            const RunEntries& entries,
                                                            KillSwitchKeeper::Hosts& namedHosts) {
  const ConnectRequest& request = session->request;
  const auto resolving = rt::LoopClock::now();
  std::vector<std::string> names;
  for (const auto& e : plan.order) addDistinct(names, e.dial);
  if (request.proxy) addDistinct(names, request.proxy->host());
  auto found = co_await resolveNames(ctx, session, names);
  if (!found) co_return RunSetup{};
  session->timeline.step(ctx.deps.log, "resolution", resolving);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Empty answers are stored too, so every dial has a key in the map and `resolves` can tell a
    // failed name by its empty list. Only true names that resolved go into namedHosts; address
    // literals stay out.
    plan.resolved[names[i]] = (*found)[i];
    if (!(*found)[i].empty() && isNamed(names[i])) namedHosts[names[i]] = (*found)[i];
  }
  auto resolves = [&plan](const ReconnectEndpoint& e) { return !plan.resolved[e.dial].empty(); };
  // Through a proxy only the proxy's own addresses and port are let through. The servers' names
  // were looked up as well, but a server that does not resolve cannot end the run on this path;
  // only an unresolved proxy host does.
  if (request.proxy) {
    const auto& addresses = plan.resolved[request.proxy->host()];
    if (addresses.empty())
      co_return RunSetup{AttemptResult::failed("proxy_failed", "proxy host cannot be resolved"),
                         std::nullopt};
    plan.allowed.insert(addresses.begin(), addresses.end());
    plan.door = doorCarriers(true, session->tcpOnly, session->transports, false);
    openTcp(plan.door, addresses, request.proxy->port());
  } else {
    // One resolved entry is enough to go on. With three dials of which two fail, the run continues
    // and the failed ones add no address to the allowed set.
    if (std::none_of(plan.order.begin(), plan.order.end(), resolves))
      co_return RunSetup{AttemptResult::failed("server_unreachable", "VPN servers cannot be resolved"),
                         std::nullopt};
    plan.door =
        doorCarriers(false, session->tcpOnly, session->transports, ctx.deps.backend->transportSelect());
    // Ports are opened per entry, so an address shared by entries on two ports is passed to the
    // door once for each port.
    for (const auto& e : plan.order) {
      plan.allowed.insert(plan.resolved[e.dial].begin(), plan.resolved[e.dial].end());
      openTcp(plan.door, plan.resolved[e.dial], e.port);
    }
    if (request.rudpPorts)
      for (int port : *request.rudpPorts) openUdp(plan.door, port);
  }
  // A pass without TCP that another method follows tries one entry per
  // server, each server's first that resolved.
  plan.shortPass = request.passBudgetSec && entries && !request.proxy && session->transports &&
                   (*session->transports & 1) == 0;
  // The shortPass condition includes passBudgetSec, so the dereferences here and in setRunWindows
  // need no test of their own. The allowed addresses and the door were gathered from the full
  // order above and still cover the entries dropped here.
  if (plan.shortPass) {
    plan.order = onePerServer(plan.order, resolves);
    ctx.status.noteServer(plan.order.front().serverId);
    ctx.deps.log.info("no TCP in the race and another method follows: up to " +
                      std::to_string(plan.order.size()) + " of " + std::to_string(plan.fullCount) +
                      " entries (one per server), at most " + std::to_string(*request.passBudgetSec) + " s");
  }
  co_return std::nullopt;
}

// The CDN lane's names resolved into the addresses and ports it dials, and
// its dialers made. A set-up ends the run here.
asio::awaitable<std::optional<RunSetup>> resolveLaneNames(EngineContext& ctx,
                                                          std::shared_ptr<Session> session,
                                                          KillSwitchKeeper::Hosts& namedHosts) {
  // Must only be called with a lane in the request, since the optional is dereferenced without a
  // test.
  const auto& lane = session->request.cdnLane;
  const auto resolving = rt::LoopClock::now();
  std::vector<std::string> names;
  for (const auto& endpoint : lane->cdnEndpoints)
    for (const auto& host : endpoint.hosts) addDistinct(names, host);
  auto found = co_await resolveNames(ctx, session, names);
  if (!found) co_return RunSetup{};
  session->timeline.step(ctx.deps.log, "resolution", resolving);
  std::size_t count = 0;
  std::map<std::string, std::vector<std::string>> laneNames;
  // laneNames also keeps the names without an answer and goes to the dialers that way, while the
  // allowed addresses and named hosts take only real answers.
  for (std::size_t i = 0; i < names.size(); ++i) {
    laneNames[names[i]] = (*found)[i];
    if ((*found)[i].empty()) continue;
    namedHosts[names[i]] = (*found)[i];
    session->cdn.laneIps.insert((*found)[i].begin(), (*found)[i].end());
    // Counts answers per name without removing repeats: two names that share one address add 2
    // here but a single entry to laneIps. The number is used only in the log line.
    count += (*found)[i].size();
  }
  // Edge addresses from the request, and the remembered route's edge below, need no look-up, so
  // the run can go on even when every name fails. That is why the test for an empty set comes
  // after all three sources are merged.
  session->cdn.laneIps.insert(lane->cdnEdgeIps.begin(), lane->cdnEdgeIps.end());
  if (lane->cdnRoute && lane->cdnRoute->edge) session->cdn.laneIps.insert(*lane->cdnRoute->edge);
  for (const auto& endpoint : lane->cdnEndpoints)
    session->cdn.lanePorts.insert(endpoint.ports.begin(), endpoint.ports.end());
  if (session->cdn.laneIps.empty())
    co_return RunSetup{AttemptResult::failed("server_unreachable",
                                             "WSS CDN: no address to dial (the names do not resolve and the "
                                             "request has no edge address)"),
                       std::nullopt};
  makeCdnDialers(ctx, *session, *lane, laneNames);
  std::string line = "WSS CDN: " + std::to_string(count) + " addresses from " + std::to_string(names.size()) +
                     " names, " + std::to_string(lane->cdnEdgeIps.size()) + " edge addresses";
  if (lane->cdnRoute) line += ", remembered route " + qbAddrTag(lane->cdnRoute->host);
  ctx.deps.log.info(line);
  co_return std::nullopt;
}

// The kill switch, the first route and the VPN client, side by side. A
// set-up ends the run here.
asio::awaitable<std::optional<RunSetup>> readyRunHost(EngineContext& ctx, std::shared_ptr<Session> session,
                                                      RunPlan& plan, KillSwitchKeeper::Hosts namedHosts) {
  // The kill switch and route steps start as shared tasks while the client is prepared in this
  // coroutine. All are waited for before any result is returned, so a failure in one does not
  // leave another still running behind an ended run.
  const bool ks = session->request.killSwitch;
  const auto& lane = session->request.cdnLane;
  const auto start = rt::LoopClock::now();
  // Leftovers are removed before the route step and the client preparation start, not beside them.
  if (!ks) {
    co_await ctx.killSwitch.removeLeftoverKillSwitch();
    session->timeline.step(ctx.deps.log, "kill switch leftovers", start);
  }
  const auto executor = co_await asio::this_coro::executor;
  std::optional<rt::SharedTask<std::optional<std::string>>> ksStep;
  if (ks) {
    std::optional<LaneAllow> laneAllow;
    if (lane) laneAllow = LaneAllow{session->cdn.laneIps, session->cdn.lanePorts, ctx.deps.selfPath};
    // In a CDN run plan.allowed is still empty, because resolveLaneNames fills the session's CDN
    // fields instead; the lane's addresses and ports reach the rules through laneAllow.
    KillSwitchRules rules{TunnelLink::kTunnelInterface, plan.allowed, std::move(laneAllow), plan.door};
    ksStep = rt::SharedTask<std::optional<std::string>>::start(
        executor, killSwitchStep(ctx, session, std::move(rules), std::move(namedHosts)));
  }
  plan.route =
      rt::SharedTask<std::optional<PhysicalRoute>>::start(executor, routeStep(ctx, session, plan.allowed));

  std::optional<std::string> notReady;
  // C++ forbids co_await inside a catch handler, so errors are stored here and acted on once the
  // waits below are done.
  std::exception_ptr prepareError;
  try {
    const auto preparing = rt::LoopClock::now();
    co_await session->orCancel(ctx.deps.backend->prepare());
    session->timeline.step(ctx.deps.log, "client ready", preparing);
  } catch (const TunnelException& e) {
    notReady = rt::errorText(e);
  } catch (...) {
    prepareError = std::current_exception();
  }
  std::optional<std::string> ksError;
  if (ksStep) ksError = co_await ksStep->wait();
  try {
    co_await plan.route->wait();
  } catch (const std::exception&) {
    // The attempt reads the route again.
    plan.route.reset();
  }
  // Order decides which failure is told: an unexpected preparation error is thrown on, then a kill
  // switch error, then a client that is not ready. If the last two both occur, the result is
  // "internal" and the "engine_missing" text is dropped.
  if (prepareError) std::rethrow_exception(prepareError);
  if (ksError)
    co_return RunSetup{AttemptResult::failed("internal", killSwitchFailure(*ksError)), std::nullopt};
  if (notReady) co_return RunSetup{AttemptResult::failed("engine_missing", *notReady), std::nullopt};
  ctx.deps.log.info("ready to connect in " + secondsText(rt::LoopClock::now() - start) + " s" +
                    (ks ? " (kill switch applied)" : ""));
  // Tested last, so a failure found above is reported even when the session was stopped during the
  // set-up.
  if (session->cancelled()) co_return RunSetup{};
  co_return std::nullopt;
}

// The attempt window and the first pass's budget of the run's kind.
void setRunWindows(const EngineContext& ctx, const ConnectRequest& request, const RunEntries& entries,
                   RunPlan& plan) {
  const auto& lane = request.cdnLane;
  // A lane takes precedence over the entries, so a CDN run gets the CDN window whether or not the
  // request lists entries.
  plan.window = lane       ? ctx.timings.cdnAttempt
                : !entries ? ctx.timings.pairAttempt
                           : ctx.timings.endpointAttempt;
  // Each branch is cast to nanoseconds to give the conditional one common type; a budget of 20
  // becomes 20 seconds in nanoseconds. shortPass cannot be set together with a lane, since only
  // resolveServerNames sets it.
  plan.passBudget = plan.shortPass ? std::chrono::nanoseconds(std::chrono::seconds(*request.passBudgetSec))
                    : lane         ? std::chrono::nanoseconds(ctx.timings.cdnFirstPass)
                                   : std::chrono::nanoseconds(ctx.timings.firstPass);
}

}  // namespace

asio::awaitable<RunSetup> setUpRun(EngineContext& ctx, std::shared_ptr<Session> session) {
  if (auto refusal = clientRefusal(ctx)) co_return RunSetup{std::move(refusal), std::nullopt};
  const ConnectRequest& request = session->request;
  const auto& lane = request.cdnLane;
  // Without this test a CDN request lacking a lane would fall into the branch that resolves and
  // dials the servers directly.
  if (request.transport == "cdnws" && !lane)
    co_return RunSetup{
        AttemptResult::failed("server_unreachable", "WSS CDN: no usable endpoint in the request"),
        std::nullopt};

  auto entries = requestEntries(request);
  if (auto skipped = skipRelayEntries(ctx, request, entries))
    co_return RunSetup{std::move(skipped), std::nullopt};
  RunPlan plan = newRunPlan(ctx, *session, entries);
  // Announced before resolving, so a client sees the connect begin at once.
  announceEntry(ctx, VpnState::connecting, plan.order.front().serverId);

  KillSwitchKeeper::Hosts namedHosts;
  // Just one resolver runs: with a lane, the plan's resolved names, allowed addresses and door are
  // left as they were constructed.
  if (!lane) {
    auto resolving = resolveServerNames(ctx, session, plan, entries, namedHosts);
    if (auto end = co_await std::move(resolving)) co_return std::move(*end);
  } else {
    auto resolving = resolveLaneNames(ctx, session, namedHosts);
    if (auto end = co_await std::move(resolving)) co_return std::move(*end);
  }

  auto readying = readyRunHost(ctx, session, plan, std::move(namedHosts));
  if (auto end = co_await std::move(readying)) co_return std::move(*end);

  // Has to follow resolution, which decides whether the pass is short.
  setRunWindows(ctx, request, entries, plan);
  co_return RunSetup{std::nullopt, std::move(plan)};
}

}  // namespace qb::helper
