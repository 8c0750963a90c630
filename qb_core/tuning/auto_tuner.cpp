#include "qb_core/tuning/auto_tuner.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

#include "qb_core/tuning/overhead_model.hpp"
#include "qb_core/tuning/tuner_evidence.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Rows = TunerEvidence::Rows;

constexpr int kBestConnections = 8;
constexpr int kHalfFloor = 4;
constexpr int kStrongCount = 2;
constexpr int kCompressionDownMbps = 20;
constexpr int kRetryDays = 3;
constexpr int kDemotionSessions = 3;
constexpr std::string_view kReferenceNote = "UDP accel and QoS off (Automatic reference profile)";

bool olderThan(MillisTime time, MillisTime now, std::chrono::milliseconds age) { return now - time >= age; }

std::string joinNotes(const std::vector<std::string>& notes) {
  std::string out;
  for (const std::string& note : notes) {
    if (note.empty()) continue;
    if (!out.empty()) out += "; ";
    out += note;
  }
  return out;
}

std::string twoDecimals(double v) {
  char out[64];
  std::snprintf(out, sizeof out, "%.2f", v);
  return out;
}

// This network's records, oldest first.
Rows networkRecords(const NetworkFingerprint& fingerprint, const History& history) {
  const std::string id = fingerprint.id();
  Rows out;
  for (const DiagnosticsEntry& e : history)
    if (e.fingerprint.id() == id) out.push_back(&e);
  std::stable_sort(out.begin(), out.end(),
                   [](const DiagnosticsEntry* a, const DiagnosticsEntry* b) { return a->time < b->time; });
  return out;
}

bool tunnelledLane(const std::optional<std::string>& lane) {
  return lane == "proxy" || lane == "relay" || lane == "cdn";
}

// Connection count, "×", " half", " compress": "8× half".
std::string nameOf(const TuningProfile& p) {
  std::string out = std::to_string(p.maxConnections) + "\u00d7";
  if (p.halfConnection) out += " half";
  if (p.compression) out += " compress";
  return out;
}

// The knobs that shapes ignore are chosen per connect.
TuningProfile shapeOf(const TuningProfile& p) {
  return p.copyWith(
      {.udpAcceleration = true, .additionalConnectionIntervalSec = 1, .mtu = 1400, .qos = true});
}

bool halfWithFewConnections(const TuningProfile& p) {
  return p.halfConnection && p.maxConnections >= 2 && p.maxConnections <= 3;
}

}  // namespace

std::string_view name(UdpVerdict v) noexcept {
  constexpr std::string_view names[] = {"preferred", "trial", "worse", "blocked", "proxy", "unsupported"};
  return names[static_cast<int>(v)];
}

std::string_view name(CompressionVerdict v) noexcept {
  constexpr std::string_view names[] = {"untested",  "accepted",  "rejected",
                                        "notNeeded", "noCpuData", "unsupported"};
  return names[static_cast<int>(v)];
}

std::string_view name(TuningReason r) noexcept {
  constexpr std::string_view names[] = {"unsupported", "noHistory", "defaults",
                                        "fallback",    "best",      "explore"};
  return names[static_cast<int>(r)];
}

std::string TuningDecision::toString() const {
  std::string out = "TuningDecision(" + std::string(name(reason)) + ", " + profile.summary();
  if (capped) out += ", capped";
  if (!why.empty()) out += ": " + why;
  return out + ")";
}

RandomBelow seededRandom(std::uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine](std::uint32_t bound) -> std::uint32_t {
    if (bound <= 1) return 0;
    // Rejection keeps the draw uniform whatever the library's distributions do.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    std::uint64_t x;
    do x = (*engine)();
    while (x >= limit);
    return static_cast<std::uint32_t>(x % bound);
  };
}

RandomBelow systemRandom() {
  std::uint64_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) seed = std::random_device{}();
  return seededRandom(seed);
}

double AutoTuner::switchMarginFor(Transport transport) noexcept {
  return transport == Transport::cellular ? 0.15 : 0.08;
}

std::string AutoTuner::halfRaisedNote(int connections) {
  return "half needs " + std::to_string(kHalfFloor) + " connections: raised from " +
         std::to_string(connections) + "\u00d7";
}

// ---- Verdicts

