// The path knowledge of one connect beside the route choice: the
// pre-connect MTU seed with its path probe, the MTU the tuning settles
// (`withMtu`), the connection probe for the Automatic tuner, and the size
// seeds of the request.

#include <algorithm>

#include "app/connection/connect_tuning.hpp"
#include "app/connection/late_helper_engine.hpp"
#include "app/connection/session_launch.hpp"
#include "helper/client/helper_vpn_engine.hpp"
#include "qb_core/mtu/mtu_policy.hpp"
#include "qb_core/mtu/path_to_server.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/tuning/auto_tuner.hpp"
#include "qb_core/tuning/mtu_history.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// A path MTU outside this range is no measurement of a real path.
constexpr int kPathMtuLow = 576;
constexpr int kPathMtuHigh = 1500;

// Both bounds count as in range: 576 and 1500 pass, 575 and 1501 do not.
bool pathInRange(int path) { return path >= kPathMtuLow && path <= kPathMtuHigh; }

}  // namespace

// Hands out a reference, so the empty list is static: it still names a live object when there is
// no diagnostics store.
const std::vector<DiagnosticsEntry>& ConnectTuning::_history() const {
  static const std::vector<DiagnosticsEntry> kNone;
  return _ctx.deps.diagnostics ? _ctx.deps.diagnostics->state() : kNone;
}

// Null when there is no endpoint memory, so a caller tests the pointer before reading through it.
// It points into the memory and is not a copy; after a wait it is looked up again by id instead of
// being kept.
const NetworkFlags* ConnectTuning::peekFlags(const std::string& networkId) const {
  return _ctx.deps.endpointMemory ? _ctx.deps.endpointMemory->memory().peekFlags(networkId) : nullptr;
}

// Decides without waiting whether a seed is possible, then starts the work in the background;
// `withMtu` waits for the result. None means no seed was attempted, while a started task may
// itself still end with none.
std::optional<rt::SharedTask<std::optional<int>>> ConnectTuning::mtuSeed(
    const PortPick& pick, const std::optional<ProxyConfig>& proxy,
    const rt::SharedTask<NetworkFingerprint>& fingerprint) {
  // Only a direct dial of an address probes the path the tunnel will take.
  if (!pick.winner || proxy || pick.lane != "direct") return std::nullopt;
  const ServerEndpoint& endpoint = pick.winner->endpoint;
  // A host name or an IPv6 address fails the dotted-IPv4 test and gets no seed, just like a relay.
  if (endpoint.kind == EndpointKind::relay || !_isIpv4(endpoint.dial)) return std::nullopt;
  return rt::SharedTask<std::optional<int>>::start(_ctx.deps.executor, _seedFor(endpoint, fingerprint));
}

// Tries the cheapest source first: a verified maximum ends the work, a fresh remembered path gives
// the seed without traffic, and only then is the path probed and stored. The parameters are taken
// by value because the coroutine runs on after `mtuSeed` has returned.
asio::awaitable<std::optional<int>> ConnectTuning::_seedFor(ServerEndpoint endpoint,
                                                            rt::SharedTask<NetworkFingerprint> fingerprint) {
  // Checked after each wait before a member is used, since this object may be gone by the time the
  // coroutine resumes.
  auto life = _ctx.life.view();
  std::optional<std::string> failure;
  try {
    const NetworkFingerprint fp = co_await fingerprint.wait();
    if (!life.alive()) co_return std::nullopt;
    // Read only up to the probe. The probe suspends the coroutine and the memory may change
    // meanwhile, so the result is stored by network id and not through this pointer.
    const NetworkFlags* flags = peekFlags(fp.id());
    // A verified maximum is better than any seed: the tuning uses it.
    if (MtuPolicy::verifiedMax(flags, _now())) co_return std::nullopt;
    if (const auto fresh = MtuPolicy::freshPath(flags, _now())) {
      // A remembered path that is out of range ends the attempt and starts no new probe: 1600, for
      // example, is logged and gives no seed.
      if (pathInRange(*fresh)) co_return MtuPolicy::seedMtu(*fresh);
      _log("mtu: no seed (remembered path MTU " + std::to_string(*fresh) + " is out of range)");
      co_return std::nullopt;
    }
    // Named: g++ 12 destroys a defaulted argument of a coroutine twice.
    ProbePathOptions options;
    // An empty result means that no probe could be made at all. A `PathProbe` without a path means
    // that one ran and learned nothing, and its cause may say why.
    const std::optional<PathProbe> probe = co_await _probePath(endpoint.dial, options);
    if (!life.alive()) co_return std::nullopt;
    if (!probe) {
      _log("mtu: no pre-connect path probe on this platform; measured through the tunnel after connecting");
      co_return std::nullopt;
    }
    std::string line = "mtu: path to " + endpoint.serverId + ": ";
    // A path out of range is logged like a missing one: 400 without a cause reads "no answer",
    // with a cause "cannot probe".
    if (probe->path && pathInRange(*probe->path)) {
      line += std::to_string(*probe->path);
    } else if (probe->cause) {
      line += "cannot probe (" + _ctx.deps.scrubbed(*probe->cause) + ")";
    } else {
      line += "no answer";
    }
    _log(line);
    if (!probe->path || !pathInRange(*probe->path)) co_return std::nullopt;
    // Stores the path itself and not the seed, so a later connect derives its seed from the path
    // again through `seedMtu`.
    _rememberPath(fp.id(), *probe->path, _now());
    co_return MtuPolicy::seedMtu(*probe->path);
  } catch (const std::exception& e) {
    failure = rt::errorText(e);
  }
  // Reached only through the handler, because the try block returns on each of its own ways out;
  // `failure` therefore holds a text here.
  if (life.alive()) _log("mtu: no seed (" + _ctx.deps.scrubbed(*failure) + ")");
  co_return std::nullopt;
}

