#include "helper/platform/linux/firewall/nft_kill_switch.hpp"

#include <arpa/inet.h>

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "helper/platform/linux/net/host_change_record.hpp"
#include "helper/platform/linux/net/interface_name.hpp"
#include "helper/platform/linux/net/proc_net_udp.hpp"
#include "helper/util/root_file.hpp"

namespace qb::helper {

namespace fs = std::filesystem;

namespace {

struct SplitAddresses {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
};

// Only texts that parse as an address reach the rule set; they are written
// unchanged, in text order (the set's order).
SplitAddresses splitAddresses(const std::set<std::string>& addresses, const std::string& name) {
  SplitAddresses split;
  for (const auto& address : addresses) {
    unsigned char buffer[sizeof(in6_addr)];
    // inet_pton stops at a NUL: whatever follows one would reach the rules.
    if (address.find('\0') != std::string::npos) {
      throw NftRuleArgumentError(name, "not an IP address: \"" + address + "\"");
    }
    if (::inet_pton(AF_INET, address.c_str(), buffer) == 1) {
      split.v4.push_back(address);
    } else if (::inet_pton(AF_INET6, address.c_str(), buffer) == 1) {
      split.v6.push_back(address);
    } else {
      throw NftRuleArgumentError(name, "not an IP address: \"" + address + "\"");
    }
  }
  return split;
}

std::string joined(const std::vector<std::string>& items) { return boost::algorithm::join(items, ", "); }

// Whether one line of `nft list tables` names our table.
bool listsTable(const std::string& listing) {
  const std::string wanted = std::string("table inet ") + NftKillSwitch::kTable;
  std::string_view rest = listing;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.substr(0, wanted.size()) != wanted) continue;
    bool onlyBlanks = true;
    for (char c : line.substr(wanted.size())) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') onlyBlanks = false;
    }
    if (onlyBlanks) return true;
  }
  return false;
}

// nft's answer (exit 1) when the table to delete is not there. A missing nft
// also reads "No such file or directory", but from the runner with exit 127.
bool tableWasMissing(const CommandResult& result) {
  return result.exitCode == 1 && result.errorOutput.find("No such file or directory") != std::string::npos;
}

std::string trimmed(const std::string& text) { return boost::algorithm::trim_copy(text); }

// How many chains of a listing have the drop policy.
int dropChains(std::string_view listing) {
  int n = 0;
  for (auto at = listing.find("policy drop"); at != std::string_view::npos;
       at = listing.find("policy drop", at + 1))
    ++n;
  return n;
}

// The lane's addresses, and its ports as an nft set, checked; not used
// without both.
struct NftLane {
  bool with = false;
  SplitAddresses ips;
  std::string ports;
};

NftLane nftLane(const std::optional<LaneAllow>& lane) {
  NftLane checked;
  checked.with = lane && !lane->ips.empty() && !lane->ports.empty();
  if (checked.with) {
    checked.ips = splitAddresses(lane->ips, "lane.ips");
    std::vector<std::string> ports;
    for (int port : lane->ports) {
      if (port < 1 || port > 65535) {
        throw NftRuleArgumentError("lane.ports", "not a port from 1 to 65535: " + std::to_string(port));
      }
      ports.push_back(std::to_string(port));
    }
    checked.ports = "{ " + joined(ports) + " }";
  }
  return checked;
}

// The door's UDP ports: a named set, so that a port the session learns
// is one element added, not a new rule set.
constexpr const char* kDoorUdpSet = "door_udp_ports";

