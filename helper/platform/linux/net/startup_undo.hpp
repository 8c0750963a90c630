#pragma once

// The start-up undo of what a crashed or killed earlier run left on the host:
// lane rules and recorded pins, DNS, leftover pins and the IPv6 guard.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string>

#include "helper/platform/linux/net/host_dns.hpp"
#include "helper/platform/linux/net/host_route_pins.hpp"
#include "helper/platform/linux/net/lane_routes.hpp"
#include "helper/util/log.hpp"
#include "process/command_runner.hpp"

namespace qb::helper {

// How a failed undo step is logged: an OS message and path for a file-system
// error, otherwise only the error's type name (its text may hold addresses).
std::string describeUndoFailure(std::exception_ptr error);

class StartupUndo {
 public:
  StartupUndo(CommandRunner& runner, LaneRoutes& lanes, HostDns& dns, HostRoutePins& pins, Log log);
  StartupUndo(const StartupUndo&) = delete;
  StartupUndo& operator=(const StartupUndo&) = delete;

  // Runs every step; only a lane recovery failure is raised, at the end.
  boost::asio::awaitable<void> run();

 private:
  CommandRunner& _runner;
  LaneRoutes& _lanes;
  HostDns& _dns;
  HostRoutePins& _pins;
  Log _log;
};

}  // namespace qb::helper
