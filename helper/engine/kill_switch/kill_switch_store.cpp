/*
 * Turns a kill-switch intent into JSON and reads it back. toJson and the readers share their key
 * names, so a key changed on one side must change on the other. Reading goes from fromText to
 * fromJson and on to one reader for each part. The version, the tunnel interface and the address
 * list are required and raise KillSwitchIntentFormatError; a missing lane, door or host map is
 * accepted, and single unusable addresses and ports are dropped.
 */
#include "helper/engine/kill_switch/kill_switch_store.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/util/json_array.hpp"
#include "qb_core/util/json_read.hpp"

namespace qb::helper {

namespace {

// The address texts of an array; anything that is not an IPv4 or IPv6
// address is dropped.
std::set<std::string> readAddressSet(const boost::json::value* value) {
  const auto* list = json::readArray(value);
  // A missing list is an error, while a list whose entries are all dropped gives an empty set.
  if (!list) throw KillSwitchIntentFormatError("addresses missing");
  std::set<std::string> out;
  for (const auto& item : *list) {
    auto text = json::readString(&item);
    if (text && (isIpv4Literal(*text) || isIpv6Literal(*text))) out.insert(std::move(*text));
  }
  return out;
}

std::optional<LaneAllow> readLane(const boost::json::value* value) {
  const auto* lane = json::readObject(value);
  // An intent without a lane is valid; a lane without its ports or ips raises.
  if (!lane) return std::nullopt;
  const auto* ports = json::readArray(json::get(*lane, "ports"));
  if (!ports) throw KillSwitchIntentFormatError("lane ports missing");
  LaneAllow out;
  out.ips = readAddressSet(json::get(*lane, "ips"));
  for (const auto& item : *ports) {
    // [443, 0, 70000] leaves just 443. The range also means the cast to int loses nothing.
    if (auto port = json::readInt(&item, 1, 65535)) out.ports.insert(static_cast<int>(*port));
  }
  out.program = json::readString(json::get(*lane, "program"));
  return out;
}

std::map<std::string, std::vector<std::string>> readHosts(const boost::json::value* value) {
  std::map<std::string, std::vector<std::string>> out;
  const auto* hosts = json::readObject(value);
  if (!hosts) return out;
  for (const auto& [name, addresses] : *hosts) {
    const auto* list = json::readArray(&addresses);
    if (!list) continue;
    std::vector<std::string> kept;
    for (const auto& item : *list) {
      auto text = json::readString(&item);
      // Only IPv4 is kept here, unlike in readAddressSet.
      if (text && isIpv4Literal(*text)) kept.push_back(std::move(*text));
    }
    // A name with no address left gets no entry, so a host read back has at least one.
    if (!kept.empty()) out.emplace(std::string(name), std::move(kept));
  }
  return out;
}

// An address's ports that are not an address, and ports outside 1..65535,
// are dropped; a door that is no object is none (the older intent).
std::optional<ServerDoor> readDoor(const boost::json::value* value) {
  const auto* door = json::readObject(value);
  if (!door) return std::nullopt;
  ServerDoor out;
  if (const auto* tcp = json::readObject(json::get(*door, "tcp"))) {
    for (const auto& [address, ports] : *tcp) {
      const std::string text(address);
      const auto* list = json::readArray(&ports);
      if (!list || !(isIpv4Literal(text) || isIpv6Literal(text))) continue;
      // The entry for an address is made with its first valid port: [0, 443] gives {443}, and [0]
      // gives no entry at all.
      for (const auto& item : *list)
        if (auto port = json::readInt(&item, 1, 65535)) out.tcpPorts[text].insert(static_cast<int>(*port));
    }
  }
  out.udp = json::readBool(json::get(*door, "udp")).value_or(false);
  if (const auto* udpPorts = json::readArray(json::get(*door, "udpPorts"))) {
    for (const auto& item : *udpPorts) {
      auto port = json::readInt(&item, 1, 65535);
      // Once the set holds kDoorUdpPortsMax ports, the rest of the list is passed over.
      if (port && *port != 53 && out.udpPorts.size() < kDoorUdpPortsMax)
        out.udpPorts.insert(static_cast<int>(*port));
    }
  }
  out.dns = json::readBool(json::get(*door, "dns")).value_or(false);
  out.icmp = json::readBool(json::get(*door, "icmp")).value_or(false);
  return out;
}

boost::json::object doorJson(const ServerDoor& door) {
  boost::json::object tcp;
  for (const auto& [address, ports] : door.tcpPorts) {
    boost::json::array list;
    // An address without ports is written as an empty list, for which readDoor makes no entry, so
    // it does not come back.
    for (int port : ports) list.emplace_back(port);
    tcp[address] = std::move(list);
  }
  boost::json::object out;
  out["tcp"] = std::move(tcp);
  out["udp"] = door.udp;
  // Left out when empty; readDoor takes a missing list as no ports.
  if (!door.udpPorts.empty()) {
    boost::json::array udpPorts;
    for (int port : door.udpPorts) udpPorts.emplace_back(port);
    out["udpPorts"] = std::move(udpPorts);
  }
  out["dns"] = door.dns;
  out["icmp"] = door.icmp;
  return out;
}

}  // namespace

boost::json::value KillSwitchIntent::toJson() const {
  boost::json::object out;
  out["version"] = 1;
  out["tunnelInterface"] = rules.tunnelInterface;
  out["allowedIps"] = qb::json::arrayOf(rules.allowedIps);
  if (!hosts.empty()) {
    boost::json::object byHost;
    for (const auto& [name, addresses] : hosts) byHost[name] = qb::json::arrayOf(addresses);
    out["hosts"] = std::move(byHost);
  }
  if (rules.lane) {
    boost::json::object lane;
    lane["ips"] = qb::json::arrayOf(rules.lane->ips);
    boost::json::array ports;
    for (int port : rules.lane->ports) ports.emplace_back(port);
    lane["ports"] = std::move(ports);
    if (rules.lane->program) lane["program"] = *rules.lane->program;
    out["lane"] = std::move(lane);
  }
  if (rules.door) out["door"] = doorJson(*rules.door);
  return out;
}

KillSwitchIntent KillSwitchIntent::fromJson(const boost::json::value& value) {
  const auto* map = json::readObject(&value);
  // An optional without a value does not equal 1, so an unreadable version is refused too.
  if (!map || json::readInt(json::get(*map, "version")) != 1) {
    throw KillSwitchIntentFormatError("unknown kill switch state");
  }
  KillSwitchIntent intent;
  auto tunnel = json::readString(json::get(*map, "tunnelInterface"));
  if (!tunnel || tunnel->empty()) throw KillSwitchIntentFormatError("no tunnel interface");
  intent.rules.tunnelInterface = std::move(*tunnel);
  intent.rules.lane = readLane(json::get(*map, "lane"));
  intent.rules.door = readDoor(json::get(*map, "door"));
  intent.hosts = readHosts(json::get(*map, "hosts"));
  // Unlike lane, door and hosts, this list must be there: readAddressSet raises without it.
  intent.rules.allowedIps = readAddressSet(json::get(*map, "allowedIps"));
  return intent;
}

KillSwitchIntent KillSwitchIntent::fromText(std::string_view text) {
  boost::system::error_code ec;
  // The overload with an error code reports bad syntax through ec, so it can be raised as a
  // KillSwitchIntentFormatError like the other format errors.
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) throw KillSwitchIntentFormatError("kill switch intent is not JSON: " + ec.message());
  return fromJson(value);
}

}  // namespace qb::helper
