/*
 * Keeps what was learned about each network in three maps with the same network ids: endpoint
 * stats, flags and day bands. The record methods update them through stat() and flags(), which
 * create missing entries, while the peek methods and band lookups leave the maps untouched. toJson
 * merges the three maps into one object per network, and fromJson splits them again, dropping what
 * has become too old. Nothing expires in between, so a long-running process keeps old entries
 * until the next load.
 */
#include "qb_core/ranking/endpoint_memory.hpp"

#include <algorithm>

#include "qb_core/util/json_read.hpp"

namespace qb {
namespace {

namespace bj = boost::json;

constexpr std::string_view kFlagsKey = "flags";
constexpr std::string_view kBandsKey = "bands";
// A top-level key that stands beside the network ids, so fromJson must not take it for a network.
constexpr std::string_view kKnownIpsKey = "~knownIps";

// The network's servers with their fresh dials; servers without one left out.
EndpointMemory::ServerStats readStats(const bj::object& network, MemoryTime now) {
  EndpointMemory::ServerStats out;
  for (const auto& server : network) {
    // Flags and bands are stored as siblings of the server ids; without this check they would be
    // read as servers.
    if (server.key() == kFlagsKey || server.key() == kBandsKey || !server.value().is_object()) continue;
    std::map<std::string, EndpointStat> dials;
    for (const auto& dial : server.value().get_object()) {
      auto stat = EndpointStat::fromJson(dial.value());
      if (!stat) continue;
      auto seen = stat->lastSeen();
      // A stat without any date cannot be aged, so it is dropped just like one last seen more than
      // 90 days ago.
      if (!seen || olderThan(*seen, now, kDays90)) continue;
      dials.emplace(std::string(dial.key()), std::move(*stat));
    }
    if (!dials.empty()) out.emplace(std::string(server.key()), std::move(dials));
  }
  return out;
}

}  // namespace

EndpointStat& EndpointMemory::stat(const std::string& networkId, const ServerEndpoint& endpoint) {
  // Each subscript creates its missing level, so even a plain read through here adds an empty
  // stat; peek is the way to look without adding. The reference survives later insertions because
  // std::map does not move its nodes.
  return _stats[networkId][endpoint.serverId][endpoint.dial];
}

const EndpointStat* EndpointMemory::peek(const std::string& networkId, const ServerEndpoint& endpoint) const {
  auto network = _stats.find(networkId);
  if (network == _stats.end()) return nullptr;
  auto server = network->second.find(endpoint.serverId);
  if (server == network->second.end()) return nullptr;
  auto dial = server->second.find(endpoint.dial);
  return dial == server->second.end() ? nullptr : &dial->second;
}

NetworkFlags& EndpointMemory::flags(const std::string& networkId) { return _flags[networkId]; }

const NetworkFlags* EndpointMemory::peekFlags(const std::string& networkId) const {
  auto it = _flags.find(networkId);
  return it == _flags.end() ? nullptr : &it->second;
}

void EndpointMemory::recordSession(const std::string& networkId, const ServerEndpoint& endpoint,
                                   std::optional<std::int64_t> rttMedianMs, double stallsPerHour,
                                   MemoryTime time) {
  EndpointStat& s = stat(networkId, endpoint);
  if (rttMedianMs) ranking_detail::push(s.rttMs, *rttMedianMs);
  ranking_detail::push(s.stallsPh, stallsPerHour);
  // Gives an otherwise undated stat a date, since readStats would drop it on the next load. An
  // existing lastOk is not advanced: a session's end is not counted as another success.
  if (!s.lastOk) s.lastOk = time;
}

void EndpointMemory::recordBand(const std::string& networkId, const std::string& serverId,
                                BandOutcome outcome, MemoryTime time) {
  _bands[networkId].record(serverId, outcome, time);
}

void EndpointMemory::recordConnected(const std::string& networkId, const ServerEndpoint& endpoint,
                                     std::int64_t handshakeMs, MemoryTime time) {
  EndpointStat& s = stat(networkId, endpoint);
  s.ok += 1;
  s.lastOk = time;
  // Clearing the class also lifts the ranker's penalty for a recent route failure at once,
  // although lastFail keeps its time.
  s.lastErrorClass = ErrorClass::none;
  // A negative duration is raised to 0, because reading the memory back discards negative samples.
  ranking_detail::push(s.handshakeMs, std::max<std::int64_t>(handshakeMs, 0));
  // Only a direct success shows that the network lets direct endpoints through, so a relay
  // connection leaves the streak and the relay demand as they are.
  if (endpoint.kind != EndpointKind::relay) {
    NetworkFlags& f = flags(networkId);
    f.failedDirectStreak = 0;
    f.relayRequired = false;
  }
}

void EndpointMemory::recordRouteFail(const std::string& networkId, const ServerEndpoint& endpoint,
                                     MemoryTime time) {
  EndpointStat& s = stat(networkId, endpoint);
  s.fail += 1;
  s.lastFail = time;
  s.lastErrorClass = ErrorClass::route;
}

void EndpointMemory::recordDirectRaceFailed(const std::string& networkId) {
  NetworkFlags& f = flags(networkId);
  f.failedDirectStreak += 1;
  // The fifth failed race in a row sets the demand. It then stays until recordConnected sees a
  // non-relay endpoint succeed, which also restarts the count from 0.
  if (f.failedDirectStreak >= 5) f.relayRequired = true;
}

bool EndpointMemory::hasRestricted() const noexcept {
  return std::any_of(_flags.begin(), _flags.end(),
                     [](const auto& kv) { return kv.second.restricted.has_value(); });
}

const BandCounts* EndpointMemory::band(const std::string& networkId, const std::string& serverId,
                                       DayType type, DayBand dayBand) const {
  auto it = _bands.find(networkId);
  return it == _bands.end() ? nullptr : it->second.counts(serverId, type, dayBand);
}

BandCounts EndpointMemory::bandTotals(const std::string& networkId, const std::string& serverId) const {
  auto it = _bands.find(networkId);
  return it == _bands.end() ? BandCounts{} : it->second.totals(serverId);
}

int EndpointMemory::dropVerifiedMtu(int mtu) {
  int changed = 0;
  for (auto& [id, f] : _flags) {
    // An empty maxMtu compares unequal to any number, so networks without a stored MTU are skipped
    // here too.
    if (f.maxMtu != mtu || f.mtuEmergency) continue;
    f.maxMtu.reset();
    f.maxMtuVerifiedAt.reset();
    ++changed;
  }
  return changed;
}

bj::object EndpointMemory::toJson() const {
  bj::object out;
  // Finds or creates a network's object, so that an id present in several maps ends up in one
  // place. The reference holds only until the next insertion into `out`, which may move its
  // members; each loop therefore asks again for every id.
  auto network = [&](const std::string& id) -> bj::object& {
    if (!out.contains(id)) out[id] = bj::object();
    return out[id].as_object();
  };
  for (const auto& [id, servers] : _stats) {
    bj::object& n = network(id);
    for (const auto& [serverId, dials] : servers) {
      bj::object byDial;
      for (const auto& [dial, s] : dials) byDial[dial] = s.toJson();
      n[serverId] = std::move(byDial);
    }
  }
  for (const auto& [id, f] : _flags) {
    bj::object& n = network(id);
    if (!f.isDefault()) n[kFlagsKey] = f.toJson();
  }
  for (const auto& [id, b] : _bands) {
    bj::object& n = network(id);
    if (!b.empty()) n[kBandsKey] = b.toJson();
  }
  return out;
}

EndpointMemory EndpointMemory::fromJson(const bj::value& v, MemoryTime now) {
  EndpointMemory m;
  const bj::object* map = v.if_object();
  if (!map) return m;
  for (const auto& member : *map) {
    if (member.key() == kKnownIpsKey || !member.value().is_object()) continue;
    const bj::object& network = member.value().get_object();
    std::string id(member.key());

    ServerStats stats = readStats(network, now);
    NetworkFlags flags = NetworkFlags::fromJson(json::get(network, kFlagsKey));
    ServerBands bands = ServerBands::fromJson(json::get(network, kBandsKey), now);
    // Stored before the check further down that may skip the rest, so a network whose stats and
    // dated flags have all lapsed still keeps its bands.
    if (!bands.empty()) m._bands.emplace(id, std::move(bands));

    auto mtuSeen = flags.mtuSeen();
    // An MTU without a date is treated like one older than 90 days: its age cannot be told, so it
    // is not kept.
    if (!mtuSeen || olderThan(*mtuSeen, now, kDays90)) flags.clearMtu();
    if (flags.restricted && !flags.restricted->fresh(now)) flags.restricted.reset();
    // A time in the future, as after a clock was set back, is dropped as well; otherwise it would
    // outlive its 90 days.
    if (flags.noSniAt && (*flags.noSniAt > now || olderThan(*flags.noSniAt, now, kDays90)))
      flags.noSniAt.reset();

    // A network with nothing dated left keeps none of its flags either.
    if (stats.empty() && !flags.hasMtu() && !flags.restricted && !flags.noSniAt) continue;
    if (!stats.empty()) m._stats.emplace(id, std::move(stats));
    if (!flags.isDefault()) m._flags.emplace(id, std::move(flags));
  }
  return m;
}

}  // namespace qb