asio::awaitable<std::optional<PathProbe>> ConnectTuning::_probePath(std::string dial,
                                                                    ProbePathOptions options) {
  const std::optional<MtuSender> sender = _ctx.deps.tuning.mtuSeedSender;
  if (!sender) co_return std::nullopt;
  // Shared between this frame and the callback, so that every copy of the callback writes to the
  // same place and the text can be read after the probe ends.
  auto cause = std::make_shared<std::optional<std::string>>();
  auto keep = [cause](const std::string& text) {
    // The first reported cause is kept; later ones do not replace it.
    if (!*cause) *cause = text;
  };
  PathProbe result;
  result.path = co_await probePathToServer(*sender, std::move(dial), options.attempts, options.budget, keep,
                                           options.sizes);
  result.cause = *cause;
  co_return result;
}

// Path and time are written together, so that a new path never carries the time of an older one.
// Without an endpoint memory the call does nothing.
void ConnectTuning::_rememberPath(const std::string& networkId, int path, MillisTime at) {
  if (!_ctx.deps.endpointMemory) return;
  NetworkFlags& flags = _ctx.deps.endpointMemory->memory().flags(networkId);
  flags.pathToServerMtu = path;
  flags.pathToServerMtuAt = at;
  _ctx.deps.endpointMemory->scheduleSave();
}

// Needs both the announced "setMtu" and a helper engine behind the current one; either alone is
// not enough. `withMtu` runs no trials when this holds.
bool ConnectTuning::_liveMtu(const CapabilitySet& caps) const {
  return caps.contains("setMtu") && helperEngineBehind(_ctx.deps.engine.get()) != nullptr;
}

// The ceiling that fits whichever lane of the plan ends up in use, hence the lowest one. None when
// the plan uses TCP or can use the CDN, or when no lane has a ceiling.
std::optional<int> ConnectTuning::rudpLaneCeiling(const AppSettings& settings, const CapabilitySet& caps,
                                                  std::optional<int> path) const {
  const TransportPlan plan = _launch.planFor(settings, caps);
  if (plan.tcp || plan.cdnUsable) return std::nullopt;
  std::optional<int> least;
  // Lanes without a ceiling are skipped. The first ceiling found is compared with itself and later
  // ones can only lower it: 1400 and then 1360 gives 1360.
  for (const std::string& lane : plan.lanes)
    if (const auto ceiling = MtuPolicy::rudpBulkCeiling(lane, path))
      least = std::min(least.value_or(*ceiling), *ceiling);
  return least;
}