std::string doorUdpSet(const std::optional<ServerDoor>& door) {
  std::string text = std::string("  set ") + kDoorUdpSet + " { type inet_service; flags interval; size " +
                     std::to_string(kDoorUdpPortsMax + 1) + ";";
  std::vector<std::string> ports;
  if (door && door->udp) {
    for (int port : door->udpPorts) {
      if (port < 1 || port > 65535)
        throw NftRuleArgumentError("door.udpPorts", "not a port from 1 to 65535: " + std::to_string(port));
      // Port 53 is the DNS carrier's alone, the range holds its own ports,
      // and a set holds no more than its size.
      if (port != 53 && !isUdpAccelPort(port) && ports.size() < kDoorUdpPortsMax)
        ports.push_back(std::to_string(port));
    }
    ports.push_back(std::to_string(kUdpAccelPortFirst) + "-" + std::to_string(kUdpAccelPortLast));
  }
  if (!ports.empty()) text += " elements = { " + joined(ports) + " };";
  return text + " }";
}

// The door's lines for the addresses of one family. `rootDns` gives the
// lines for port 53, which come before the port-53 drop and only for the
// VPN client (user 0); else the rest, which come after it.
std::vector<std::string> doorLines(const std::string& family, const std::vector<std::string>& ips,
                                   const ServerDoor& door, bool rootDns) {
  std::vector<std::string> out;
  if (ips.empty()) return out;
  std::vector<std::string> pairs;
  std::vector<std::string> dnsPairs;
  for (const auto& ip : ips) {
    auto ports = door.tcpPorts.find(ip);
    if (ports == door.tcpPorts.end()) continue;
    for (int port : ports->second) {
      if (port < 1 || port > 65535)
        throw NftRuleArgumentError("door.tcpPorts", "not a port from 1 to 65535: " + std::to_string(port));
      (port == 53 ? dnsPairs : pairs).push_back(ip + " . " + std::to_string(port));
    }
  }
  const std::string head = "    " + family + " daddr ";
  const std::string all = head + "{ " + joined(ips) + " }";
  if (rootDns) {
    if (!dnsPairs.empty())
      out.push_back(head + ". tcp dport { " + joined(dnsPairs) + " } meta skuid 0 accept");
    if (door.dns) out.push_back(all + " udp dport 53 meta skuid 0 accept");
    return out;
  }
  // Only the VPN client's own traffic (user 0): another user's, the local
  // network's chosen address for a server's name among them, stays held.
  if (!pairs.empty()) out.push_back(head + ". tcp dport { " + joined(pairs) + " } meta skuid 0 accept");
  if (door.udp) out.push_back(all + " udp dport @" + kDoorUdpSet + " meta skuid 0 accept");
  if (door.icmp)
    out.push_back(all + (family == "ip" ? " icmp type echo-request" : " icmpv6 type echo-request") +
                  " meta skuid 0 accept");
  return out;
}

}  // namespace

NftRuleArgumentError::NftRuleArgumentError(const std::string& name, const std::string& detail)
    : std::invalid_argument("Invalid argument (" + name + "): " + detail), _name(name) {}

