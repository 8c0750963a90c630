/*
 * Searches for the largest packet that passes through the tunnel by sending several sizes at once
 * and narrowing the gap between a passing and a failing size. A measurement starts with one round
 * of the upper bound, the lower bound and a small packet, which decides whether to finish, bisect
 * or ask the next target. The Search object carries the probe count, start time, local limit and
 * first reason through the rounds, and turns them into a graded measurement. PathMtuTester runs
 * this for its callers, or skips it when the lane's carrier makes probing pointless, and keeps the
 * last measurement for logging.
 */
#include "qb_core/mtu/path_mtu_discovery.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/when_all.hpp"

namespace qb {

namespace asio = boost::asio;
using std::chrono::milliseconds;

std::string_view label(PathMtuMethod method) noexcept {
  switch (method) {
    case PathMtuMethod::inTunnelIcmp:
      return "in-tunnel-icmp";
    case PathMtuMethod::udpDf:
      return "udp-df";
    case PathMtuMethod::computed:
      return "computed";
  }
  return "computed";
}

std::string toString(PathMtuMethod method) {
  // Indexed by the enumerator's value, so the order must match the enum's declaration. The
  // confidence names below depend on the same rule.
  static constexpr std::string_view kNames[] = {"inTunnelIcmp", "udpDf", "computed"};
  return "PathMtuMethod." + std::string(kNames[static_cast<int>(method)]);
}

std::string_view name(PathMtuConfidence confidence) noexcept {
  static constexpr std::string_view kNames[] = {"high", "medium", "low", "none"};
  return kNames[static_cast<int>(confidence)];
}

std::string toString(PathMtuConfidence confidence) {
  return "PathMtuConfidence." + std::string(name(confidence));
}

std::string PathMtuMeasurement::toString() const {
  const std::string counts = std::to_string(probes) + " probes, " + std::to_string(elapsed.count()) + " ms";
  if (mtu) {
    std::string s = "measured " + std::to_string(*mtu) + " via " + std::string(label(method)) + " (" +
                    carrier.value_or("unknown carrier") + ", " + std::string(name(confidence)) + ", " +
                    counts + ")";
    if (note) s += ", " + *note;
    return s;
  }
  std::string why;
  // The flags are tested from the broadest cause to the narrowest; with none set, the text falls
  // back to "nothing passed" and adds the local limit if one was seen.
  if (unsupported) {
    why = "engine cannot probe";
    if (reason) why += ": " + *reason;
  } else if (unreachable) {
    why = "no answer from " + target.value_or("any target") + ", path unknown";
  } else if (minBlocked) {
    why = "the smallest size got no answer while a small packet did";
  } else {
    why = "nothing passed";
    if (localLimit) why += " (local limit " + std::to_string(*localLimit) + ")";
  }
  return "not measured, " + why + " (" + counts + ")";
}

MtuProbeResult PathMtuMeasurement::toProbeResult() const {
  return MtuProbeResult{mtu, unsupported, probes, localLimit, minBlocked};
}

PathMtuMeasurement PathMtuMeasurement::asUpperBound() const {
  PathMtuMeasurement m = *this;
  if (mtu) {
    m.confidence = PathMtuConfidence::low;
    m.note = "upper bound: UDP acceleration not probed (stream only)";
  } else {
    // Without an mtu there is no bound to qualify, so a note copied from the source is dropped.
    m.note.reset();
  }
  return m;
}

PathMtuMeasurement PathMtuPlan::computed(int max) {
  PathMtuMeasurement m;
  m.mtu = max;
  m.method = PathMtuMethod::computed;
  m.confidence = PathMtuConfidence::low;
  m.carrier = "rudp";
  return m;
}

namespace {

std::string resolverTarget() {
  const auto& resolvers = buildSettings().publicResolvers;
  return resolvers.empty() ? std::string() : resolvers.front();
}

}  // namespace

// One search in progress.
struct PathMtuDiscovery::Search {
  Search(const PathMtuDiscovery& discovery, TunnelProbe& tunnelProbe) : d(discovery), probe(tunnelProbe) {}

  const PathMtuDiscovery& d;
  // Refers to the parameter held in measure's coroutine frame, which outlives the Search declared
  // there.
  TunnelProbe& probe;
  rt::LoopClock::time_point started = rt::LoopClock::now();
  int probes = 0;
  std::optional<int> localLimit;
  std::optional<std::string> reason;
  std::optional<std::string> target;

  // Consulted between rounds, not during one: with the default budget, a round begun at 2400 ms
  // still runs to its end.
  bool outOfTime() const { return rt::LoopClock::now() - started >= d.budget; }

  // Keeps the smallest size refused locally: refusals at 1500 and then 1473 leave 1473.
  void lowerLocal(int size) {
    if (!localLimit || *localLimit > size) localLimit = size;
  }