bool AutoTuner::udpEvidence(const DiagnosticsEntry& e, const NetworkFingerprint& fingerprint,
                            const std::optional<std::string>& serverId) {
  return e.fingerprint == fingerprint && e.automatic && !e.fingerprint.proxy &&
         e.endpointKind != EndpointKind::relay && !tunnelledLane(e.lane) && e.session && !e.duringSetup &&
         e.serverId == serverId;
}

bool AutoTuner::udpDemoted(const NetworkFingerprint& fingerprint, const History& history, MillisTime now,
                           const std::optional<std::string>& serverId) {
  Rows watched;
  for (const DiagnosticsEntry* e : networkRecords(fingerprint, history))
    if (e->automatic && e->profile.udpAcceleration && e->udpWatchedS > 0 && e->serverId == serverId)
      watched.push_back(e);
  if (watched.size() < kDemotionSessions) return false;
  Rows newest(watched.end() - kDemotionSessions, watched.end());
  bool allFailed =
      std::all_of(newest.begin(), newest.end(), [](const DiagnosticsEntry* e) { return e->udpFailed(); });
  return allFailed && !olderThan(newest.back()->time, now, 24h);
}

std::pair<UdpVerdict, std::string> AutoTuner::udpVerdict(const NetworkFingerprint& fingerprint,
                                                         const History& history, MillisTime now,
                                                         const std::optional<std::string>& serverId,
                                                         const Capabilities& capabilities) {
  if (!capabilities.contains("udpAcceleration")) return {UdpVerdict::unsupported, ""};
  if (fingerprint.proxy) return {UdpVerdict::proxy, "UDP off: proxy"};
  if (udpDemoted(fingerprint, history, now, serverId))
    return {UdpVerdict::blocked, "UDP off: it did not come up in the last " +
                                     std::to_string(kDemotionSessions) + " sessions with " +
                                     serverId.value_or("")};

  Rows evidence;
  for (const DiagnosticsEntry& e : history)
    if (udpEvidence(e, fingerprint, serverId) && !olderThan(e.time, now, 7 * 24h)) evidence.push_back(&e);
  std::stable_sort(evidence.begin(), evidence.end(),
                   [](const DiagnosticsEntry* a, const DiagnosticsEntry* b) { return a->time < b->time; });
  Rows overUdp, overTcp;
  for (const DiagnosticsEntry* e : evidence) {
    if (e->profile.udpAcceleration && e->udpActiveSeen) overUdp.push_back(e);
    if ((!e->profile.udpAcceleration && e->udpDemoted) || e->udpFailed()) overTcp.push_back(e);
  }
  auto scores = [](const Rows& rows) {
    std::vector<double> out;
    for (const DiagnosticsEntry* e : rows)
      if (!e->failed && e->reconnects <= 2) out.push_back(e->session ? e->stability() : 1.0);
    return tuner::lastOf(out);
  };
  std::vector<double> su = scores(overUdp), st = scores(overTcp);

  if (su.size() < 2 || st.size() < 2) {
    if (overUdp.size() >= 2 && st.size() < 2) {
      bool stalling = std::all_of(overUdp.end() - 2, overUdp.end(), [](const DiagnosticsEntry* e) {
        return e->session && e->session->stallsPerHour() >= 2;
      });
      Rows network = networkRecords(fingerprint, history);
      bool newestClean = !network.empty() && !network.back()->failed && network.back()->reconnects < 3;
      if (stalling && newestClean)
        return {UdpVerdict::trial, "UDP off once: UDP sessions stall, measuring TCP to compare"};
    }
    return {UdpVerdict::preferred, "UDP accel (no TCP-in-TCP)"};
  }
  double mu = tuner::mean(su), mt = tuner::mean(st);
  std::string comparison = "stability " + twoDecimals(mu) + " vs TCP " + twoDecimals(mt);
  // Scores are positive, so the ratio is finite.
  double ratio = mu / mt;
  if (ratio >= 0.85) return {UdpVerdict::preferred, "UDP accel (no TCP-in-TCP; " + comparison + ")"};
  return {UdpVerdict::worse, "UDP off: UDP sessions scored " + comparison + " (" + tuner::pct(ratio) + ")"};
}

