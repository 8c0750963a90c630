// The launch: the route a pick chose becomes exactly one connect request and
// one call of the engine's `connect`; beside it the small operations the
// route walk shares (transport plan, capabilities, R-UDP ports, the servers
// of a pick, the fingerprint wait).

#include "app/connection/session_launch.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "qb_core/engine/sni_tier.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/servers/cdn_lane_plan.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// Builds a session and its connect request from a picked route, then calls the engine. In launch
// the capabilities, the probe and the MTU seed start side by side, the plan hook returns the
// tuning and the session, and the session is handed over before the engine hears of it. Each wait
// before the engine call is followed by a cancel check, so a superseded launch stops there. The
// kept capabilities are shared state: capabilitySet fills them, and chosenTransports reads them
// even when planFor was given a set of its own.
constexpr std::int64_t kPassBudgetSec = 15;

bool has(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::vector<ServerEndpoint> endpointsOf(const std::optional<std::vector<Candidate>>& candidates) {
  std::vector<ServerEndpoint> out;
  if (candidates)
    for (const Candidate& c : *candidates) out.push_back(c.endpoint);
  return out;
}

}  // namespace

// One name comes back only for a narrowed plan with a single lane and no TCP; transports() covers
// the other narrowed plans, so a request never gets both fields from one plan.
std::optional<std::string> TransportPlan::transport() const {
  if (narrowed && !tcp && lanes.size() == 1) return VpnTransport::requestName(lanes.front());
  return std::nullopt;
}

// A narrowed plan of TCP alone also yields none here, because the lane list is empty.
std::optional<std::vector<std::string>> TransportPlan::transports() const {
  if (!narrowed || lanes.empty() || transport()) return std::nullopt;
  std::vector<std::string> out;
  if (tcp) out.emplace_back("tcp");
  for (const auto& lane : lanes) out.push_back(VpnTransport::requestName(lane));
  return out;
}

bool TransportPlan::holds(std::string_view lane) const { return has(lanes, lane); }

SessionLaunch::SessionLaunch(const ControllerContext& ctx, Parts parts, Hooks hooks)
    : _ctx(ctx),
      _routes(parts.routes),
      _directories(parts.directories),
      _fingerprints(parts.fingerprints),
      _hooks(std::move(hooks)) {}

