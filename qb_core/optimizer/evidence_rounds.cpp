/*
 * Selects comparable observations, groups them into rounds and judges whether one group performs
 * no worse than another. ranks() filters rows against the current input, and newestPerSession()
 * leaves one row per session in time order. rounds() walks its rows once, filling side A and, when
 * a second test is given, side B, and starts a round over when the engine build changes or the MTU
 * no longer fits. noWorse() compares two groups by median rate, cap, latency and loss, and can
 * also demand a gain. Missing measurements travel as empty lists or NaN, which the comparisons
 * take into account.
 */
#include "qb_core/optimizer/evidence_rounds.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "qb_core/optimizer/observation_evaluation.hpp"

namespace qb {
namespace {

const std::optional<ThroughputWitness>& witnessOf(const QualifiedObservation& row,
                                                  WitnessDirection d) noexcept {
  return d == WitnessDirection::download ? row.download : row.upload;
}

// Rows without a usable rate are left out, so the list may be shorter than the input or empty;
// median() and quantile() turn an empty one into NaN.
std::vector<double> ratesOf(std::span<const QualifiedObservation> rows, WitnessDirection d) {
  std::vector<double> out;
  out.reserve(rows.size());
  for (const auto& r : rows)
    if (auto rate = optimizer_detail::rate(r, d)) out.push_back(*rate);
  return out;
}

std::vector<double> latenciesOf(std::span<const QualifiedObservation> rows) {
  std::vector<double> out;
  for (const auto& r : rows)
    if (auto l = r.loadedLatency()) out.push_back(l->p95Ms);
  return out;
}

std::optional<std::int64_t> mtuOfRow(const QualifiedObservation& row) {
  const auto& e = row.observation.effective;
  return e ? e->mtuApplied : std::nullopt;
}

constexpr WitnessDirection kRoundDirections[] = {WitnessDirection::download, WitnessDirection::upload};

}  // namespace

// The data path a lane uses without UDP acceleration. A lane not listed gives none, and ranks()
// then refuses its unaccelerated rows.
std::optional<EffectiveDataPath> laneOwnPath(AutoLane lane) noexcept {
  switch (lane) {
    case AutoLane::tcpPrimary:
      return EffectiveDataPath::tcp;
    case AutoLane::restrictedRudp:
      return EffectiveDataPath::rudp;
    case AutoLane::restrictedDns:
      return EffectiveDataPath::dns;
    case AutoLane::restrictedIcmp:
      return EffectiveDataPath::icmp;
    default:
      return std::nullopt;
  }
}

bool optimizer_detail::byTime(const QualifiedObservation& a, const QualifiedObservation& b) {
  if (a.observedAtMs() != b.observedAtMs()) return a.observedAtMs() < b.observedAtMs();
  // The key breaks ties, so rows of the same millisecond sort alike whatever order they came in.
  return a.key() < b.key();
}

AutoCountCandidate optimizer_detail::pairOfRow(const QualifiedObservation& row) {
  AutoCountCandidate pair;
  if (const auto& e = row.observation.effective) {
    // A missing count reads as 0 and a missing flag as false, so the pair cannot tell unknown from
    // zero.
    pair.count = static_cast<int>(e->grantedConnections.value_or(0));
    pair.half = e->halfActive.value_or(false);
  }
  return pair;
}

std::optional<double> optimizer_detail::rate(const QualifiedObservation& row, WitnessDirection direction) {
  const auto& w = witnessOf(row, direction);
  if (!w || !w->steadyBytes || *w->steadyBytes <= 0 || w->steadyMs <= 0) return std::nullopt;
  // Bytes per millisecond times 8000 is bits per second: 12,500,000 bytes in 10,000 ms give
  // 10,000,000 bit/s.
  return static_cast<double>(*w->steadyBytes) * 8000.0 / static_cast<double>(w->steadyMs);
}

bool udpActiveOf(const QualifiedObservation& row) noexcept {
  const auto& e = row.observation.effective;
  return e && e->udpActive.value_or(false);
}

const DirectionalLimit& capLimit(const EvidenceCap& cap, WitnessDirection direction) noexcept {
  return direction == WitnessDirection::download ? cap.download : cap.upload;
}

// Each direction that was measured must have waited for the UDP path; a direction without a
// witness does not count against the row.
bool optimizer_detail::waited(const QualifiedObservation& row) {
  if (row.passive()) return false;
  for (WitnessDirection d : kRoundDirections)
    if (const auto& w = witnessOf(row, d); w && !w->udpPathWaited) return false;
  return true;
}

bool optimizer_detail::ranks(const QualifiedObservation& row, const AutoOptimizationInput& input, bool accel,
                             bool waitedOnly) {
  const AutoObservation& o = row.observation;
  if (!o.effective) return false;
  const EffectiveTunnelProfile& e = *o.effective;
  const auto& q = o.requested;
  // An unset optional is not equal to true. An unset udpActive therefore fails the accelerated
  // case but passes the plain one, which only refuses signs of acceleration.
  if (accel) {
    if (e.dataPath != EffectiveDataPath::udpAccel || e.udpActive != true || e.udpAccelRequested != true ||
        !q || !q->udpAccel || (waitedOnly && !optimizer_detail::waited(row)))
      return false;
  } else {
    const auto own = laneOwnPath(input.lane);
    if (!own || e.dataPath != own || e.udpActive == true || e.udpAccelRequested == true || (q && q->udpAccel))
      return false;
  }
  if (!row.context.sameKey(input.context)) return false;
  // The revision at connect is checked apart from the context's own cap. Two unset revisions count
  // as equal.
  if (row.capRevisionAtConnect != input.cap.revision) return false;
  if (o.lane != input.lane) return false;
  // An unset error, reconnect count or QoS flag does not exclude the row, whereas an unset stable
  // time is taken as 0 and held against the minimum below.
  if (row.passive() || e.qosSent == true || o.errorCode || o.reconnects.value_or(0) != 0) return false;
  if (o.stableMs.value_or(0) < kMinRankedStableMs) return false;
  const ThroughputWitness& first = row.download ? *row.download : *row.upload;
  if (first.flows != 8 || first.method != "chunked-v1") return false;
  // Both directions need a rate, so a row measured one way does not rank.
  return optimizer_detail::rate(row, WitnessDirection::download) &&
         optimizer_detail::rate(row, WitnessDirection::upload);
}

EvidenceRowList optimizer_detail::newestPerSession(std::span<const QualifiedObservation> rows) {
  std::map<std::string, const QualifiedObservation*> kept;
  for (const auto& r : rows) {
    auto [it, fresh] = kept.try_emplace(r.sessionId(), &r);
    if (fresh) continue;
    const QualifiedObservation& old = *it->second;
    // At equal times the greater key wins, the same order as byTime(), so the choice does not
    // depend on input order.
    if (old.observedAtMs() < r.observedAtMs() ||
        (old.observedAtMs() == r.observedAtMs() && old.key() < r.key()))
      it->second = &r;
  }
  EvidenceRowList out;
  out.reserve(kept.size());
  for (const auto& [session, row] : kept) out.push_back(*row);
  // The map is ordered by session id, so time order has to be restored.
  std::sort(out.begin(), out.end(), optimizer_detail::byTime);
  return out;
}

EvidenceRowList optimizer_detail::countRows(const AutoOptimizationInput& input) {
  EvidenceRowList ranked;
  // Ranking comes before the choice per session, so a newer row that does not rank cannot hide an
  // older one that does.
  for (const auto& r : input.rows)
    if (optimizer_detail::ranks(r, input, true, false)) ranked.push_back(r);
  return optimizer_detail::newestPerSession(ranked);
}

EvidenceRowList optimizer_detail::Round::rows() const {
  EvidenceRowList out = a;
  out.insert(out.end(), b.begin(), b.end());
  std::sort(out.begin(), out.end(), optimizer_detail::byTime);
  return out;
}

// The round must hold at least one row, because back() needs a non-empty list.
std::int64_t optimizer_detail::Round::newestMs() const { return rows().back().observedAtMs(); }

// Rows are taken in the order given and are not sorted here. The last element returned is the
// round still in progress, which may be empty or partly filled; those before it are complete.
std::vector<optimizer_detail::Round> optimizer_detail::rounds(std::span<const QualifiedObservation> rows,
                                                              const EvidenceRowTest& inA,
                                                              const EvidenceRowTest* inB,
                                                              std::int64_t sinceMs, bool bAtOrBelowMtu) {
  std::vector<optimizer_detail::Round> rounds(1);
  const bool paired = inB != nullptr;
  for (const auto& row : rows) {
    if (row.observedAtMs() < sinceMs) continue;
    // Side A is tried first, so a row that passes both tests counts for A alone.
    bool sideA = inA(row);
    if (!sideA && !(paired && (*inB)(row))) continue;
    const auto m = mtuOfRow(row);
    const auto& v = row.context.engineBuild;
    // A new engine build makes the round in progress incomparable.
    if (!rounds.back().isEmpty() && v != rounds.back().engineBuild) rounds.back() = optimizer_detail::Round{};
    if (sideA || !bAtOrBelowMtu) {
      // Once the round has an MTU, a row placed here with another one, or with none, starts the
      // round over.
      if (rounds.back().mtu && rounds.back().mtu != m) rounds.back() = optimizer_detail::Round{};
      optimizer_detail::Round& r = rounds.back();
      EvidenceRowList& side = sideA ? r.a : r.b;
      // A full side drops further rows while the other side fills, so the round keeps the earliest
      // ones. The resets above have already run by then, even for a row dropped here.
      if (side.size() >= kRoundSide) continue;
      if (!r.mtu) r.mtu = m;
      if (!r.engineBuild) r.engineBuild = v;
      side.push_back(row);
      if (r.complete(paired)) rounds.emplace_back();
    } else {
      optimizer_detail::Round& r = rounds.back();
      // Side B has to wait until an A row has set the MTU, and cannot restart the round over it.
      // With 1400 set, a B row at 1300 joins, while one at 1450 or without an MTU is skipped.
      if (!r.mtu || !m || *m > *r.mtu) continue;
      if (r.b.size() >= kRoundSide) continue;
      r.b.push_back(row);
      if (!r.engineBuild) r.engineBuild = v;
      // Only a B row gets here, so the round is always a paired one. Adding a round may move the
      // others in memory, so r must not be used afterwards.
      if (r.complete(true)) rounds.emplace_back();
    }
  }
  return rounds;
}

double optimizer_detail::median(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Interpolates between neighbours: for 10, 20, 30, 40 and q 0.25 the position is 0.75, which gives
// 17.5. The min() keeps q = 1 inside the list.
double optimizer_detail::quantile(std::vector<double> values, double q) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size() - 1;
  const double at = static_cast<double>(n) * q;
  const auto i = static_cast<std::size_t>(std::floor(at));
  return values[i] + (at - static_cast<double>(i)) * (values[std::min(i + 1, n)] - values[i]);
}

// Pools both directions of the rows before dividing, so larger samples weigh more. With 3 lost and
// 97 answered the share is 0.03; with no samples it is 0.
double optimizer_detail::lossShare(std::span<const QualifiedObservation> rows) {
  double lost = 0;
  double total = 0;
  for (const auto& r : rows)
    for (WitnessDirection d : kRoundDirections)
      if (const auto& w = witnessOf(r, d)) {
        lost += static_cast<double>(w->rttLost);
        total += static_cast<double>(w->rttLost) + static_cast<double>(w->rttSamples);
      }
  return total == 0 ? 0.0 : lost / total;
}

// The first flag of the result is set only when a side has no latency to compare, the second only
// when the demands are met. Rates are checked first, so a clear loss of speed is reported even
// without latencies.
NoWorse optimizer_detail::noWorse(std::span<const QualifiedObservation> c,
                                  std::span<const QualifiedObservation> r, const EvidenceContext& context,
                                  const NoWorseOptions& o) {
  // Every comparison below fails only on ordered numbers: NaN never fails.
  struct Medians {
    double mc, mr;
  } medians[2];
  for (std::size_t i = 0; i < 2; ++i) {
    const WitnessDirection d = kRoundDirections[i];
    const double mc = optimizer_detail::median(ratesOf(c, d));
    const double mr = optimizer_detail::median(ratesOf(r, d));
    medians[i] = {mc, mr};
    // With a bound of 0.05 and a reference median of 100 Mbit/s, anything under 95 Mbit/s fails.
    if (mc < mr * (1 - o.bound)) return {false, false};
    const DirectionalLimit& limit = capLimit(context.cap, d);
    // A reference at the cap may not give way to one under 90 % of it.
    if (limit.bps && configuredTargetAttained(r, context, d) &&
        mc * 100 < static_cast<double>(*limit.bps) * 90)
      return {false, false};
  }
  const std::vector<double> lc = latenciesOf(c);
  const std::vector<double> lr = latenciesOf(r);
  if (lc.empty() || lr.empty()) return {true, false};
  const double mlr = optimizer_detail::median(lr);
  // The allowance is the larger of 40 ms and 15 %: a reference of 200 ms allows up to 240 ms, one
  // of 400 ms up to 460 ms.
  if (optimizer_detail::median(lc) > mlr + std::max(40.0, 15.0 * mlr / 100.0)) return {false, false};
  // The margin is two percentage points, not a ratio: 1 % loss in the reference allows 3 %.
  if (o.loss && optimizer_detail::lossShare(c) > optimizer_detail::lossShare(r) + 0.02) return {false, false};
  if (o.minGain > 0) {
    // In whole percent: 1 + 0.1 is a little above 1.1 in doubles, which would
    // refuse a median exactly 10 % faster at some rates and not at others.
    const double percent = std::round(o.minGain * 100);
    bool gain = false;
    // A gain in one direction is enough. At 10 percent, a reference of 50 Mbit/s needs 55 Mbit/s.
    // A NaN median gives no gain, since the comparison is then false.
    for (std::size_t i = 0; i < 2 && !gain; ++i) {
      const WitnessDirection d = kRoundDirections[i];
      gain = medians[i].mc * 100 >= medians[i].mr * (100 + percent) &&
             (!o.quartiles || optimizer_detail::quantile(ratesOf(c, d), 0.25) >
                                  optimizer_detail::quantile(ratesOf(r, d), 0.75));
    }
    return {false, gain};
  }
  return {false, true};
}

// Sorted and without duplicates, so the same set of rows gives the same list in whatever order
// they arrive.
std::vector<std::string> optimizer_detail::keys(std::span<const QualifiedObservation> rows) {
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const auto& r : rows) keys.push_back(r.key());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::set<WitnessDirection> optimizer_detail::attained(std::span<const QualifiedObservation> rows,
                                                      const EvidenceContext& context) {
  std::set<WitnessDirection> out;
  for (WitnessDirection d : kRoundDirections)
    if (configuredTargetAttained(rows, context, d)) out.insert(d);
  return out;
}

}  // namespace qb