CompressionVerdict AutoTuner::compressionVerdict(const NetworkFingerprint& fingerprint,
                                                 const History& history, MillisTime now,
                                                 const std::set<std::string>& knobNames) {
  if (!knobNames.contains("compression")) return CompressionVerdict::unsupported;
  Rows network = networkRecords(fingerprint, history);
  Rows plain;
  for (const DiagnosticsEntry* e : network)
    if (!e->profile.compression && e->hasMeasuredSpeed() && !e->duringSetup && !e->failed &&
        e->reconnects < 3)
      plain.push_back(e);
  if (plain.empty()) return CompressionVerdict::notNeeded;
  if (plain.back()->downMbps.value_or(0) >= kCompressionDownMbps) return CompressionVerdict::notNeeded;

  Rows trials;
  for (const DiagnosticsEntry* e : network) {
    bool judged = (e->hasMeasuredSpeed() && !e->duringSetup) || e->failed || e->reconnects >= 3;
    if (e->automatic && e->profile.compression && judged && !olderThan(e->time, now, 7 * 24h))
      trials.push_back(e);
  }
  if (trials.empty()) {
    bool anyCpu =
        std::any_of(history.begin(), history.end(), [](const DiagnosticsEntry& e) { return e.cpuAvg; });
    return anyCpu ? CompressionVerdict::untested : CompressionVerdict::noCpuData;
  }
  const DiagnosticsEntry& trial = *trials.back();
  if (trial.failed || trial.reconnects >= 3 || !trial.cpuAvg || *trial.cpuAvg >= 50)
    return CompressionVerdict::rejected;

  const std::string base = trial.profile.copyWith({.compression = false, .qos = true}).key();
  std::vector<double> plainRates;
  for (const DiagnosticsEntry* e : plain)
    if (e->profile.copyWith({.qos = true}).key() == base)
      plainRates.push_back(e->throughputMbps().value_or(0));
  plainRates = tuner::lastOf(plainRates);
  if (plainRates.empty()) return CompressionVerdict::rejected;
  double plainMean = tuner::mean(plainRates);
  double gain = plainMean == 0 ? INFINITY : trial.throughputMbps().value_or(0) / plainMean - 1;
  double threshold = (fingerprint.transport == Transport::cellular ? 0.20 : 0.10) - 1e-9;
  return gain >= threshold ? CompressionVerdict::accepted : CompressionVerdict::rejected;
}

std::optional<int> AutoTuner::measuredMtu(const NetworkFingerprint& fingerprint, const History& history) {
  Rows network = networkRecords(fingerprint, history);
  for (auto it = network.rbegin(); it != network.rend(); ++it) {
    const DiagnosticsEntry& e = **it;
    if (!e.mtu || e.mtuBound) continue;
    // A manual profile's own MTU coming back proves nothing about the path.
    if (e.automatic || *e.mtu < e.profile.mtu || *e.mtu >= 1500)
      return static_cast<int>(std::clamp<std::int64_t>(*e.mtu, INT32_MIN, INT32_MAX));
  }
  return std::nullopt;
}

// ---- Decision

namespace {

struct DecideArgs {
  const NetworkFingerprint& fingerprint;
  const History& history;
  std::string_view lane;
  MillisTime now;
  std::optional<double> planLimitMbps;
  const std::optional<ConnectionProbeResult>& probe;
  const Capabilities& capabilities;
  const AutoTuner::Options& options;
  bool wssHalfRule;
  const RandomBelow& random;
};

// One decision's working terms, built from scratch per call.
class DecisionRun {
 public:
  explicit DecisionRun(const DecideArgs& a) : _a(a) {}

  TuningDecision run();

 private:
  struct Group {
    TuningProfile shape;
    Rows records;
  };
  struct Usable {
    TuningProfile shape;
    TunerEvidence evidence;
  };

  const Group* groupOf(const TuningProfile& p) const {
    const std::string key = shapeOf(p).key();
    for (const Group& g : _groups)
      if (g.shape.key() == key) return &g;
    return nullptr;
  }
  const Usable* usableOf(const TuningProfile& p) const {
    const std::string key = shapeOf(p).key();
    for (const Usable& u : _usable)
      if (u.shape.key() == key) return &u;
    return nullptr;
  }
  const DiagnosticsEntry* newestOf(const TuningProfile& p) const {
    const Group* g = groupOf(p);
    return g && !g->records.empty() ? g->records.back() : nullptr;
  }