// False means the launch stopped before the engine was called; a failure of the engine's connect
// leaves as an exception instead. The input is taken by value so that it outlives the caller's
// arguments across the waits.
asio::awaitable<bool> SessionLaunch::launch(LaunchInput in) {
  if (!in.pick.ok()) co_return false;
  auto life = _ctx.life.view();
  // The life check must stay first: once the owner is gone, the context behind the other two
  // checks may not be touched.
  auto cancelled = [&] {
    return !life.alive() || _ctx.generation() != in.generation || !_ctx.mayDispatch(in.attempt);
  };
  // 1. What does not depend on the capabilities starts beside them.
  auto capsTask = rt::SharedTask<CapabilitySet>::start(_ctx.deps.executor, capabilitySet());
  // Only Automatic tuning uses the probe, while the MTU seed is requested in either mode.
  auto probe =
      in.settings.autoTuning ? _hooks.connectionProbe(in.pick, in.proxy, in.fingerprint) : std::nullopt;
  auto seed = _hooks.mtuSeed(in.pick, in.proxy, in.fingerprint);
  const CapabilitySet caps = co_await capsTask.wait();
  if (cancelled()) co_return false;

  const LegacyHosts hosts = _hosts(in.pick, caps);
  _ctx.publish({.selectedServerId = hosts.primary.id});
  // The probe and the seed go in as tasks that may still be running; launch itself does not wait
  // for them.
  const PlanInput planInput{in.settings, hosts.primary, in.proxy, in.fingerprint, in.proxyFallback,
                            in.pick,     in.skip,       caps,     probe,          seed};
  PlannedLaunch planned = co_await _hooks.plan(planInput);
  if (cancelled()) co_return false;

  const TransportPlan plan = planFor(in.settings, caps);
  std::optional<CdnLane> lane;
  // A proxy leaves the lane empty, so a CDN pick with a proxy ends in the same error as one
  // without an endpoint. The planned session has not been handed over by then and needs no
  // dropping.
  if (in.pick.viaCdn) {
    if (!in.proxy) {
      const auto& dir = _directories.dir();
      RandomSource& random = _ctx.deps.planRandom ? *_ctx.deps.planRandom : secureRandom();
      lane = planCdnLane(dir ? &*dir : nullptr, hosts.primary.id,
                         in.settings.server != ServerChoice::automatic, _hooks.rememberedCdnRoute(), random);
    }
    if (!lane) {
      _ctx.log("WSS CDN: no endpoint published");
      _hooks.endRestricted(false);
      _ctx.publish({.error = ConnectError::restrictedFailed, .mode = ConnectMode::normal});
      co_return false;
    }
  }
  if (!_ctx.mayDispatch(in.attempt)) co_return false;

  ConnectRequest request = _request(in, hosts, plan, lane, planned);
  // A full pass over the transports may follow the CDN lane.
  if (!lane && _routes.restricted() && !in.proxy && in.pick.viaTransports && plan.narrowed && !plan.tcp &&
      !_routes.fullPassDone() && !_routes.cdnTried() && !_routes.restrictedProxy() &&
      _hooks.cdnUsable(in.settings, caps)) {
    // The budget and the permission for the full pass are set together, so the 15 goes only into a
    // request that a full pass may follow.
    request.passBudgetSec = kPassBudgetSec;
    _routes.allowFullPass();
  }
  Session& session = *planned.session;
  const NetworkFlags* flags =
      _ctx.deps.endpointMemory ? _ctx.deps.endpointMemory->memory().peekFlags(session.entry.fingerprint.id())
                               : nullptr;
  request.sniFallback = sniFallbackFor(caps, lane.has_value(), flags, _ctx.now());
  request.sizeSeeds = _hooks.sizeSeeds(caps, session.entry.fingerprint, hosts.primary.id);

  // The session is filled in completely before the hand-over, because from then on the controller
  // works with it.
  session.attempt = in.attempt;
  session.generation = in.generation;
  session.mode = _routes.mode();
  session.viaRemembered = _routes.rememberedRoute().has_value();
  session.viaTransports = in.pick.viaTransports;
  session.viaCdn = in.pick.viaCdn;
  if (in.proxy) session.proxyText = in.proxy->host() + ":" + std::to_string(in.proxy->port());
  session.sinceLaunch.restart();
  session.endpoints = endpointsOf(request.endpoints);
  session.sniFallback = request.sniFallback;
  session.seeded = request.sizeSeeds.has_value();
  session.sizesAsked = session.seeded;
  // The count rises before the last wait, so a launch cancelled during that wait is counted as
  // well.
  ++in.attempt->requestsHandedOver;
  _hooks.handOver(planned.session, in.settings.killSwitch);

  co_await _fingerprints.fingerprintLookupsDone();
  // A disconnect or a newer attempt during the wait: no tunnel comes up for
  // this one, and its session, never handed to the engine, goes unsaved.
  if (cancelled()) {
    if (life.alive()) _hooks.dropSession(planned.session);
    co_return false;
  }
  auto engine = _ctx.deps.engine;
  // The request is moved away here, which is why the session copied its endpoints and SNI fallback
  // earlier.
  co_await engine->connect(std::move(request));
  co_return true;
}

ConnectRequest SessionLaunch::_request(const LaunchInput& in, const LegacyHosts& hosts,
                                       const TransportPlan& plan, const std::optional<CdnLane>& lane,
                                       const PlannedLaunch& planned) const {
  const bool restricted = _routes.restricted();
  ConnectRequest r = hostsRequest(hosts, in.credentials.username, in.credentials.password, in.proxy,
                                  in.settings.killSwitch, in.settings.publicDns);
  // A fixed server on the CDN lane has no other server to fall back to.
  if (lane && in.settings.server != ServerChoice::automatic) r.fallback = hosts.primary;
  r.tuning = planned.tuning;
  r.tuningAuto = in.settings.autoTuning;
  r.tcpPorts = in.pick.tcp();
  // The CDN lane excludes the rest: the endpoints are cleared and the return skips the transport
  // lists and R-UDP ports below.
  if (lane) {
    r.endpoints.reset();
    r.transport = "cdnws";
    r.cdnLane = lane;
    return r;
  }
  if (restricted) {
    r.transport = plan.transport();
    r.transports = plan.transports();
    r.restricted = !plan.lanes.empty();
    if (!in.proxy) r.rudpPorts = _rudpPortsFor(hosts.primary.id, plan);
  } else if (plan.narrowed && plan.tcp) {
    // Outside restricted mode the lanes stay out of the request: with TCP and one of two supported
    // lanes chosen, only "tcp" is sent.
    r.transports = std::vector<std::string>{"tcp"};
  }
  return r;
}

