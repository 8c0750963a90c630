// The tuning decision of one connect the controller launches itself: the
// profile of the request (the Automatic tuner's or the user's), its MTU, the
// "connect plan: " line, the session record it starts and the session it
// builds; with the small helpers it shares (power check, host kind, record
// time, manual measurement gate, platform MTU ceiling).

#include <set>
#include <utility>

#include "app/connection/connect_tuning.hpp"
#include "app/connection/late_helper_engine.hpp"
#include "app/connection/mtu_memory.hpp"
#include "helper/client/helper_vpn_engine.hpp"
#include "qb_core/mtu/mtu_policy.hpp"
#include "qb_core/tuning/auto_tuner.hpp"
#include "qb_core/tuning/mtu_history.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kEntrySchema = 2;

// One named knob is enough. _planAuto asks this before it hands the launch a profile; an engine
// that names none, or an empty set, gets no profile, while the record still keeps the planned one.
bool namesAnyKnob(const CapabilitySet& caps) {
  for (std::string_view knob : kTuningKnobNames)
    if (caps.contains(knob)) return true;
  return false;
}

// Both plans append this last, so with no skipped ports the plan line simply ends after its own
// text.
std::string failedPortsText(const RouteSet& failed) {
  if (failed.empty()) return {};
  return ", failed ports " + routesText(failed);
}

}  // namespace

ConnectTuning::ConnectTuning(const ControllerContext& ctx, Parts parts, Hooks hooks)
    : _ctx(ctx), _launch(parts.launch), _mtuMemory(parts.mtuMemory), _hooks(std::move(hooks)) {}

std::optional<double> ConnectTuning::accountPlanLimit() const {
  // The plan speed of the account is in decimal megabits; the tuner's in
  // binary ones.
  constexpr double kPlanMbpsFactor = 1.048576;
  // Without an account, or with one that states no download speed, the tuner gets no limit at all
  // rather than a limit of zero.
  if (!_ctx.view().account || !_ctx.view().account->planMbpsDown) return std::nullopt;
  return static_cast<double>(*_ctx.view().account->planMbpsDown) * kPlanMbpsFactor;
}

// Two cases refuse the test: a best profile that is neither degraded nor unmeasured, whatever the
// power state, and any other decision while power is constrained. So a best profile that has
// degraded is tested again, but only when the device can afford it.
bool ConnectTuning::quickTestWanted(const TuningDecision& decision, bool powerConstrained) {
  // The best known profile, measured and holding up, needs no new test.
  if (decision.reason == TuningReason::best && !decision.degraded && !decision.unmeasured) return false;
  return !powerConstrained;
}

// The plan line carries this word beside the server's id, so the host itself stays out of that
// line.
std::string ConnectTuning::hostKind(const std::string& host) { return _isIpv4(host) ? "ip" : "name"; }

// Steps forward one millisecond at a time until it meets a free value: with the clock at 1000 and
// records at 1000 and 1001, the result is 1002. It may therefore run slightly ahead of the clock.
MillisTime ConnectTuning::uniqueNow(const std::vector<DiagnosticsEntry>& history) const {
  std::set<MillisTime> taken;
  for (const DiagnosticsEntry& e : history) taken.insert(e.time);
  MillisTime time = _now();
  // The time is a record's identity: no two may share one.
  while (taken.contains(time)) time += std::chrono::milliseconds(1);
  return time;
}

// One of the three bounds whose minimum _sessionStep takes for the session's MTU.
int ConnectTuning::platformMtuCeiling() const { return 1500; }

// Without a power monitor the device counts as unconstrained. `who` is "auto" or "manual", after
// the plan that asks. Once resumed, this coroutine reads only its locals, so it may outlive the
// controller; the callers must check their own life view before they touch a member.
asio::awaitable<bool> ConnectTuning::powerSaving(std::string who) {
  if (!_ctx.deps.devicePower) co_return false;
  auto monitor = _ctx.deps.devicePower;
  // The log, not the controller: the check may end after the controller.
  auto write = [log = _ctx.deps.log](std::string_view line) {
    if (log) log->write(line);
  };
  const AutoPowerVerdict verdict = co_await monitor->check(
      _hooks.thermalHint ? _hooks.thermalHint() : std::nullopt, write, std::move(who));
  co_return verdict.constrained();
}

