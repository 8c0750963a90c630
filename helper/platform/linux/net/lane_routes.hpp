#pragma once

// Policy routing of the CDN lane dials: one rule per (physical source, edge
// address) pair sends exactly that traffic to a table of its own whose
// default route is the physical one, so the lanes stay outside the tunnel.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "helper/platform/linux/linux_paths.hpp"
#include "helper/platform/linux/net/host_change_store.hpp"
#include "helper/platform/physical_route.hpp"
#include "helper/util/log.hpp"
#include "process/command_runner.hpp"

namespace qb::helper {

// Source and destination of a "<source>><destination>" rule key. Keys also
// come from the record file, so only two plain IPv4 addresses are ever
// passed on to `ip`.
std::optional<std::pair<std::string, std::string>> laneKeyParts(std::string_view key);

class LaneRoutes {
 public:
  static constexpr int kLaneTable = 28100;
  static constexpr int kLanePreference = 5100;

  LaneRoutes(CommandRunner& runner, const LinuxPaths& paths, HostChangeStore& store, Log log);
  LaneRoutes(const LaneRoutes&) = delete;
  LaneRoutes& operator=(const LaneRoutes&) = delete;

  // Answers the physical source address every lane connection must bind.
  boost::asio::awaitable<std::string> routeDials(std::set<std::string> destinations, PhysicalRoute route);
  boost::asio::awaitable<void> unrouteDials();
  // The start-up undo of the lane rules and pins a crashed run recorded; runs
  // once, also when the first routing comes before the start-up undo.
  boost::asio::awaitable<void> recoverAfterCrash();
  bool recovered() const { return _recovered; }

 private:
  // True when the rule is now as wanted; a deletion that finds the rule gone counts.
  boost::asio::awaitable<bool> _rule(std::string operation, std::string key);
  // unrouteDials after a failed routing attempt, whose own error the caller
  // raises instead; a failed removal stays pending in the record.
  boost::asio::awaitable<void> _unrouteAfterFailure();

  CommandRunner& _runner;
  const LinuxPaths& _paths;
  HostChangeStore& _store;
  Log _log;
  bool _recovered = false;
};

}  // namespace qb::helper