  bool recentFailure(const DiagnosticsEntry& e) const {
    return (e.failed || e.reconnects > 2) && !e.isPortFailure() && !olderThan(e.time, _a.now, 24h);
  }
  static bool atFault(const DiagnosticsEntry& e) {
    return e.reconnects > 2 || (e.failed && !e.session && e.errorClass != ErrorClass::none);
  }
  bool unhealthy(const TuningProfile& p) const {
    const DiagnosticsEntry* newest = newestOf(p);
    return newest && atFault(*newest) && recentFailure(*newest);
  }
  TuningProfile ramped(const TuningProfile& p) const {
    const Group* g = groupOf(p);
    if (!g) return p;
    for (auto it = g->records.rbegin(); it != g->records.rend(); ++it) {
      const DiagnosticsEntry& e = **it;
      if (e.failed || e.reconnects >= 3) continue;
      int interval = e.profile.additionalConnectionIntervalSec;
      return interval > p.additionalConnectionIntervalSec
                 ? p.copyWith({.additionalConnectionIntervalSec = interval})
                 : p;
    }
    return p;
  }
  TuningProfile cap(const TuningProfile& profile) const;
  bool halfOff(const TuningProfile& p) const {
    return _a.wssHalfRule && p.maxConnections > 1 && !p.halfConnection;
  }
  TuningDecision result(const TuningProfile& p, TuningReason reason, const std::string& why,
                        bool degraded = false, bool unmeasured = false,
                        std::optional<double> estimate = std::nullopt) const;
  bool sameLane(const DiagnosticsEntry& e) const { return !e.lane || *e.lane == _a.lane; }
  bool samePlan(const DiagnosticsEntry& e) const {
    return !_a.planLimitMbps || !e.planLimitMbps || *_a.planLimitMbps == *e.planLimitMbps;
  }
  bool measuredComparable(const DiagnosticsEntry& e) const {
    return e.hasMeasuredSpeed() && sameLane(e) && samePlan(e);
  }
  // Estimate per connection cost; none without an estimate.
  std::optional<double> eff(const Usable& u) const {
    std::optional<double> estimate = u.evidence.estimate();
    if (!estimate) return std::nullopt;
    return *estimate / OverheadModel::connectionCost(u.shape.maxConnections, _a.fingerprint.transport);
  }
  const Usable* choose(const std::vector<const Usable*>& shapes) const;
  std::string whyBest(const Usable& best) const;
  TuningDecision fallbackWalk() const;