  // Asks every size at once; answers in the sizes' order. Whether any answer
  // was counted (not unsupported) goes to `counted`.
  asio::awaitable<std::vector<ProbeAnswer>> round(const std::string& at, const std::vector<int>& sizes,
                                                  bool& counted) {
    // Probes are charged before they are sent, so unsupported answers use up the allowance too.
    probes += static_cast<int>(sizes.size());
    std::vector<asio::awaitable<ProbeAnswer>> asks;
    asks.reserve(sizes.size());
    for (int size : sizes) asks.push_back(d._ask(probe, size, at));
    std::vector<ProbeAnswer> answers = co_await rt::whenAll(std::move(asks));
    counted = false;
    for (const auto& a : answers) {
      if (!reason && a.reason) reason = a.reason;
      if (a.outcome != MtuProbeOutcome::unsupported) counted = true;
    }
    co_return answers;
  }

  // Grades the outcome. Without a passing size the measurement keeps its default confidence of
  // none and carries only the counters, target, local limit and reason.
  PathMtuMeasurement result(std::optional<int> mtu, const std::optional<ProbeAnswer>& atMtu, bool converged) {
    PathMtuMeasurement m;
    m.probes = probes;
    m.elapsed = std::chrono::duration_cast<milliseconds>(rt::LoopClock::now() - started);
    m.target = target;
    m.localLimit = localLimit;
    m.reason = reason;
    if (!mtu || !atMtu) return m;
    m.mtu = mtu;
    m.carrier = atMtu->carrier;
    const bool udp = m.carrier == "udp";
    // Without don't-fragment on the outer UDP packet, the carrier may have been fragmented on the
    // way, so a passing probe proves little about the path.
    if (udp && !atMtu->outerDf) {
      m.confidence = PathMtuConfidence::low;
      return m;
    }
    m.method = udp ? PathMtuMethod::udpDf : PathMtuMethod::inTunnelIcmp;
    // High needs all three: the gateway answered, the bounds closed to within the precision, and
    // the carrier is known. A result from the resolver is medium at best.
    m.confidence = target == PathMtuDiscovery::kGatewayTarget && converged && m.carrier
                       ? PathMtuConfidence::high
                       : PathMtuConfidence::medium;
    return m;
  }

  // Narrows the range in batches. It relies on lo having passed, with atLo as its answer, and on
  // hi not having passed; both hold after each round, so stopping early still yields a size that
  // passed.
  asio::awaitable<PathMtuMeasurement> bisect(const std::string& at, int lo, ProbeAnswer atLo, int hi) {
    for (;;) {
      if (hi - lo <= d.precision || probes >= d.maxProbes || outOfTime()) break;
      // Limited by the whole sizes strictly between the bounds, by the probes left, and by seven a
      // round.
      const int batch = std::min({hi - lo - 1, d.maxProbes - probes, 7});
      if (batch < 1) break;
      std::vector<int> candidates;
      for (int j = 1; j <= batch; ++j) {
        // Spreads the batch evenly. Between 1280 and 1500 with seven probes the step is 27.5,
        // giving 1308, 1335, 1363, 1390, 1418, 1445 and 1473. If 1418 passes and 1445 fails, the
        // next round starts at 1421; should that fail too, the gap of 3 ends the search at 1418
        // after 17 probes, counting the first three.
        const int c = lo + static_cast<int>(std::lround(static_cast<double>(j) * (hi - lo) / (batch + 1)));
        if (c > lo && c < hi && std::find(candidates.begin(), candidates.end(), c) == candidates.end())
          candidates.push_back(c);
      }
      if (candidates.empty()) break;
      bool counted = false;
      const auto answers = co_await round(at, candidates, counted);
      // The lower bound is raised over the whole batch first. A smaller size that got lost, say
      // 1308 while 1418 passed, then lies below lo and cannot pull hi under it.
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (answers[i].outcome == MtuProbeOutcome::ok && candidates[i] > lo) {
          lo = candidates[i];
          atLo = answers[i];
        }
        if (answers[i].outcome == MtuProbeOutcome::tooBigLocal) lowerLocal(candidates[i]);
      }
      // A round with only unsupported answers moves neither bound, and repeating it would ask the
      // same sizes again.
      if (!counted) break;
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto o = answers[i].outcome;
        if ((o == MtuProbeOutcome::tooBigPath || o == MtuProbeOutcome::tooBigLocal) && candidates[i] > lo &&
            candidates[i] < hi)
          hi = candidates[i];
      }
    }
    co_return result(lo, atLo, hi - lo < d.precision + 1);
  }
};

// Turns exceptions from the probe into answers, so one failing probe does not abort its round.
// They become unsupported rather than too big, because an error says nothing about the size and
// must not lower the upper bound.
asio::awaitable<ProbeAnswer> PathMtuDiscovery::_ask(TunnelProbe probe, int size, std::string target) const {
  ProbeAnswer answer{MtuProbeOutcome::unsupported, std::nullopt, false, std::nullopt};
  try {
    answer = co_await probe(size, std::move(target), probeTimeout);
  } catch (const MtuProbeUnsupported& e) {
    answer = ProbeAnswer{MtuProbeOutcome::unsupported, std::nullopt, false, e.message()};
  } catch (...) {
    answer = ProbeAnswer{MtuProbeOutcome::unsupported, std::nullopt, false,
                         "error: " + rt::errorText(std::current_exception())};
  }
  co_return answer;
}

