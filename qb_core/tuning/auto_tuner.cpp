/*
 * Picks the profile of an Automatic connect and holds the rules that judge past session records.
 * decide() lets tuner::DecisionRun choose the shape, then sets UDP acceleration and QoS itself and
 * joins the notes. DecisionRun calls back into compressionVerdict and measuredMtu, while
 * udpVerdict serves decide() directly. The verdicts depend on the newest records, so they sort by
 * time before they look at the end of a list. The random draws made here feed the explorations of
 * DecisionRun.
 */
#include "qb_core/tuning/auto_tuner.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

#include "qb_core/tuning/decision_run.hpp"
#include "qb_core/tuning/tuner_evidence.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using tuner::agedAtLeast;
using tuner::joinNotes;
using tuner::kCompressionDownMbps;
using tuner::kHalfFloor;
using tuner::networkRecords;
using tuner::Rows;

constexpr int kDemotionSessions = 3;
constexpr std::string_view kReferenceNote = "UDP accel and QoS off (Automatic reference profile)";

std::string twoDecimals(double v) {
  char out[64];
  std::snprintf(out, sizeof out, "%.2f", v);
  return out;
}

// A record without a lane equals none of these names, so it counts as not tunnelled.
bool tunnelledLane(const std::optional<std::string>& lane) {
  return lane == "proxy" || lane == "relay" || lane == "cdn";
}

}  // namespace

// The enumerator's value is the index, so the names here and in the two overloads below must stay
// in the order of their enums.
std::string_view name(UdpVerdict v) noexcept {
  constexpr std::string_view kNames[] = {"preferred", "trial", "worse", "blocked", "proxy", "unsupported"};
  return kNames[static_cast<int>(v)];
}

std::string_view name(CompressionVerdict v) noexcept {
  constexpr std::string_view kNames[] = {"untested",  "accepted",  "rejected",
                                         "notNeeded", "noCpuData", "unsupported"};
  return kNames[static_cast<int>(v)];
}

std::string_view name(TuningReason r) noexcept {
  constexpr std::string_view kNames[] = {"unsupported", "noHistory", "defaults",
                                         "fallback",    "best",      "explore"};
  return kNames[static_cast<int>(r)];
}

std::string toString(UdpVerdict v) { return "UdpVerdict." + std::string(name(v)); }
std::string toString(CompressionVerdict v) { return "CompressionVerdict." + std::string(name(v)); }
std::string toString(TuningReason r) { return "TuningReason." + std::string(name(r)); }

std::string TuningDecision::toString() const {
  std::string out = "TuningDecision(" + std::string(name(reason)) + ", " + profile.summary();
  if (capped) out += ", capped";
  if (!why.empty()) out += ": " + why;
  return out + ")";
}

// The engine sits behind a shared pointer, so copies of the returned function advance one common
// sequence instead of each repeating it.
RandomBelow seededRandom(std::uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine](std::uint32_t bound) -> std::uint32_t {
    if (bound <= 1) return 0;
    // Rejection keeps the draw uniform whatever the library's distributions do.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    // The limit is a multiple of the bound. For a bound of 10 the top six 64-bit values are drawn
    // again, which leaves each remainder equally likely.
    std::uint64_t x;
    do x = (*engine)();
    while (x >= limit);
    return static_cast<std::uint32_t>(x % bound);
  };
}

// The seed from the kernel's generator: it picks explorations and keeps no
// secret. OpenSSL's generator, asked here before, was set up for this one
// draw in the app's start (its providers loaded and seeded: milliseconds of
// the core thread before the first frame).
RandomBelow systemRandom() {
  std::uint64_t seed = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting when the kernel's pool is not ready yet;
  // a failed or short read falls back to random_device.
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
    seed = std::random_device{}();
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
  // Server ids are compared as optionals, so a record without one matches only a caller without
  // one.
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
  // Fewer than three watched sessions demote nothing, and this check also keeps the iterator
  // arithmetic below inside the vector.
  if (watched.size() < kDemotionSessions) return false;
  Rows newest(watched.end() - kDemotionSessions, watched.end());
  bool allFailed =
      std::all_of(newest.begin(), newest.end(), [](const DiagnosticsEntry* e) { return e->udpFailed(); });
  // One session among the three that did not fail lifts the demotion. So does time: once the
  // newest is 24 hours old, UDP acceleration gets another chance.
  return allFailed && !agedAtLeast(newest.back()->time, now, 24h);
}