std::string buildNftRuleset(const std::set<std::string>& allowedIps, const std::optional<LaneAllow>& lane,
                            const std::string& tunnelInterface, const std::optional<ServerDoor>& door) {
  auto allowed = splitAddresses(allowedIps, "allowedIps");

  const NftLane checkedLane = nftLane(lane);
  const bool withLane = checkedLane.with;
  const SplitAddresses& laneIps = checkedLane.ips;
  const std::string& lanePorts = checkedLane.ports;

  if (!isPlainInterfaceName(tunnelInterface)) {
    throw NftRuleArgumentError("tunnelInterface", "not an interface name: \"" + tunnelInterface + "\"");
  }

  const std::string udpSet = doorUdpSet(door);
  const std::string table = NftKillSwitch::kTable;
  std::string text;
  auto line = [&text](const std::string& l) { text += l + "\n"; };
  // What reaches the servers' addresses: only the session's own transport
  // when the rules carry its door (port 53 only for the VPN client itself,
  // before the drop), else the whole address but port 53 (after it).
  auto serverLines = [&](bool rootDns, bool output) {
    if (!door) {
      if (rootDns) return;
      if (!allowed.v4.empty()) line("    ip daddr { " + joined(allowed.v4) + " } accept");
      if (!allowed.v6.empty()) line("    ip6 daddr { " + joined(allowed.v6) + " } accept");
      return;
    }
    // No socket owner is known to the forward chain, and nothing the host
    // forwards is the VPN client's: none of it reaches the servers.
    if (!output) return;
    for (const auto& l : doorLines("ip", allowed.v4, *door, rootDns)) line(l);
    for (const auto& l : doorLines("ip6", allowed.v6, *door, rootDns)) line(l);
  };
  // The table and its hooked chain stay in place while their rules are
  // flushed and written again in the same transaction: deleting and
  // re-creating the table, even in one transaction, lets a few packets out
  // while the kernel swaps the chains' hooks.
  line("table inet " + table + " {");
  if (door) line(doorUdpSet(std::nullopt));
  line("  chain output {");
  line("    type filter hook output priority -10; policy drop;");
  line("  }");
  line("  chain forward {");
  line("    type filter hook forward priority -10; policy drop;");
  line("  }");
  line("}");
  line("flush table inet " + table);
  line("table inet " + table + " {");
  if (door) line(udpSet);
  line("  chain output {");
  line("    type filter hook output priority -10; policy drop;");
  line("    oifname \"lo\" accept");
  line("    oifname \"" + tunnelInterface + "\" accept");
  line("    udp sport 68 udp dport 67 accept");
  serverLines(true, true);
  line("    meta l4proto { tcp, udp } th dport 53 drop");
  serverLines(false, true);
  auto laneLines = [&](const std::string& family, const std::vector<std::string>& ips, bool sent) {
    if (ips.empty()) return;
    std::string head = "    " + family + " daddr { " + joined(ips) + " } tcp dport " + lanePorts;
    if (sent) line(head + " meta skuid 0 accept");
    line(head + " ct state established accept");
  };
  if (withLane) {
    laneLines("ip", laneIps.v4, true);
    laneLines("ip6", laneIps.v6, true);
  }
  auto rangesAndRejects = [&] {
    line(
        "    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
        "169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 "
        "} accept");
    line("    ip6 daddr { fe80::/10, fc00::/7, ff00::/8 } accept");
    line("    meta nfproto ipv6 meta l4proto tcp reject with tcp reset");
    line("    meta nfproto ipv6 reject with icmpv6 type admin-prohibited");
  };
  rangesAndRejects();
  line("  }");
  // What the host forwards (virtual machines, containers, a shared
  // connection) is held like what it sends. No socket owner exists here, so
  // of the lane only flows already established pass, and DHCP is the
  // guests' own business on their local link.
  line("  chain forward {");
  line("    type filter hook forward priority -10; policy drop;");
  line("    oifname \"" + tunnelInterface + "\" accept");
  line("    meta l4proto { tcp, udp } th dport 53 drop");
  serverLines(false, false);
  if (withLane) {
    laneLines("ip", laneIps.v4, false);
    laneLines("ip6", laneIps.v6, false);
  }
  rangesAndRejects();
  line("  }");
  line("}");
  return text;
}

std::string buildNftRuleset(const KillSwitchRules& rules) {
  return buildNftRuleset(rules.allowedIps, rules.lane, rules.tunnelInterface, rules.door);
}

NftKillSwitch::NftKillSwitch(std::shared_ptr<CommandRunner> runner, LinuxPaths paths)
    : _runner(std::move(runner)), _paths(std::move(paths)) {}

boost::asio::awaitable<void> NftKillSwitch::prepare() { co_return; }