// Judged from the transport alone: Wi-Fi and Ethernet both count as not metered.
bool ConnectTuning::_meteredForManual(const NetworkFingerprint& fingerprint) const {
  return fingerprint.transport == Transport::cellular;
}

// Decides whether a manual session measures its MTU. The first measurement skips both the metered
// and the power gate; later ones must pass both, the cheap check first and the one that waits
// second. `history` is a reference into the caller's frame, which stays alive because the caller
// awaits this.
asio::awaitable<bool> ConnectTuning::_manualMeasureDue(NetworkFingerprint fingerprint,
                                                       const std::vector<DiagnosticsEntry>& history) {
  // The first measurement of this app start, or on a new network, runs.
  if (!_mtuMemory.measured() || !MtuPolicy::mtuTested(fingerprint, history)) co_return true;
  auto life = _ctx.life.view();
  if (_meteredForManual(fingerprint)) {
    _log(
        "mtu: manual: no display measurement on a metered network (only the first of this app start or on a "
        "new network)");
    co_return false;
  }
  const bool saving = co_await powerSaving("manual");
  // Must come before the log call, which uses the controller. False here also means "gone", so
  // _planManual checks its own life view after this returns.
  if (!life.alive()) co_return false;
  if (saving) {
    _log("mtu: manual: no display measurement while the device saves energy");
    co_return false;
  }
  co_return true;
}

// Gives advice only: _planManual prints the result in the plan line and never puts it into the
// profile.
std::optional<MtuRecommendation> ConnectTuning::manualRecommendation(const AppSettings& settings,
                                                                     const std::string& networkId,
                                                                     bool viaProxy) const {
  return MtuPolicy::manualRecommendation(peekFlags(networkId), _now(), settings.allowedTransports(),
                                         settings.manualTuning.udpAcceleration, viaProxy);
}

// Throws when no tuner was wired, instead of planning with defaults. Only the automatic plan comes
// here, so manual connects work without one.
AutoTuner& ConnectTuning::_tuner() {
  if (!_ctx.deps.tuning.autoTuner) throw UnimplementedError("override at startup");
  return *_ctx.deps.tuning.autoTuner;
}

// Runs one of the two plans to a draft, then turns the draft into a session. A plan whose
// controller has gone returns an empty draft, which is not marked as such; the life check after
// the branches is what keeps it from becoming a session.
asio::awaitable<PlannedLaunch> ConnectTuning::plan(PlanInput in) {
  // A copy: the record time and the tuner must see the same history.
  const std::vector<DiagnosticsEntry> history = _history();
  // Fixed before any wait, so the record's identity and the tuner's idea of "now" are the same
  // moment, however long the probe or the MTU search takes.
  const MillisTime time = uniqueNow(history);
  auto life = _ctx.life.view();
  // Statements, not a conditional: g++ 12 mishandles temporaries of a
  // co_await inside one.
  PlanDraft draft;
  if (in.settings.autoTuning) {
    draft = co_await _planAuto(in, history, time);
  } else {
    draft = co_await _planManual(in, history, time);
  }
  // Gone meanwhile: no session; the launch sees it and stops.
  if (!life.alive()) co_return PlannedLaunch{};
  // Has no wait of its own, so the life check just above holds for the whole step.
  co_return _sessionStep(in, std::move(draft));
}

