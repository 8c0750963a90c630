/*
 * Turns the memory of a network into a dialling order. scoreOf rates each endpoint from its stat,
 * with older evidence fading towards neutral defaults, and bandTroubleRate tells how often a
 * server had capacity trouble around this time. rank sorts endpoints within each server by score,
 * then sorts the servers, and finally merges the lists. The exploration functions work on the
 * finished list and decide whether its first two entries trade places. Nothing here changes the
 * memory.
 */
#include "qb_core/ranking/endpoint_ranker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace qb::EndpointRanker {
namespace {

constexpr double kHalfLifeSeconds = 1'814'400;  // 21 days
constexpr double kTroubledRate = 0.3;

// Takes its own copy because it sorts. An even count averages the middle two: 10, 20, 40, 80 gives
// 30.
std::optional<double> median(std::vector<std::int64_t> samples) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  std::size_t mid = samples.size() / 2;
  if (samples.size() % 2) return static_cast<double>(samples[mid]);
  return (static_cast<double>(samples[mid - 1]) + static_cast<double>(samples[mid])) / 2;
}

// The weight halves every 21 days since the stat was last seen: 0.5 after 21 days, 0.25 after 42.
// A missing stat, a missing date or a date in the future counts as fresh.
double ageWeight(const EndpointStat* stat, MemoryTime now) {
  if (!stat) return 1;
  auto seen = stat->lastSeen();
  if (!seen || *seen > now) return 1;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *seen).count();
  return std::pow(0.5, static_cast<double>(seconds) / kHalfLifeSeconds);
}

struct Scored {
  Candidate candidate;
  std::int64_t samples = 0;
  std::size_t position = 0;
};

}  // namespace

double scoreOf(const EndpointStat* stat, MemoryTime now) {
  const double w = ageWeight(stat, now);
  const double ok = stat ? static_cast<double>(stat->ok) : 0;
  const double fail = stat ? static_cast<double>(stat->fail) : 0;
  // Success rate smoothed by three imaginary dials at 0.8, so that a few results cannot swing it
  // far. Seven fresh successes give (2.4 + 7) / 10 = 0.94, and as the weight falls the rate drifts
  // back to 0.8.
  const double s = (0.8 * 3 + ok * w) / (ok * w + fail * w + 3);
  auto tcp = stat ? median(stat->tcpMs) : std::nullopt;
  auto handshake = stat ? median(stat->handshakeMs) : std::nullopt;
  auto rtt = stat ? median(stat->rttMs) : std::nullopt;
  // Age pulls a measurement towards the default used when there is none: a 90 ms median at weight
  // 0.5 counts as 70. A missing round trip costs nothing.
  const double t = tcp ? 50 + (*tcp - 50) * w : 50;
  const double h = handshake ? 200 + (*handshake - 200) * w : 200;
  const double r = rtt ? *rtt * w : 0;
  double m = 0;
  if (stat && !stat->stallsPh.empty()) {
    double sum = 0;
    for (double v : stat->stallsPh) sum += v;
    // Average stalls per hour cost up to 200 points, reached at 4 per hour; 2 per hour cost 100 at
    // full weight.
    m = std::min(sum / static_cast<double>(stat->stallsPh.size()) / 4, 1.0) * 200 * w;
  }
  double p = 0;
  if (stat && stat->lastFail && stat->lastErrorClass == ErrorClass::route &&
      now - *stat->lastFail < std::chrono::hours(24))
    p = 2000;
  return 1000 * s - 2 * t - 0.5 * h - 0.5 * r - m - p;
}

std::optional<double> bandTroubleRate(const EndpointMemory& memory, const std::string& networkId,
                                      const std::string& serverId, MemoryTime now) {
  BandCounts totals = memory.bandTotals(networkId, serverId);
  double n = totals.total();
  if (n <= 0) return std::nullopt;
  ServerBands::Slot slot = ServerBands::bandOf(now);
  const BandCounts* b = memory.band(networkId, serverId, slot.type, slot.band);
  double trouble = b ? b->capacity + b->congested : 0;
  double total = b ? b->total() : 0;
  // The overall share counts as three extra observations. With 5 troubled of 20 overall and 3 of 5
  // in this band, the rate is (3 + 3 * 0.25) / 8, about 0.47; a band without counts gives the
  // overall 0.25.
  return (trouble + 3 * (totals.capacity + totals.congested) / n) / (total + 3);
}