TransportPlan SessionLaunch::planFor(const AppSettings& settings, const CapabilitySet& caps) const {
  const auto supported = VpnTransport::restrictedSupported(caps);
  const auto chosen = chosenTransports(settings);
  TransportPlan plan;
  // The CDN lane as the sole choice gives a narrowed plan with neither TCP nor other lanes.
  if (_hooks.cdnChosen(settings) && chosen.empty()) {
    plan.tcp = false;
    plan.narrowed = true;
  } else if (!settings.autoTuning && caps.contains("transportSelect")) {
    plan.tcp = has(chosen, "tcp");
    // Walking the supported lanes keeps their order and drops a chosen lane that the engine does
    // not support.
    for (const auto& lane : supported)
      if (has(chosen, lane)) plan.lanes.push_back(lane);
    // With three supported lanes, TCP plus all three is the full set and not narrowed; TCP plus
    // two, or the three without TCP, is narrowed.
    plan.narrowed = !(plan.tcp && plan.lanes.size() == supported.size());
  } else {
    plan.lanes = supported;
  }
  plan.cdnUsable = _hooks.cdnUsable(settings, caps);
  return plan;
}

std::vector<std::string> SessionLaunch::chosenTransports(const AppSettings& settings) const {
  auto allowed = settings.allowedTransports();
  // An empty choice without the CDN lane means no limit, not nothing allowed.
  if (allowed.empty() && !_hooks.cdnChosen(settings)) return allTransports();
  if (!_caps) return allowed;
  // The empty list is what planFor takes as "CDN lane only".
  if (_hooks.cdnChosen(settings) && VpnTransport::selectable(*_caps).empty()) return {};
  return allowed;
}

asio::awaitable<CapabilitySet> SessionLaunch::capabilitySet() {
  // Calls made before the first answer is kept each ask the engine.
  if (_caps) co_return *_caps;
  auto life = _ctx.life.view();
  auto engine = _ctx.deps.engine;
  CapabilitySet caps;
  try {
    caps = co_await engine->capabilities();
  } catch (const std::exception&) {
    // A failed request looks like an engine without capabilities to this caller, and nothing is
    // kept.
    co_return CapabilitySet{};
  }
  // The helper engine answers empty when its request failed (a helper that
  // restarts, say): kept, that would turn endpoints, transports, the CDN
  // lane and tuning off for the app's life. Asked again next time instead.
  if (life.alive() && !caps.empty()) _caps = caps;
  co_return caps;
}

std::optional<std::vector<int>> SessionLaunch::_rudpPortsFor(const std::string& serverId,
                                                             const TransportPlan& plan) const {
  if (!plan.holds("udp")) return std::nullopt;
  const auto& dir = _directories.dir();
  auto ports = dir ? dir->rudpPortsOf(serverId) : std::vector<int>{};
  // A server without published ports gives none rather than an empty list, as does a directory not
  // yet loaded.
  if (ports.empty()) return std::nullopt;
  return ports;
}

// The pick's winner must be set, as it is dereferenced unchecked; launch tests the pick before it
// gets here.
LegacyHosts SessionLaunch::_hosts(const PortPick& pick, const CapabilitySet& caps) const {
  return legacyHosts(caps, _directories.dir(), pick.port, pick.candidates, *pick.winner);
}

VpnServer SessionLaunch::serverFor(const std::string& serverId) const {
  return serverRecordFor(serverId, _directories.dir());
}

}  // namespace qb::app