  const DecideArgs& _a;
  std::set<std::string> _knobs;
  std::optional<int> _measuredMtu;
  Rows _network;
  std::vector<Group> _groups;
  std::vector<Usable> _usable;
  std::vector<const Usable*> _ranked;
};

TuningProfile DecisionRun::cap(const TuningProfile& profile) const {
  TuningProfile p = profile.forProxy(_a.fingerprint.proxy);
  std::optional<int> probeCap = _a.probe ? _a.probe->connectionCap() : std::nullopt;
  if (probeCap && *probeCap < p.maxConnections) p.maxConnections = *probeCap;
  int minInterval = _a.probe ? _a.probe->minIntervalSec() : 0;
  p.additionalConnectionIntervalSec = std::max(p.additionalConnectionIntervalSec, minInterval);
  if (_measuredMtu && *_measuredMtu < p.mtu) p.mtu = *_measuredMtu;
  const TuningProfile clamped = p.clamped();
  const TuningProfile floored = clamped.autoHalfFloored(probeCap);
  if (floored.maxConnections > clamped.maxConnections && unhealthy(floored))
    return clamped.autoHalfFloored(probeCap, /*constrained=*/true);
  return floored;
}

TuningDecision DecisionRun::result(const TuningProfile& p, TuningReason reason, const std::string& why,
                                   bool degraded, bool unmeasured, std::optional<double> estimate) const {
  TuningProfile r = ramped(p);
  if (halfOff(r)) r.halfConnection = true;
  const TuningProfile q = cap(r);
  bool capped = q.maxConnections < r.maxConnections ||
                q.additionalConnectionIntervalSec > r.additionalConnectionIntervalSec;
  std::string halfNote;
  if (r.halfConnection && r.maxConnections >= 2 && !q.halfConnection)
    halfNote = "half off: fewer than " + std::to_string(kHalfFloor) + " connections allowed";
  else if (halfWithFewConnections(r) && q.maxConnections > r.maxConnections)
    halfNote = AutoTuner::halfRaisedNote(r.maxConnections);
  std::string cappedNote =
      capped ? "capped by the probe to " + std::to_string(q.maxConnections) + "\u00d7" : "";
  return TuningDecision{.profile = q,
                        .reason = reason,
                        .capped = capped,
                        .degraded = degraded,
                        .unmeasured = unmeasured,
                        .estimate = estimate,
                        .why = joinNotes({why, cappedNote, halfNote})};
}

const DecisionRun::Usable* DecisionRun::choose(const std::vector<const Usable*>& shapes) const {
  const Usable* best = nullptr;
  double bestEff = 0;
  for (const Usable* u : shapes) {
    double e = eff(*u).value_or(0);
    bool better = !best || e > bestEff ||
                  (e == bestEff && (u->shape.maxConnections < best->shape.maxConnections ||
                                    (u->shape.maxConnections == best->shape.maxConnections &&
                                     u->evidence.last() > best->evidence.last())));
    if (better) {
      best = u;
      bestEff = e;
    }
  }
  return best;
}

std::string DecisionRun::whyBest(const Usable& b) const {
  const double bEstimate = b.evidence.estimate().value_or(0);
  std::string text = "best " + nameOf(b.shape) + " score " + tuner::scoreText(bEstimate);
  const Usable* runnerUp = nullptr;
  double runnerEff = 0;
  for (const Usable* u : _ranked) {
    if (u->shape.key() == b.shape.key()) continue;
    double e = eff(*u).value_or(0);
    if (!runnerUp || e > runnerEff) {
      runnerUp = u;
      runnerEff = e;
    }
  }
  if (!runnerUp) return text;
  double ratio = runnerUp->evidence.estimate().value_or(0) / bEstimate;
  // A best scored 0 has no ratio worth a text.
  if (!std::isfinite(ratio)) return text;
  const std::string prefix = " (" + nameOf(runnerUp->shape) + " " + tuner::pct(ratio);
  if (runnerEff > eff(b).value_or(0))
    return text + prefix + " on fewer than " + std::to_string(kStrongCount) + " measurements)";
  if (b.shape.maxConnections < runnerUp->shape.maxConnections && ratio > 1) {
    int perDoubling = _a.fingerprint.transport == Transport::cellular ? 15 : 10;
    return text + prefix + " < " + std::to_string(perDoubling) + "%/doubling)";
  }
  return text + prefix + ")";
}

TuningDecision DecisionRun::fallbackWalk() const {
  TuningProfile p;
  while (unhealthy(p)) {
    if (p.maxConnections == 1 && p.additionalConnectionIntervalSec >= 10) break;
    p.maxConnections = std::max(p.maxConnections / 2, 1);
    p.halfConnection = p.halfConnection && p.maxConnections >= 2;
    p.additionalConnectionIntervalSec = std::clamp(p.additionalConnectionIntervalSec + 2, 0, 10);
    if (halfWithFewConnections(p)) p.halfConnection = false;
  }
  return result(p, TuningReason::fallback, "recent failures: safer " + nameOf(p));
}

TuningDecision DecisionRun::run() {
  for (std::string_view knob : kTuningKnobNames)
    if (_a.capabilities.contains(std::string(knob))) _knobs.emplace(knob);
  if (_knobs.contains("mtu")) _measuredMtu = AutoTuner::measuredMtu(_a.fingerprint, _a.history);
  _network = networkRecords(_a.fingerprint, _a.history);
  for (const DiagnosticsEntry* e : _network) {
    if (halfWithFewConnections(e->profile)) continue;
    const TuningProfile shape = shapeOf(e->profile);
    auto it = std::find_if(_groups.begin(), _groups.end(),
                           [&](const Group& g) { return g.shape.key() == shape.key(); });
    if (it == _groups.end())
      _groups.push_back(Group{shape, {e}});
    else
      it->records.push_back(e);
  }
  const CompressionVerdict compression =
      AutoTuner::compressionVerdict(_a.fingerprint, _a.history, _a.now, _knobs);
  const bool compressionAccepted = compression == CompressionVerdict::accepted;
  const TuningProfile defaults;

  if (_knobs.empty())
    return result(defaults, TuningReason::unsupported, "engine takes no tuning keys: engine defaults");
  if (_network.empty()) return result(defaults, TuningReason::noHistory, "new network: defaults, measuring");

  // Usable shapes and their rows.
  std::vector<std::pair<TuningProfile, Rows>> usableRows;
  for (const Group& g : _groups) {
    if (unhealthy(g.shape) || (g.shape.compression && !compressionAccepted) || halfOff(g.shape)) continue;
    Rows rows;
    for (const DiagnosticsEntry* e : g.records)
      if (!e->duringSetup && sameLane(*e) && e->speed()) rows.push_back(e);
    if (rows.empty()) continue;
    std::erase_if(rows, [&](const DiagnosticsEntry* e) { return !samePlan(*e); });
    usableRows.emplace_back(g.shape, std::move(rows));
  }
  std::optional<std::string> speedSource;
  if (_a.options.sent) {
    const DiagnosticsEntry* latest = nullptr;
    for (const auto& [shape, rows] : usableRows)
      for (const DiagnosticsEntry* e : rows)
        if (e->hasMeasuredSpeed() && (!latest || e->time > latest->time)) latest = e;
    if (latest) speedSource = latest->speedSource;
  }
  _usable.reserve(usableRows.size());
  for (auto& [shape, rows] : usableRows)
    _usable.push_back(Usable{shape, TunerEvidence(std::move(rows), speedSource)});
  for (const Usable& u : _usable)
    if (u.evidence.estimate()) _ranked.push_back(&u);

  const Usable* best = choose(_ranked);
  if (best && best->evidence.count() < kStrongCount) {
    std::vector<const Usable*> strong;
    for (const Usable* u : _ranked)
      if (u->evidence.count() >= kStrongCount && !u->evidence.stabilities().empty()) strong.push_back(u);
    if (!strong.empty()) best = choose(strong);
  }

  // The incumbent: the shape of the last Automatic, non-exploring session
  // on this lane.
  const Usable* incumbent = nullptr;
  for (auto it = _network.rbegin(); it != _network.rend(); ++it) {
    const DiagnosticsEntry& e = **it;
    if (!e.automatic || e.explored) continue;
    if (!sameLane(e)) continue;
    incumbent = usableOf(e.profile);
    break;
  }

  std::string keepReason;
  bool atPlanLimit = false;
  if (incumbent) {
    const Rows& quick = incumbent->evidence.anyQuick();
    const DiagnosticsEntry* lastQuick = quick.empty() ? nullptr : quick.back();
    if (lastQuick && !tuner::tcpCarried(*lastQuick)) {
      keepReason = "UDP carried its last quick test";
    } else if (!lastQuick && !incumbent->evidence.estimate()) {
      keepReason = "no quick test over TCP to compare";
    } else if (lastQuick && _a.planLimitMbps && lastQuick->downMbps.value_or(0) >= 0.9 * *_a.planLimitMbps) {
      keepReason = "at the plan limit " + tuner::scoreText(*_a.planLimitMbps) + " Mb/s";
      atPlanLimit = true;
    }
  }

  if (!best && keepReason.empty()) {
    if (_a.options.sent) {
      const TuningProfile sentShape = shapeOf(*_a.options.sent);
      const Group* g = groupOf(sentShape);
      if (g && std::any_of(g->records.begin(), g->records.end(),
                           [&](const DiagnosticsEntry* e) { return measuredComparable(*e); }))
        return result(sentShape, TuningReason::best,
                      "sent " + nameOf(sentShape) + " (measured; nothing ranks)");
    }
    if (!unhealthy(defaults))
      return result(defaults, TuningReason::defaults, "nothing measured yet: defaults, measuring");
    return fallbackWalk();
  }

  TuningProfile chosen;
  std::string text;
  if (keepReason.empty()) {
    chosen = best->shape;
    text = whyBest(*best);
    if (incumbent && incumbent->shape.key() != best->shape.key() &&
        incumbent->evidence.count() >= std::min<std::size_t>(best->evidence.count(), kStrongCount)) {
      const double margin = AutoTuner::switchMarginFor(_a.fingerprint.transport);
      std::optional<double> incumbentEff = eff(*incumbent);
      // An incumbent without a score, or scored 0, gives no ratio: the best
      // is taken.
      double ratio = incumbentEff ? eff(*best).value_or(0) / *incumbentEff : NAN;
      if (std::isfinite(ratio) && ratio < 1 + margin) {
        chosen = incumbent->shape;
        text = "kept " + nameOf(incumbent->shape) + " score " +
               tuner::scoreText(incumbent->evidence.estimate().value_or(0)) + " (" + nameOf(best->shape) +
               " " + tuner::pct(ratio) + " < " + std::to_string(std::lround(margin * 100)) +
               "% switch margin)";
      }
    }
  } else {
    chosen = incumbent->shape;
    text = "kept " + nameOf(incumbent->shape) + " (" + keepReason + ")";
  }

  if (_a.options.sent && shapeOf(*_a.options.sent).key() != chosen.key()) {
    chosen = shapeOf(*_a.options.sent);
    text = "sent " + nameOf(chosen) + " (tuner: " + text + ")";
  }

  const bool lastBad = recentFailure(*_network.back());
  Rows comparable;
  if (const Group* g = groupOf(chosen))
    for (const DiagnosticsEntry* e : g->records)
      if (measuredComparable(*e)) comparable.push_back(e);
  const bool keptForUdp = !keepReason.empty() && !atPlanLimit;
  bool unmeasured = comparable.empty() || keptForUdp;

  bool backToBest = false;
  if (!_a.options.sent && chosen.maxConnections != kBestConnections && !comparable.empty() &&
      std::none_of(comparable.begin(), comparable.end(),
                   [](const DiagnosticsEntry* e) { return tuner::tcpCarried(*e); }) &&
      !lastBad && std::none_of(_groups.begin(), _groups.end(), [&](const Group& g) {
        return g.shape.maxConnections == kBestConnections && unhealthy(g.shape);
      })) {
    const int was = chosen.maxConnections;
    chosen = chosen.copyWith(
        {.maxConnections = kBestConnections, .halfConnection = chosen.halfConnection || was == 1});
    text =
        "back to " + nameOf(chosen) + " (no quick test over TCP supports " + std::to_string(was) + "\u00d7)";
    const int cappedCount = cap(chosen).maxConnections;
    unmeasured = std::none_of(_network.begin(), _network.end(), [&](const DiagnosticsEntry* e) {
      return e->profile.maxConnections == cappedCount && measuredComparable(*e);
    });
    backToBest = true;
  }

  const Usable* chosenEvidence = usableOf(chosen);
  std::optional<std::string> degraded = chosenEvidence ? chosenEvidence->evidence.degraded() : std::nullopt;
  if (degraded)
    text += "; degraded: " + *degraded + ", re-measuring";
  else if (unmeasured)
    text += keptForUdp && !backToBest ? "; UDP is off: measuring over TCP" : "; no quick test yet: measuring";
  const std::optional<double> estimate = chosenEvidence ? chosenEvidence->evidence.estimate() : std::nullopt;

  const TuningDecision d =
      result(chosen, TuningReason::best, text, degraded.has_value(), unmeasured, estimate);
  if (lastBad || backToBest || atPlanLimit || _a.options.powerConstrained || !_a.options.explore) return d;

  auto exploration = [&](const TuningProfile& u, std::string why) {
    return TuningDecision{.profile = u,
                          .reason = TuningReason::explore,
                          .capped = d.capped,
                          .degraded = degraded.has_value(),
                          .unmeasured = false,
                          .estimate = estimate,
                          .why = std::move(why)};
  };

  bool mayExplore = keepReason.empty();
  if (mayExplore) {
    if (const Group* g = groupOf(chosen))
      for (auto it = g->records.rbegin(); it != g->records.rend(); ++it)
        if (!(*it)->explored && sameLane(**it)) {
          mayExplore = !(*it)->udpActiveSeen;
          break;
        }
  }

  if (mayExplore && chosen.maxConnections < kBestConnections && !unhealthy(defaults)) {
    std::optional<MillisTime> newestDefault;
    if (const Group* g = groupOf(defaults))
      for (const DiagnosticsEntry* e : g->records)
        if (!e->duringSetup && e->speed() && (!newestDefault || e->time > *newestDefault))
          newestDefault = e->time;
    const TuningProfile u = cap(ramped(defaults));
    if ((!newestDefault || _a.now - *newestDefault > std::chrono::days(kRetryDays)) &&
        u.key() != d.profile.key())
      return exploration(u, "retrying defaults " + nameOf(u) + " (" +
                                (newestDefault ? "measured > " + std::to_string(kRetryDays) + " d ago"
                                               : std::string("never measured")) +
                                "); " + text);
  }

  const TuningProfile compressed = chosen.copyWith({.compression = true});
  if (compression == CompressionVerdict::untested && !chosen.compression && !unhealthy(compressed)) {
    const TuningProfile u = cap(ramped(compressed));
    return exploration(
        u, "compression trial (download < " + std::to_string(kCompressionDownMbps) + " Mb/s); " + text);
  }

  if (!mayExplore) return d;
  const std::uint32_t odds = degraded ? 2 : 5;
  if (_a.random(odds) != 0) return d;

  const std::optional<double> chosenEff = chosenEvidence ? eff(*chosenEvidence) : std::optional<double>();
  std::vector<TuningProfile> candidates;
  for (const TuningProfile& n : chosen.neighbours(_knobs, _a.fingerprint.proxy)) {
    const TuningProfile u = cap(ramped(n));
    if (u.key() == d.profile.key()) continue;
    if (unhealthy(n) || unhealthy(u)) continue;
    if (_a.wssHalfRule && u.maxConnections >= 2 && !u.halfConnection) continue;
    if (u.compression && !compressionAccepted) continue;
    const Usable* measured = usableOf(u);
    if (measured && measured->evidence.estimate() &&
        _a.now - measured->evidence.last() < std::chrono::days(kRetryDays) && chosenEff &&
        eff(*measured).value_or(0) < *chosenEff)
      continue;
    if (std::any_of(candidates.begin(), candidates.end(),
                    [&](const TuningProfile& c) { return c.key() == u.key(); }))
      continue;
    candidates.push_back(u);
  }
  if (candidates.empty()) return d;
  const TuningProfile& u = candidates[_a.random(static_cast<std::uint32_t>(candidates.size()))];
  return exploration(u, "exploring " + nameOf(u) + " (1 in " + std::to_string(odds) + "); " + text);
}

}  // namespace

