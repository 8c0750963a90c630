/*
 * Builds candidate lists from a set of ports and races them in two stages, stopping at the first
 * stage that yields a winner. The port order handed to `candidates` carries through to the launch
 * order, and `captiveOrder` can supply it. Each stage is one `EndpointRace::run` with a budget
 * sized to its list.
 */
#include "qb_core/reach/restricted_walk.hpp"

#include <algorithm>

namespace qb::RestrictedWalk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Takes references, which stay valid because `run` awaits the stage at once and keeps the objects
// in its own frame.
asio::awaitable<RaceResult> walkStage(const std::vector<Candidate>& list, const ClockFactory& clocks,
                                      const ConnectFn& connect,
                                      const std::function<void(const Candidate&)>& onStart,
                                      const std::optional<ProxyConfig>& proxy, RaceDuration perStep,
                                      RaceDuration cap) {
  RaceOptions o;
  o.budget = stageBudget(list.size(), perStep, cap);
  o.timeout = perStep;
  o.maxInFlight = 10;
  o.stagger = 40ms;
  o.proxy = proxy;
  o.onStart = onStart;
  // A new stopwatch per stage keeps the time spent on the direct stage from counting against the
  // relay stage's budget.
  RaceClockFn clock = clocks ? clocks() : startRaceClock();
  co_return co_await EndpointRace::run(list, connect, std::move(clock), std::move(o));
}

}  // namespace

// Repeated ports are dropped: 8443, 80, 443, 8443 becomes 443, 80, 8443.
std::vector<int> captiveOrder(const std::vector<int>& ports) {
  std::vector<int> out;
  for (int first : {53, 443, 80})
    if (std::find(ports.begin(), ports.end(), first) != ports.end()) out.push_back(first);
  for (int p : ports)
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  return out;
}

WalkLists candidates(const std::vector<int>& ports, const RankFn& rank, bool ipv4Available) {
  WalkLists out;
  for (int port : ports) {
    // Regrouped within one port only, so without IPv4 the addresses of an earlier port still come
    // before the names of a later one.
    std::vector<Candidate> names, addresses;
    for (Candidate& c : rank(port, true)) {
      if (c.endpoint.kind == EndpointKind::relay)
        out.relay.push_back(std::move(c));
      else if (ipv4Available || c.endpoint.kind != EndpointKind::directIp)
        names.push_back(std::move(c));
      else
        addresses.push_back(std::move(c));
    }
    out.direct.insert(out.direct.end(), names.begin(), names.end());
    out.direct.insert(out.direct.end(), addresses.begin(), addresses.end());
  }
  return out;
}

RaceDuration stageBudget(std::size_t count, RaceDuration perStep, RaceDuration cap) noexcept {
  // Rounds up to whole groups: 25 candidates make 3 steps, so 1.5 s each gives 4.5 + 2 = 6.5 s.
  // From 251 candidates (26 steps, 41 s) the 40 s cap applies.
  const auto steps = static_cast<std::int64_t>((count + 9) / 10);
  return std::min(perStep * steps + RaceDuration(2s), cap);
}

asio::awaitable<WalkResult> run(WalkLists lists, ClockFactory clocks, ConnectFn connect,
                                std::function<void(const Candidate&)> onStart,
                                std::optional<ProxyConfig> proxy) {
  std::vector<RaceAttempt> collected;
  if (!lists.direct.empty()) {
    RaceResult r = co_await walkStage(lists.direct, clocks, connect, onStart, proxy, 1500ms, 40s);
    collected = std::move(r.attempts);
    if (r.winner) co_return WalkResult{"direct", RaceResult{r.winner, r.elapsed, std::move(collected)}};
  }
  if (!lists.relay.empty()) {
    RaceResult r = co_await walkStage(lists.relay, clocks, connect, onStart, proxy, 3s, 20s);
    // Appended after the direct stage's attempts, so the result lists both stages in the order
    // they ran.
    collected.insert(collected.end(), std::make_move_iterator(r.attempts.begin()),
                     std::make_move_iterator(r.attempts.end()));
    if (r.winner) co_return WalkResult{"relay", RaceResult{r.winner, r.elapsed, std::move(collected)}};
  }
  co_return WalkResult{"direct", RaceResult{std::nullopt, std::nullopt, std::move(collected)}};
}

}  // namespace qb::RestrictedWalk