asio::awaitable<PathMtuMeasurement> PathMtuDiscovery::measure(TunnelProbe probe, int max, int min) const {
  Search s{*this, probe};
  // An inverted range collapses to the single size max, which also rules out bisecting below.
  if (min > max) min = max;
  const std::vector<std::string> targets{std::string(kGatewayTarget), resolverTarget()};
  for (std::size_t t = 0; t < targets.size(); ++t) {
    // A further target is asked only if a full round of three still fits the probe limit and time
    // remains.
    if (t > 0 && (s.probes + 3 > maxProbes || s.outOfTime())) break;
    std::vector<int> sizes;
    for (int size : {max, min, kReachabilitySize})
      if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
    bool counted = false;
    const auto answers = co_await s.round(targets[t], sizes, counted);
    s.target = targets[t];
    std::map<int, ProbeAnswer> passed;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (answers[i].outcome == MtuProbeOutcome::ok) passed.emplace(sizes[i], answers[i]);
      if (answers[i].outcome == MtuProbeOutcome::tooBigLocal) s.lowerLocal(sizes[i]);
    }
    // Unsupported from every size points at the engine, not at the target, so the next target is
    // not tried.
    if (!counted) {
      auto m = s.result(std::nullopt, std::nullopt, false);
      m.unsupported = true;
      co_return m;
    }
    // Probes ran but none passed, not even the small one: this target may simply not answer, so
    // the next one gets a chance.
    if (passed.empty()) continue;
    if (auto it = passed.find(max); it != passed.end()) co_return s.result(max, it->second, true);
    if (auto it = passed.find(min); min < max && it != passed.end())
      co_return co_await s.bisect(targets[t], min, it->second, max);
    // Only the small packet passed. The lower bound counts as blocked unless a local limit at or
    // below it already explains the failure: with min 1280, a local limit of 1280 leaves
    // minBlocked false.
    auto m = s.result(std::nullopt, std::nullopt, false);
    m.minBlocked = min < max ? (!s.localLimit || min < *s.localLimit) : !s.localLimit;
    co_return m;
  }
  auto m = s.result(std::nullopt, std::nullopt, false);
  m.unreachable = true;
  co_return m;
}

PathMtuTester::PathMtuTester(ProbeFactory factory, bool streamOnly, LaneFn lane, PathMtuDiscovery discovery)
    : _factory(std::move(factory)), _discovery(discovery), _streamOnly(streamOnly), _lane(std::move(lane)) {}

// Asks the gateway and the resolver together, up to twice. One ok from either is enough, then a
// local refusal decides; silence earns a second try, since a single lost packet looks the same as
// one too big.
asio::awaitable<MtuProbeOutcome> PathMtuTester::check(int size) {
  TunnelProbe probe = _factory();
  const std::string resolver = resolverTarget();
  for (int tries = 1; tries <= 2; ++tries) {
    auto gateway = _discovery._ask(probe, size, std::string(PathMtuDiscovery::kGatewayTarget));
    auto atResolverAsk = _discovery._ask(probe, size, resolver);
    auto [atGateway, atResolver] = co_await rt::whenAll(std::move(gateway), std::move(atResolverAsk));
    const auto a = atGateway.outcome, b = atResolver.outcome;
    if (a == MtuProbeOutcome::ok || b == MtuProbeOutcome::ok) co_return MtuProbeOutcome::ok;
    if (a == MtuProbeOutcome::tooBigLocal || b == MtuProbeOutcome::tooBigLocal)
      co_return MtuProbeOutcome::tooBigLocal;
    // Both must be unsupported to give up. If just one is, the other's silence still leads to a
    // retry and finally to tooBigPath.
    if (a == MtuProbeOutcome::unsupported && b == MtuProbeOutcome::unsupported) {
      PathMtuMeasurement m;
      m.probes = 2 * tries;
      m.unsupported = true;
      m.reason = atGateway.reason ? atGateway.reason : atResolver.reason;
      _last = m;
      co_return MtuProbeOutcome::unsupported;
    }
  }
  co_return MtuProbeOutcome::tooBigPath;
}

asio::awaitable<MtuProbeResult> PathMtuTester::run(int min, int max) {
  // The lane is read before measuring, so the result is judged by the carrier in use when the run
  // began.
  const auto scope = _lane ? _lane() : std::nullopt;
  if (scope && scope->carrier == "rudp") {
    // The kept measurement carries max for the log, while the caller is told that nothing was run.
    _last = PathMtuPlan::computed(max);
    co_return MtuProbeResult::notRun();
  }
  PathMtuMeasurement m = co_await _discovery.measure(_factory(), max, min);
  if (_streamOnly && scope && scope->carrier == "udp") m = m.asUpperBound();
  _last = m;
  co_return m.toProbeResult();
}

}  // namespace qb