TuningDecision AutoTuner::decide(const NetworkFingerprint& fingerprint, const History& history,
                                 bool helperEngine, std::string_view lane, MillisTime now,
                                 std::optional<double> planLimitMbps,
                                 const std::optional<ConnectionProbeResult>& probe,
                                 const std::optional<std::string>& serverId, const Capabilities& capabilities,
                                 const Options& options) const {
  const bool wssHalfRule = helperEngine && lane == "cdn" && capabilities.contains("halfConnection");
  const DecideArgs args{fingerprint, history,      lane,    now,         planLimitMbps,
                        probe,       capabilities, options, wssHalfRule, _random};
  TuningDecision d = DecisionRun(args).run();

  std::optional<std::pair<UdpVerdict, std::string>> verdict;
  if (_udpStartsOn && lane == "direct")
    verdict = udpVerdict(fingerprint, history, now, serverId, capabilities);
  const bool udpOn =
      verdict && (verdict->first == UdpVerdict::preferred || verdict->first == UdpVerdict::trial);

  d.profile = d.profile.copyWith({.udpAcceleration = udpOn, .qos = false});
  std::vector<std::string> notes{d.why};
  if (!verdict) {
    notes.emplace_back(kReferenceNote);
  } else if (udpOn) {
    notes.emplace_back("UDP accel on, QoS off (Automatic starts with UDP acceleration)");
  } else {
    notes.emplace_back(kReferenceNote);
    notes.push_back(verdict->second);
  }
  if (wssHalfRule && d.profile.maxConnections > 1) notes.emplace_back("half kept on: WSS lanes");
  d.why = joinNotes(notes);
  return d;
}

}  // namespace qb