// Settles the MTU to request, whether it is a trial and whether it is verified after connecting.
// Each early return still carries the caller's profile unchanged.
asio::awaitable<MtuChoice> ConnectTuning::withMtu(WithMtuInput in) {
  MtuChoice choice;
  choice.profile = in.profile;
  // An engine that cannot apply an MTU gets none: nothing to wait for.
  if (!in.caps.contains("mtu")) co_return choice;
  auto life = _ctx.life.view();
  std::optional<int> seed;
  // Must come before the flags are read: the seed step may store a path that the ceilings below
  // depend on, and no wait follows, so `flags` is not held across a suspension.
  if (in.seed) seed = co_await in.seed->wait();
  if (!life.alive()) co_return choice;
  const std::string netId = in.fingerprint.id();
  const NetworkFlags* flags = peekFlags(netId);
  const MillisTime now = _now();
  const std::optional<int> fresh = MtuPolicy::freshPath(flags, now);

  std::optional<int> udpCeiling;
  if (in.direct && in.profile.udpAcceleration && in.caps.contains("udpAcceleration"))
    udpCeiling = MtuPolicy::udpCeiling(fresh);
  std::optional<int> laneCeiling;
  if (in.laneSettings) laneCeiling = rudpLaneCeiling(*in.laneSettings, in.caps, fresh);
  // With both ceilings known the lower one counts, so 1400 and 1360 give 1360; with one known it
  // stands alone.
  std::optional<int> ceiling = udpCeiling ? udpCeiling : laneCeiling;
  if (udpCeiling && laneCeiling) ceiling = std::min(*udpCeiling, *laneCeiling);

  // Trials are the default. An engine whose MTU can be changed live needs none at connect, and an
  // Automatic connect on a device with constrained power skips them.
  bool trials = true;
  if (_liveMtu(in.caps)) {
    trials = false;
  } else if (in.automatic && _ctx.deps.devicePower) {
    trials = !_ctx.deps.devicePower->state().verdict.constrained();
  }
  const auto [requested, trial] =
      MtuPolicy::requestMtu(in.automatic, flags, trials, AutoTuner::measuredMtu(in.fingerprint, in.history),
                            now, in.profile.mtu, seed, ceiling);
  _logMtuRequest(in, requested, trial, seed, ceiling, flags, now);

  const std::optional<int> verified = MtuPolicy::verifiedMax(flags, now);
  // The first matching case decides. A manual MTU is not verified and a trial is. A request below
  // the emergency floor is verified unless the network is marked hostile. After that it depends on
  // whether a verified maximum exists.
  bool verify = false;
  if (!in.automatic) {
    verify = false;
  } else if (trial) {
    verify = true;
  } else if (requested < MtuPolicy::kEmergencyFloor && !(flags && flags->mtuHostile)) {
    verify = true;
  } else if (!verified) {
    // A seed normally calls for a measurement, but not when the request already sits at the
    // ceiling and the last reading reached it. With seed 1420, ceiling and request 1380 and a last
    // reading of 1380, `verify` stays false unless the emergency flag is set.
    const bool reaches = ceiling && *ceiling == requested &&
                         MtuPolicy::lastReadingAtLeast(in.fingerprint, in.history, requested, now);
    verify = (seed && !reaches) || (flags && flags->mtuEmergency);
  } else {
    verify = MtuPolicy::testDue(flags, ceiling, now, requested);
  }
  if (requested != in.profile.mtu) choice.profile = in.profile.copyWith({.mtu = requested});
  // The seed step may just have stored a path.
  choice.path = MtuPolicy::freshPath(peekFlags(netId), _now());
  choice.trial = trial;
  choice.verify = verify;
  // Carries the combined ceiling, so it may come from an R-UDP lane and not from UDP acceleration.
  // A manual choice leaves it empty, although the ceiling was used for the logged advice.
  if (in.automatic) choice.udpCeiling = ceiling;
  co_return choice;
}

