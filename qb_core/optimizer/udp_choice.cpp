/*
 * Decides whether UDP acceleration starts, stays or is refused, and whether past accelerated
 * sessions were significantly less stable than plain ones. The stability path filters recorded
 * outcomes by side, counts the unstable ones and asks for both a minimum gap in share and a low
 * Fisher probability. The flags are worked out separately from the decision input and the
 * incumbent's stored UDP state.
 */
#include "qb_core/optimizer/udp_choice.hpp"

#include <algorithm>
#include <cmath>

namespace qb {

bool blockedAt(const AutoUdpState& state, std::int64_t nowMs) noexcept {
  return state.blockedUntilMs && nowMs < *state.blockedUntilMs;
}

AutoUdpState optimizer_detail::onPair(const AutoUdpState& state, const AutoCountCandidate& pair) {
  AutoUdpState s = state;
  s.pair = pair;
  return s;
}

std::vector<AutoUdpOutcomeRecord> udpOutcomesOf(const std::optional<AutoUdpStability>& stability, bool accel,
                                                const std::set<AutoUdpOutcome>& outcomes,
                                                std::int64_t sinceMs) {
  std::vector<AutoUdpOutcomeRecord> out;
  if (!stability) return out;
  for (const auto& [key, r] : stability->outcomes())
    if (r.accel == accel && outcomes.contains(r.outcome) && r.atMs >= sinceMs) out.push_back(r);
  // Callers that cut the list rely on this order; outcomes with equal times keep the order of the
  // record.
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.atMs < y.atMs; });
  return out;
}

namespace {

// Sums logarithms because the factorials themselves would soon exceed a double; 0 and 1 give 0.
double udpLogFactorial(std::int64_t m) {
  double s = 0;
  for (std::int64_t i = 2; i <= m; ++i) s += std::log(static_cast<double>(i));
  return s;
}

std::int64_t udpUnstable(const std::vector<AutoUdpOutcomeRecord>& list) {
  return std::count_if(list.begin(), list.end(),
                       [](const auto& r) { return r.outcome == AutoUdpOutcome::unstable; });
}

}  // namespace

double fisherOneSided(std::int64_t a, std::int64_t A, std::int64_t b, std::int64_t B) {
  const std::int64_t K = a + b;
  const std::int64_t T = A + B;
  const double all = udpLogFactorial(T) - udpLogFactorial(K) - udpLogFactorial(T - K);
  const double lA = udpLogFactorial(A);
  const double lB = udpLogFactorial(B);
  double p = 0;
  // Adds up the splits at least as lopsided as the observed one. With a=1, A=1, b=0, B=1 only x=1
  // counts, giving exp(-log 2) = 0.5.
  for (std::int64_t x = a; x <= std::min(K, A); ++x) {
    // Such a split needs more unstable plain outcomes than there are, and the log factorial of a
    // negative count would come out as 0 and add a false term.
    if (K - x > B) continue;
    p += std::exp(lA - udpLogFactorial(x) - udpLogFactorial(A - x) + lB - udpLogFactorial(K - x) -
                  udpLogFactorial(B - K + x) - all);
  }
  return std::isnan(p) ? p : std::min(p, 1.0);
}

bool lessStable(const std::optional<AutoUdpStability>& stability, std::int64_t accelSinceMs, bool block) {
  const std::set<AutoUdpOutcome> judged{AutoUdpOutcome::stable, AutoUdpOutcome::unstable};
  auto A = udpOutcomesOf(stability, true, judged, accelSinceMs);
  const auto B = udpOutcomesOf(stability, false, judged);
  if (A.size() < kUdpStabilityBlock || B.size() < kUdpStabilityBlock) return false;
  // The size check above means this only ever shortens the list.
  if (block) A.resize(kUdpStabilityBlock);
  const std::int64_t a = udpUnstable(A);
  const std::int64_t b = udpUnstable(B);
  const auto nA = static_cast<std::int64_t>(A.size());
  const auto nB = static_cast<std::int64_t>(B.size());
  // d = a/|A| - b/|B| >= 0.1, compared exactly in integers.
  return 10 * (a * nB - b * nA) >= nA * nB && fisherOneSided(a, nA, b, nB) < 0.05;
}

UdpFlags optimizer_detail::udpFlags(const AutoOptimizationInput& input, const AutoCountCandidate& pair) {
  UdpFlags f;
  // The reference keeps the temporary optional alive to the end of the function, so `same` may
  // point into it.
  const std::optional<AutoUdpState>& u = input.incumbent ? input.incumbent->udp : std::nullopt;
  const AutoUdpState* same = u && u->pair == pair ? &*u : nullptr;
  const std::int64_t now = input.nowMs;
  f.udpLane = input.udpStartsOn && input.lane == AutoLane::tcpPrimary;
  // The lane that starts with UDP skips the cellular and metered checks below, but not the
  // capability and proxy checks.
  if ((!input.udpAccelCandidate && !f.udpLane) || input.laneCaps.udpAccel != true || input.context.proxy)
    f.mayUdp = false;
  else
    f.mayUdp = f.udpLane || (input.context.transport != Transport::cellular && !input.metered());
  // Looks at the state whatever its pair, so changing the pair does not escape a retirement or
  // hold that is still running.
  const bool barred =
      u && !u->on && (now < u->retiredUntilMs.value_or(0) || now < u->heldUntilMs.value_or(0));
  // A pair without state of its own may start. One that is off may start again only if it was once
  // blocked or retired and its retirement and hold have run out; the block is checked in startOn.
  const bool freshStart = !same || (!same->on && (same->blockedUntilMs || same->retiredUntilMs) &&
                                    (!same->retiredUntilMs || *same->retiredUntilMs <= now) &&
                                    (!same->heldUntilMs || *same->heldUntilMs <= now));
  f.startOn = f.udpLane && f.mayUdp && !barred && !(u && blockedAt(*u, now)) && freshStart;
  // Besides a new start, only acceleration already on for this very pair is kept.
  f.keepUdp = f.mayUdp && (f.startOn || (u && u->on && u->pair == pair));
  f.startedOn = f.startOn || (f.keepUdp && u && u->startedOn);
  return f;
}

}  // namespace qb
