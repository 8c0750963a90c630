/*
 * Builds a session's packet-size record from engine statuses and converts it to and from JSON.
 * Each status passes through fromStatus together with the previous record, so what was learnt
 * earlier can survive a status that says less. Values that are unknown are left out when writing,
 * and values that cannot be used become absent when reading.
 */
#include "qb_core/tuning/entry_sizes.hpp"

#include <cmath>

#include "qb_core/util/hash.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {

boost::json::object EntrySizes::toJson() const {
  boost::json::object map;
  if (state) map["state"] = name(*state);
  json::putIf(map, "tun", tun);
  json::putIf(map, "eUp", eUp);
  json::putIf(map, "mtuApplied", mtuApplied);
  if (!carriers.empty()) {
    boost::json::object rows;
    for (const auto& [family, row] : carriers) rows[family] = row.toJson();
    map["carriers"] = std::move(rows);
  }
  if (udpSeen) map["udpSeen"] = true;
  return map;
}

std::optional<EntrySizes> EntrySizes::fromJson(const boost::json::value& v) {
  const boost::json::object* map = json::readObject(&v);
  // An empty map counts as no record, so an EntrySizes written with nothing known reads back as
  // none.
  if (!map || map->empty()) return std::nullopt;
  EntrySizes out;
  if (const boost::json::object* rows = json::readObject(json::get(*map, "carriers"))) {
    for (const auto& [key, row] : *rows) {
      if (key != "udp" && key != "rudp") continue;
      if (auto read = EntryCarrierSizes::fromJson(row))
        out.carriers.insert_or_assign(std::string(key), *read);
    }
  }
  if (std::optional<std::string> text = json::readString(json::get(*map, "state")))
    out.state = parseSizesState(*text);
  out.tun = readPacketSize(json::get(*map, "tun"));
  out.eUp = readPacketSize(json::get(*map, "eUp"));
  out.mtuApplied = readPacketSize(json::get(*map, "mtuApplied"));
  out.udpSeen = json::isTrue(json::get(*map, "udpSeen"));
  return out;
}

namespace {

// Only whole numbers within the limits pass: 1400.0 gives 1400, while 1400.5 and 9000 give none.
// The range test must come before the cast, because converting a double that int cannot hold is
// undefined.
std::optional<int> appliedSize(std::optional<double> reported) {
  if (!reported || !std::isfinite(*reported) || std::trunc(*reported) != *reported) return std::nullopt;
  if (*reported < kMinPacketSize || *reported > kMaxPacketSize) return std::nullopt;
  return static_cast<int>(*reported);
}

std::string orNull(const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("null"); }

}  // namespace

std::optional<EntrySizes> EntrySizes::fromStatus(bool notConnected, std::optional<double> appliedMtu,
                                                 const std::optional<EntrySizes>& previous,
                                                 const std::optional<SessionSizes>& block,
                                                 std::optional<bool> udpActive) {
  // Sticky: once a status reported UDP active, the records built on from that one keep the flag,
  // connected or not.
  const bool udpSeen = (previous && previous->udpSeen) || udpActive == true;
  const std::optional<int> applied = appliedSize(appliedMtu);
  EntrySizes out;
  out.udpSeen = udpSeen;
  if (!block) {
    if (!applied && !previous) return std::nullopt;
    // Not connected and no block: only the applied MTU and the UDP flag remain, and the negotiated
    // values of the previous record are dropped.
    if (notConnected) {
      out.mtuApplied = applied;
      return out;
    }
    if (previous) {
      out.state = previous->state;
      out.tun = previous->tun;
      out.eUp = previous->eUp;
      out.carriers = previous->carriers;
    }
    out.mtuApplied = applied ? applied : (previous ? previous->mtuApplied : std::nullopt);
    return out;
  }
  out.state = block->state;
  out.tun = block->tun;
  out.eUp = block->eUp;
  // Unlike the path without a block, a missing applied MTU does not fall back to the previous one
  // here.
  out.mtuApplied = applied;
  // The old rows must be in place before the loop, which replaces a row of the same family whole.
  // A family the block omits keeps its old row.
  if (!notConnected && block->state == SizesState::negotiated && previous) out.carriers = previous->carriers;
  for (const auto& [family, c] : block->carriers) {
    EntryCarrierSizes row;
    row.carrier = c.carrier;
    row.pUp = c.pUp;
    row.pDown = c.pDownSeen;
    row.df = c.df;
    row.state = c.state;
    // A report still pending is stored as absent; an unset fragPending counts as not pending.
    row.fragReport = c.fragPending == true ? std::nullopt : c.fragReport;
    out.carriers[family] = std::move(row);
  }
  return out;
}

std::string EntrySizes::toString() const {
  return "EntrySizes(" + (state ? std::string(name(*state)) : std::string("null")) + ", tun " + orNull(tun) +
         ", eUp " + orNull(eUp) + ", applied " + orNull(mtuApplied) + ")";
}

std::size_t EntrySizes::hash() const noexcept {
  std::size_t h = state ? std::hash<int>{}(static_cast<int>(*state)) : 0x5bd1e995;
  h = hashMix(h, hashOf(tun));
  h = hashMix(h, hashOf(eUp));
  h = hashMix(h, hashOf(mtuApplied));
  h = hashMix(h, hashOf(udpSeen));
  std::size_t rows = 0;  // a sum: the same whatever the order
  for (const auto& [family, row] : carriers) rows += hashMix(std::hash<std::string>{}(family), row.hash());
  return hashMix(h, rows);
}

}  // namespace qb