asio::awaitable<PlanDraft> ConnectTuning::_planAuto(const PlanInput& in,
                                                    const std::vector<DiagnosticsEntry>& history,
                                                    MillisTime time) {
  auto life = _ctx.life.view();
  // A probe already given for this connect is reused; otherwise one is asked for before the
  // fingerprint is awaited. Without a task the default ConnectionProbe goes to the tuner.
  auto probeTask = in.probe ? in.probe : connectionProbe(in.pick, in.proxy, in.fingerprint);
  const NetworkFingerprint fp = co_await in.fingerprint.wait();
  ConnectionProbe probe;
  if (probeTask) probe = co_await probeTask->wait();
  // Repeated after the waits in this method, since the next lines read the controller's view and
  // hooks again.
  if (!life.alive()) co_return PlanDraft{};
  const std::optional<double> planLimit = accountPlanLimit();
  const bool power = co_await powerSaving("auto");
  if (!life.alive()) co_return PlanDraft{};
  const bool viaProxy = in.proxy.has_value();
  // A proxied connect has a lane of its own, whatever lane the race picked. _sessionStep writes
  // the same value into the record; change both together.
  const std::string lane = viaProxy ? "proxy" : in.pick.lane;
  const bool helperEngine = helperEngineBehind(_ctx.deps.engine.get()) != nullptr;
  const TuningDecision decision =
      _tuner().decide(fp, history, helperEngine, lane, time, planLimit, probe.result, in.primary.id,
                      Capabilities(in.caps.begin(), in.caps.end()),
                      AutoTuner::Options{.explore = true, .powerConstrained = power});
  // Named: g++ 12 destroys a temporary inside a co_await expression twice.
  WithMtuInput mtuIn{
      decision.profile, fp,   history, in.caps, in.mtuSeed, true, !viaProxy && in.pick.lane == "direct",
      std::nullopt,     false};
  // The result's profile, not the tuner's, is what the plan line, the record and the engine get
  // from here on.
  MtuChoice choice = co_await withMtu(std::move(mtuIn));
  if (!life.alive()) co_return PlanDraft{};

  std::string line = "connect plan: " + in.primary.id + " " + hostKind(in.primary.host) + " port " +
                     std::to_string(in.pick.port) + ", " + std::string(name(decision.reason)) + " " +
                     choice.profile.summary();
  if (decision.capped) line += " (capped by the probe)";
  if (!decision.why.empty()) line += " [" + decision.why + "]";
  line += ", probe " + (probe.result ? probe.result->toString() : std::string("null"));
  _log(line + failedPortsText(in.skip));

  PlanDraft draft;
  // Has to read the profile before the next line moves `choice` into the draft.
  draft.entry = _entryOf(in, fp, choice.profile, time);
  draft.choice = std::move(choice);
  DiagnosticsEntry& entry = draft.entry;
  entry.explored = decision.reason == TuningReason::explore;
  // A result that is not fresh still took part in the decision above, but is not recorded again
  // with this entry.
  if (probe.fresh) entry.probe = probe.result;
  if (!decision.why.empty()) entry.tunerWhy = decision.why;
  entry.planLimitMbps = planLimit;
  entry.referenceProfile = true;
  entry.port = in.pick.port;
  if (namesAnyKnob(in.caps)) draft.tuning = draft.choice.profile;
  draft.measure = quickTestWanted(decision, power);
  co_return draft;
}

asio::awaitable<PlanDraft> ConnectTuning::_planManual(const PlanInput& in,
                                                      const std::vector<DiagnosticsEntry>& history,
                                                      MillisTime time) {
  auto life = _ctx.life.view();
  const NetworkFingerprint fp = co_await in.fingerprint.wait();
  if (!life.alive()) co_return PlanDraft{};
  const bool viaProxy = in.proxy.has_value();
  std::optional<MtuRecommendation> advice;
  // A user's own MTU needs no advice, so none is looked up and the line says only "(as set)".
  if (!in.settings.manualMtuSet) advice = manualRecommendation(in.settings, fp.id(), viaProxy);
  const TuningProfile profile = in.settings.manualProfile().clamped().forProxy(viaProxy);
  std::optional<AppSettings> laneSettings;
  if (!viaProxy) laneSettings = in.settings;
  WithMtuInput mtuIn{profile,
                     fp,
                     history,
                     in.caps,
                     in.mtuSeed,
                     false,
                     !viaProxy && in.pick.lane == "direct",
                     laneSettings,
                     !in.settings.manualMtuSet};
  MtuChoice choice = co_await withMtu(std::move(mtuIn));
  if (!life.alive()) co_return PlanDraft{};
  const bool due = co_await _manualMeasureDue(fp, history);
  if (!life.alive()) co_return PlanDraft{};

  std::string line = "connect plan: " + in.primary.id + " " + hostKind(in.primary.host) + " port " +
                     std::to_string(in.pick.port) + ", manual " + choice.profile.summary() + " ";
  if (in.settings.manualMtuSet) {
    line += "(as set)";
  } else {
    // With a default of 1400, a measured 1420 and a cap of 1380 this reads "(as set; MTU not set
    // by the user: the default 1400; measured 1420 is advice (1380 for this connection method))".
    line += "(as set; MTU not set by the user: the default " + std::to_string(choice.profile.mtu);
    if (advice) {
      line += "; measured " + std::to_string(advice->measured) + " is advice";
      if (advice->capped) line += " (" + std::to_string(advice->mtu) + " for this connection method)";
    }
    line += ")";
  }
  if (viaProxy) line += ", via proxy";
  _log(line + failedPortsText(in.skip));

  PlanDraft draft;
  draft.entry = _entryOf(in, fp, choice.profile, time);
  draft.choice = std::move(choice);
  draft.entry.automatic = false;
  // With an empty port list the record's port is left alone, although the plan line prints one;
  // the automatic plan records its port in either case.
  if (!in.pick.ports.empty()) draft.entry.port = in.pick.port;
  draft.tuning = draft.choice.profile;
  // The bound is the MTU of the user's clamped profile, taken before withMtu had its say, so
  // _sessionStep can limit the session by what was set.
  draft.manualCeiling = profile.mtu;
  draft.manualMeasureDue = due;
  co_return draft;
}

