#pragma once

// The kill switch on Linux: the nftables table "inet quillbarrow", whose
// output chain drops every packet that neither enters the tunnel adapter nor
// goes to an allowed address, and whose forward chain does the same for what
// the host forwards (guests, containers). Both live and go with the one
// table, so they are stored, recovered and removed together. Every load replaces the whole table in one
// `nft -f` transaction, so a new rule set never leaves a moment without the
// block, and a refused load leaves the earlier table as it was.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "helper/platform/kill_switch.hpp"
#include "helper/platform/linux/linux_paths.hpp"
#include "process/command_runner.hpp"

namespace qb::helper {

// An input that may not reach an nft rule set: not an IP address, a port out
// of 1..65535 or a bad interface name. Nothing is written or loaded.
class NftRuleArgumentError : public std::invalid_argument {
 public:
  // "Invalid argument (<name>): <detail>"
  NftRuleArgumentError(const std::string& name, const std::string& detail);
  // The input's name: "allowedIps", "lane.ips", "lane.ports", "tunnelInterface",
  // "door.tcpPorts", "door.udpPorts", "ports".
  const std::string& argumentName() const { return _name; }

 private:
  std::string _name;
};

// nft refused a load or a delete, or a load left no block behind.
class KillSwitchException : public std::runtime_error {
 public:
  explicit KillSwitchException(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
  // "KillSwitchException(<message>)"
  std::string toString() const { return "KillSwitchException(" + message() + ")"; }
};

// The kill-switch rule set, one line per rule, each ended by a line feed.
// Throws NftRuleArgumentError before producing any text; inputs are checked in
// the order allowed addresses, lane addresses and ports, interface name, the
// door's UDP ports, its TCP ports.
std::string buildNftRuleset(const std::set<std::string>& allowedIps, const std::optional<LaneAllow>& lane,
                            const std::string& tunnelInterface,
                            const std::optional<ServerDoor>& door = std::nullopt);
std::string buildNftRuleset(const KillSwitchRules& rules);

class NftKillSwitch : public KillSwitch {
 public:
  static constexpr const char* kTable = "quillbarrow";
  static constexpr std::chrono::seconds kListLimit{5};

  NftKillSwitch(std::shared_ptr<CommandRunner> runner, LinuxPaths paths);

  // Nothing to prepare on Linux.
  boost::asio::awaitable<void> prepare() override;
  // Completes when the table is in place with its drop policy (or its state
  // cannot be read). Throws NftRuleArgumentError for invalid rules and
  // KillSwitchException when nft refuses the load or the block is missing.
  boost::asio::awaitable<void> apply(KillSwitchRules rules) override;
  // Never throws: anything that cannot be read is unknown, and off is answered
  // only when nft listed the tables and ours was not among them.
  boost::asio::awaitable<KillSwitchState> state() override;
  // Deletes the table and the rule file. A table that is already gone counts
  // as removed; any other refusal of nft throws KillSwitchException (the
  // file is deleted all the same), because a block reported lifted while it
  // stays would leave the user offline with nothing tracking it.
  boost::asio::awaitable<void> remove() override;
  // `nft add element` into the door's port set; throws KillSwitchException
  // when nft refuses (no table, the set full) and NftRuleArgumentError for a
  // port out of 1..65535 or 53.
  boost::asio::awaitable<void> openDoorUdpPorts(std::set<int> ports) override;
  // From "/proc/net/udp" and "/proc/net/udp6".
  std::set<int> sessionUdpPorts(const std::set<std::string>& addresses) override;

 private:
  std::shared_ptr<CommandRunner> _runner;
  LinuxPaths _paths;
};

}  // namespace qb::helper