boost::asio::awaitable<void> NftKillSwitch::apply(KillSwitchRules rules) {
  std::error_code ec;
  fs::create_directories(_paths.privateDir, ec);
  if (ec) throw std::system_error(ec, "cannot create " + _paths.privateDir);
  std::vector<std::string> chmodArgs{"700", _paths.privateDir};
  co_await _runner->run("chmod", std::move(chmodArgs));

  // Invalid rules stop here, before anything is written or loaded.
  std::string ruleset = buildNftRuleset(rules);
  writeRootFile(_paths.nftFile(), ruleset);

  std::vector<std::string> loadArgs{"-f", _paths.privateDir + "/killswitch.nft"};
  auto loaded = co_await _runner->run("nft", std::move(loadArgs));
  if (!loaded.ok()) throw KillSwitchException("nft failed: " + trimmed(loaded.errorOutput));

  switch (co_await state()) {
    case KillSwitchState::off:
      throw KillSwitchException("nft loaded the rule set but the block is not there (no table)");
    case KillSwitchState::partial:
      throw KillSwitchException("nft loaded the rule set but the block is not there (no drop policy)");
    case KillSwitchState::on:
    case KillSwitchState::unknown:
      break;
  }
}

boost::asio::awaitable<KillSwitchState> NftKillSwitch::state() {
  try {
    RunOptions limited;
    limited.timeout = kListLimit;
    std::vector<std::string> listArgs{"list", "table", "inet", kTable};
    auto listed = co_await _runner->run("nft", std::move(listArgs), limited);
    if (listed.ok()) {
      // Both hooked chains hold the block; a table missing one (or its drop
      // policy) lets traffic by.
      if (dropChains(listed.output) >= 2) co_return KillSwitchState::on;
      if (listed.output.find(std::string("table inet ") + kTable) != std::string::npos)
        co_return KillSwitchState::partial;
      co_return KillSwitchState::unknown;
    }
    if (listed.timedOut || listed.cancelled) co_return KillSwitchState::unknown;

    std::vector<std::string> tablesArgs{"list", "tables"};
    auto tables = co_await _runner->run("nft", std::move(tablesArgs), limited);
    if (tables.ok() && !listsTable(tables.output)) co_return KillSwitchState::off;
  } catch (const std::exception&) {
    // Whatever went wrong, the block may or may not be there.
  }
  co_return KillSwitchState::unknown;
}

boost::asio::awaitable<void> NftKillSwitch::remove() {
  std::optional<std::string> runError;
  CommandResult deleted;
  try {
    std::vector<std::string> deleteArgs{"delete", "table", "inet", kTable};
    deleted = co_await _runner->run("nft", std::move(deleteArgs));
  } catch (const std::exception& e) {
    runError = e.what();
  }

  std::error_code ec;
  fs::remove(_paths.nftFile(), ec);

  // Whatever failed, the caller sees the one error it was told of.
  if (runError) throw KillSwitchException("nft failed: " + *runError);
  if (deleted.ok() || tableWasMissing(deleted)) co_return;
  throw KillSwitchException("nft failed: " +
                            (deleted.timedOut ? std::string("nft timed out") : trimmed(deleted.errorOutput)));
}

boost::asio::awaitable<void> NftKillSwitch::openDoorUdpPorts(std::set<int> ports) {
  std::vector<std::string> texts;
  for (int port : ports) {
    if (port < 1 || port > 65535 || port == 53)
      throw NftRuleArgumentError("ports", "not a door's UDP port: " + std::to_string(port));
    // The range's ports pass already; an element inside it would overlap.
    if (!isUdpAccelPort(port)) texts.push_back(std::to_string(port));
  }
  if (texts.empty()) co_return;
  std::vector<std::string> args{"add", "element", "inet", kTable, kDoorUdpSet, "{ " + joined(texts) + " }"};
  auto added = co_await _runner->run("nft", std::move(args));
  if (!added.ok())
    throw KillSwitchException("nft failed: " +
                              (added.timedOut ? std::string("nft timed out") : trimmed(added.errorOutput)));
}

std::set<int> NftKillSwitch::sessionUdpPorts(const std::set<std::string>& addresses) {
  return readUdpPeerPorts("/proc/net", addresses);
}

}  // namespace qb::helper
