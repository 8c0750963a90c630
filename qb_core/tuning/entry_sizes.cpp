#include "qb_core/tuning/entry_sizes.hpp"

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

}  // namespace qb