// A manual MTU is logged at every call, an Automatic one only when it differs from the profile's.
void ConnectTuning::_logMtuRequest(const WithMtuInput& in, int requested, bool trial, std::optional<int> seed,
                                   std::optional<int> ceiling, const NetworkFlags* flags,
                                   MillisTime now) const {
  if (!in.automatic) {
    std::string line = "mtu: manual " + std::to_string(requested) +
                       (in.untouched ? " (the default; not set by the user)" : " applied as set");
    // With manual 1500 and an advisory of 1400 equal to the ceiling, the line ends in "(Automatic
    // would use 1400: UDP path budget)".
    if (const auto advisory = MtuPolicy::manualAdvisory(flags, now, requested, seed, ceiling))
      line += " (Automatic would use " + std::to_string(*advisory) + ": " +
              (ceiling && *advisory == *ceiling ? "UDP path budget" : "measured path") + ")";
    _log(line);
    return;
  }
  if (requested == in.profile.mtu) return;
  std::string line =
      "mtu: request " + std::to_string(requested) + " instead of " + std::to_string(in.profile.mtu);
  // A trial hides the seed: when both apply, only "(trial)" is written.
  if (trial) {
    line += " (trial)";
  } else if (seed) {
    line += " (seed " + std::to_string(*seed) + ")";
  }
  if (ceiling) line += " (UDP ceiling " + std::to_string(*ceiling) + ")";
  _log(line);
}

// Starts a task in every case. The reasons not to probe are checked inside it, once the
// fingerprint is known, and show as an empty `ConnectionProbe`.
std::optional<rt::SharedTask<ConnectionProbe>> ConnectTuning::connectionProbe(
    const PortPick& pick, const std::optional<ProxyConfig>& proxy,
    const rt::SharedTask<NetworkFingerprint>& fingerprint) {
  return rt::SharedTask<ConnectionProbe>::start(_ctx.deps.executor,
                                                _probeConnections(pick, proxy, fingerprint));
}

asio::awaitable<ConnectionProbe> ConnectTuning::_probeConnections(
    PortPick pick, std::optional<ProxyConfig> proxy, rt::SharedTask<NetworkFingerprint> fingerprint) {
  auto life = _ctx.life.view();
  const NetworkFingerprint fp = co_await fingerprint.wait();
  if (!life.alive() || pick.viaCdn || pick.lane == "cdn") co_return ConnectionProbe{};
  // Each network is probed once; its first probe serves every later connect.
  const DiagnosticsEntry* newest = nullptr;
  // On equal times the later entry in the list wins, because of the `>=`.
  for (const DiagnosticsEntry& e : _history())
    if (e.probe && e.fingerprint.id() == fp.id() && (!newest || e.time >= newest->time)) newest = &e;
  // The first field tells a reused result (false) from one measured now (true).
  if (newest) co_return ConnectionProbe{false, newest->probe};
  if (!pick.winner || !_ctx.deps.tuning.connectionProbe) co_return ConnectionProbe{};
  // Bound to the picked endpoint and port, so that the probe tests the address this connect has
  // chosen.
  const VpnServer server =
      _launch.serverFor(pick.winner->endpoint.serverId).withEndpoint(pick.winner->endpoint, pick.port);
  // Copied into the coroutine's frame, so the callable lives through the wait; no member is used
  // after it.
  auto probe = _ctx.deps.tuning.connectionProbe;
  ConnectionProbeResult result = co_await probe(server, proxy);
  co_return ConnectionProbe{true, std::move(result)};
}

// None means that no sizes are negotiated. Empty seeds mean that they are, but nothing is known
// beforehand, as on a network without a public prefix, where no cache lookup is made.
std::optional<SizeSeeds> ConnectTuning::sizeSeedsFor(const CapabilitySet& caps,
                                                     const NetworkFingerprint& fingerprint,
                                                     const std::string& serverId) {
  if (!caps.contains("negotiatedSizes") || !_ctx.deps.tuning.negotiatedSizesGate) return std::nullopt;
  if (!fingerprint.publicPrefix || !_ctx.deps.sizeSeeds) return SizeSeeds{};
  return _ctx.deps.sizeSeeds->cache().seedsFor(fingerprint.id(), serverId, _now());
}

// Four groups of one to three ASCII digits joined by dots and nothing
// around them, with no range check ("300.1.2.999" counts). Matched by hand:
// a regular expression here started the C++ library's locale and string
// streams at the first connect.
bool ConnectTuning::_isIpv4(const std::string& host) {
  std::size_t at = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (at >= host.size() || host[at] != '.') return false;
      ++at;
    }
    std::size_t digits = 0;
    // Stops after three digits, so "1234.1.1.1" fails at the next dot check, where it finds "4".
    while (at < host.size() && digits < 3 && host[at] >= '0' && host[at] <= '9') {
      ++at;
      ++digits;
    }
    if (digits == 0) return false;
  }
  return at == host.size();
}

}  // namespace qb::app