std::optional<std::string> forcedServer(ServerChoice choice) {
  switch (choice) {
    case ServerChoice::buc1:
      return "buc-1";
    case ServerChoice::buc2:
      return "buc-2";
    case ServerChoice::automatic:
      break;
  }
  return std::nullopt;
}

std::vector<Candidate> rank(ServerChoice choice, const std::string& networkId, const EndpointMemory& memory,
                            MemoryTime now, int port, const std::vector<ServerEndpoint>& endpoints) {
  const std::vector<std::string> ids = serverIdsOf(endpoints);
  std::map<std::string, std::vector<Scored>> lists;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const ServerEndpoint& e = endpoints[i];
    if (e.kind == EndpointKind::relay) continue;
    const EndpointStat* stat = memory.peek(networkId, e);
    lists[e.serverId].push_back(
        Scored{Candidate{e, port, scoreOf(stat, now)}, stat ? stat->ok + stat->fail : 0, i});
  }
  for (auto& [id, list] : lists)
    std::sort(list.begin(), list.end(), [](const Scored& a, const Scored& b) {
      if (a.candidate.score != b.candidate.score) return a.candidate.score > b.candidate.score;
      // On equal scores a direct IP goes first, then the endpoint with fewer recorded dials, then
      // the earlier one in the input. Positions are unique, which keeps the result repeatable
      // although std::sort is not stable.
      bool aIp = a.candidate.endpoint.kind == EndpointKind::directIp;
      bool bIp = b.candidate.endpoint.kind == EndpointKind::directIp;
      if (aIp != bIp) return aIp;
      if (a.samples != b.samples) return a.samples < b.samples;
      return a.position < b.position;
    });

  const std::optional<std::string> forced = forcedServer(choice);
  struct Order {
    std::string id;
    bool forced = false;
    bool troubled = false;
    double best = 0;
    std::size_t first = 0;
  };
  std::vector<Order> order;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The subscript creates an empty list for a server that has only relay endpoints. Its best
    // score is then minus infinity, and it adds nothing to the result.
    const auto& list = lists[ids[i]];
    Order o{ids[i], forced == ids[i], false,
            list.empty() ? -std::numeric_limits<double>::infinity() : list.front().candidate.score, i};
    // Skipped for the whole ranking once a choice is forced; the remaining servers are then
    // ordered by best score alone.
    if (!forced) o.troubled = bandTroubleRate(memory, networkId, ids[i], now).value_or(0) > kTroubledRate;
    order.push_back(std::move(o));
  }
  std::sort(order.begin(), order.end(), [](const Order& a, const Order& b) {
    if (a.forced != b.forced) return a.forced;
    if (a.troubled != b.troubled) return !a.troubled;
    if (a.best != b.best) return a.best > b.best;
    return a.first < b.first;
  });

  std::vector<Candidate> out;
  // Pointers into `lists` are stable here, as later lookups in a std::map do not move its values.
  std::vector<const std::vector<Scored>*> interleaved;
  for (const Order& o : order) {
    const auto& list = lists[o.id];
    if (o.forced) {
      for (const auto& s : list) out.push_back(s.candidate);
    } else {
      interleaved.push_back(&list);
    }
  }
  // Takes one candidate per server and round until a round adds none: lists a1 a2 a3 and b1 give
  // a1 b1 a2 a3. A forced server's whole list is already in front.
  for (std::size_t r = 0;; ++r) {
    bool added = false;
    for (const auto* list : interleaved)
      if (r < list->size()) {
        out.push_back((*list)[r].candidate);
        added = true;
      }
    if (!added) break;
  }
  return out;
}

}  // namespace qb::EndpointRanker

namespace qb::EndpointExploration {

bool shouldSwap(std::size_t candidates, const NetworkFlags* flags, bool previousAttemptFailed,
                const std::function<std::uint32_t(std::uint32_t)>& random, const EndpointStat* top,
                Transport transport) {
  if (!top || top->ok < 5 || previousAttemptFailed) return false;
  // Null flags mean that nothing is recorded for the network, which does not stand in the way of a
  // swap.
  if (flags && (flags->relayRequired || flags->proxyRequired)) return false;
  if (transport == Transport::cellular || candidates < 2) return false;
  return random(5) == 0;
}

std::vector<Candidate> swapTop(const std::vector<Candidate>& list) {
  std::vector<Candidate> out = list;
  // Scores move with their candidates, so the result must be read by position and not sorted by
  // score again.
  if (out.size() >= 2) std::swap(out[0], out[1]);
  return out;
}

}  // namespace qb::EndpointExploration