// The checks run from hard limits to measurements: missing capability, proxy, demotion, and only
// then the scores of the last seven days. An earlier answer makes the later ones pointless.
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
    if (udpEvidence(e, fingerprint, serverId) && !agedAtLeast(e.time, now, 7 * 24h)) evidence.push_back(&e);
  // The code below takes the end of these lists as the newest sessions, so they must be in time
  // order whatever the order of the history.
  std::stable_sort(evidence.begin(), evidence.end(),
                   [](const DiagnosticsEntry* a, const DiagnosticsEntry* b) { return a->time < b->time; });
  Rows overUdp, overTcp;
  for (const DiagnosticsEntry* e : evidence) {
    if (e->profile.udpAcceleration && e->udpActiveSeen) overUdp.push_back(e);
    // A session can land in neither list, such as one with the acceleration on that was not seen
    // active and is not reported as failed.
    if ((!e->profile.udpAcceleration && e->udpDemoted) || e->udpFailed()) overTcp.push_back(e);
  }
  // Failed sessions and those with more than two reconnects give no score, so a score list can be
  // shorter than its row list.
  auto scores = [](const Rows& rows) {
    std::vector<double> out;
    for (const DiagnosticsEntry* e : rows)
      if (!e->failed && e->reconnects <= 2) out.push_back(e->session ? e->stability() : 1.0);
    return tuner::lastOf(out);
  };
  std::vector<double> su = scores(overUdp), st = scores(overTcp);

  // With fewer than two scores on either side there is no comparison, and UDP acceleration stays
  // preferred unless the stall check below applies.
  if (su.size() < 2 || st.size() < 2) {
    if (overUdp.size() >= 2 && st.size() < 2) {
      // The size check above makes end() - 2 valid. Both of the last two UDP sessions must stall
      // at least twice an hour; one bad session is not enough.
      bool stalling = std::all_of(overUdp.end() - 2, overUdp.end(), [](const DiagnosticsEntry* e) {
        return e->session && e->session->stallsPerHour() >= 2;
      });
      // This looks at the newest record of the network in whatever mode, so a network that has
      // just failed or kept reconnecting starts no trial.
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
  // UDP may score up to 15% lower and still win: 0.70 against 0.80 gives 0.875 and stays
  // preferred, 0.60 against 0.80 gives 0.75 and is worse.
  if (ratio >= 0.85) return {UdpVerdict::preferred, "UDP accel (no TCP-in-TCP; " + comparison + ")"};
  return {UdpVerdict::worse, "UDP off: UDP sessions scored " + comparison + " (" + tuner::pct(ratio) + ")"};
}

// First asks whether the network is slow enough to need compression, going by its newest clean
// uncompressed measurement, then judges the newest compressed session of the last seven days
// against uncompressed ones.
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
    // A trial that failed or reconnected three times counts even without a speed. Otherwise a bad
    // trial would leave the verdict at untested and be repeated at once.
    bool judged = (e->hasMeasuredSpeed() && !e->duringSetup) || e->failed || e->reconnects >= 3;
    if (e->automatic && e->profile.compression && judged && !agedAtLeast(e->time, now, 7 * 24h))
      trials.push_back(e);
  }
  if (trials.empty()) {
    // The CPU reading may come from another network: it only shows that a trial could be judged by
    // its CPU load.
    bool anyCpu =
        std::any_of(history.begin(), history.end(), [](const DiagnosticsEntry& e) { return e.cpuAvg; });
    return anyCpu ? CompressionVerdict::untested : CompressionVerdict::noCpuData;
  }
  const DiagnosticsEntry& trial = *trials.back();
  // A trial without a CPU reading is rejected as well, since its load cannot be shown to be below
  // 50.
  if (trial.failed || trial.reconnects >= 3 || !trial.cpuAvg || *trial.cpuAvg >= 50)
    return CompressionVerdict::rejected;

  // QoS is set alike on both sides, so records that differ from the trial only in QoS and
  // compression still serve as its baseline.
  const std::string base = trial.profile.copyWith({.compression = false, .qos = true}).key();
  std::vector<double> plainRates;
  for (const DiagnosticsEntry* e : plain)
    if (e->profile.copyWith({.qos = true}).key() == base)
      plainRates.push_back(e->throughputMbps().value_or(0));
  plainRates = tuner::lastOf(plainRates);
  if (plainRates.empty()) return CompressionVerdict::rejected;
  double plainMean = tuner::mean(plainRates);
  // A baseline of 0 gives an infinite gain, which is accepted.
  double gain = plainMean == 0 ? INFINITY : trial.throughputMbps().value_or(0) / plainMean - 1;
  // The 1e-9 absorbs rounding: on cellular 24 against 20 computes as slightly less than 0.20 and
  // must still pass.
  double threshold = (fingerprint.transport == Transport::cellular ? 0.20 : 0.10) - 1e-9;
  return gain >= threshold ? CompressionVerdict::accepted : CompressionVerdict::rejected;
}

// Walks from the newest record back and returns the first reading it can use. With a manual
// profile at MTU 1400, a reading of 1400 is passed over while 1380 is taken.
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

TuningDecision AutoTuner::decide(const NetworkFingerprint& fingerprint, const History& history,
                                 bool helperEngine, std::string_view lane, MillisTime now,
                                 std::optional<double> planLimitMbps,
                                 const std::optional<ConnectionProbeResult>& probe,
                                 const std::optional<std::string>& serverId, const Capabilities& capabilities,
                                 const Options& options) const {
  const bool wssHalfRule = helperEngine && lane == "cdn" && capabilities.contains("halfConnection");
  const tuner::DecideArgs args{fingerprint, history,      lane,    now,         planLimitMbps,
                               probe,       capabilities, options, wssHalfRule, _random};
  TuningDecision d = tuner::DecisionRun(args).run();

  // Stays empty when the tuner does not start with UDP or the lane is not direct; UDP acceleration
  // is then off without a verdict's note.
  std::optional<std::pair<UdpVerdict, std::string>> verdict;
  if (_udpStartsOn && lane == "direct")
    verdict = udpVerdict(fingerprint, history, now, serverId, capabilities);
  const bool udpOn =
      verdict && (verdict->first == UdpVerdict::preferred || verdict->first == UdpVerdict::trial);

  // Comes after the run, because the shapes there carry fixed values for these two knobs that are
  // not meant for the connection.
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