// The fields both plans share. It marks the record automatic; _planManual turns that off
// afterwards.
DiagnosticsEntry ConnectTuning::_entryOf(const PlanInput& in, const NetworkFingerprint& fp,
                                         const TuningProfile& profile, MillisTime time) const {
  DiagnosticsEntry entry;
  entry.time = time;
  entry.fingerprint = fp;
  entry.profile = profile;
  entry.automatic = true;
  entry.serverId = in.primary.id;
  entry.proxyFallback = in.proxyFallback;
  // A port that gave no time is kept with an empty value, so the record still shows it was tried.
  for (const auto& [port, took] : in.pick.portProbes) {
    std::optional<DiagnosticsEntry::Millis> ms;
    if (took) ms = std::chrono::duration_cast<DiagnosticsEntry::Millis>(*took);
    entry.portProbes.emplace_back(port, ms);
  }
  entry.schema = kEntrySchema;
  return entry;
}

// Completes the record from the race result, then builds the session's tuning from it. `entry`
// refers into `draft` and is moved out in the last statement, so anything that reads the record
// belongs before that.
PlannedLaunch ConnectTuning::_sessionStep(const PlanInput& in, PlanDraft draft) {
  DiagnosticsEntry& entry = draft.entry;
  const bool automatic = in.settings.autoTuning;
  const bool viaProxy = in.proxy.has_value();
  if (in.pick.winner) {
    entry.endpoint = in.pick.winner->endpoint.dial;
    entry.endpointKind = in.pick.winner->endpoint.kind;
  }
  if (in.pick.tcpTime)
    entry.endpointTcpMs = std::chrono::duration_cast<std::chrono::milliseconds>(*in.pick.tcpTime).count();
  entry.lane = viaProxy ? "proxy" : in.pick.lane;
  if (viaProxy) entry.proxySource = in.pick.proxySource.value_or("manual");
  if (draft.choice.path) entry.pathToServerMtu = *draft.choice.path;
  entry.mtuEmergency = automatic && entry.profile.mtu < MtuPolicy::kEmergencyFloor;
  entry.link = _userLink(entry.fingerprint);

  SessionTuning tuning;
  // An automatic session always measures. A manual one at or above the emergency floor follows
  // _manualMeasureDue; below the floor the SessionTuning default stands.
  if (automatic) {
    tuning.measureMtu = true;
  } else if (entry.profile.mtu >= MtuPolicy::kEmergencyFloor) {
    tuning.measureMtu = draft.manualMeasureDue;
  }
  tuning.mtuPlanned = in.caps.contains("mtu");
  tuning.mtuTrial = draft.choice.trial;
  tuning.mtuVerify = draft.choice.verify;
  tuning.liveMtu = _liveMtu(in.caps);
  // The smallest bound wins: a manual 1400 with a UDP ceiling of 1380 gives 1380, and an automatic
  // plan without a UDP ceiling gives 1500.
  tuning.mtu = std::min(
      {automatic ? 1500 : draft.manualCeiling, draft.choice.udpCeiling.value_or(1500), platformMtuCeiling()});
  tuning.viaProxy = viaProxy;
  // The port in use is not counted: three ports leave 2, and an empty list gives 0 rather than -1.
  tuning.portsLeft = in.pick.ports.empty() ? 0 : static_cast<int>(in.pick.ports.size()) - 1;
  tuning.failedPorts = in.skip;
  tuning.winner = in.pick.winner;
  tuning.sinceRace = in.pick.clock;
  return PlannedLaunch{std::make_shared<Session>(std::move(entry), draft.measure, std::move(tuning)),
                       std::move(draft.tuning)};
}

}  // namespace qb::app
