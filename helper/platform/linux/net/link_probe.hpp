#pragma once

// The link probe of qb_core with `iw` run by a CommandRunner: found in the
// system directories, killed at its deadline.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "helper/platform/command_runner.hpp"
#include "qb_core/stats/link_probe.hpp"

namespace qb::helper {

struct LinkProbeOptions {
  // Prefix of the kernel files, so a test can stand in a tree of its own.
  std::string root;
  // The `iw` program; none: looked up in the system directories.
  std::optional<std::string> iw;
  // How long `iw` may run before it is killed.
  std::chrono::nanoseconds iwDeadline = std::chrono::seconds(2);
};

// qb::linuxLinkProbe with `iw` run through the runner.
boost::asio::awaitable<std::optional<boost::json::object>> linuxLinkProbe(CommandRunner& runner,
                                                                          LinkProbeOptions options = {});

// The standard output of `iw` with `args` when it exits with 0 within the
// deadline; none when it cannot start, fails or is killed at the deadline.
boost::asio::awaitable<std::optional<std::string>> runWithDeadline(CommandRunner& runner,
                                                                   std::vector<std::string> args,
                                                                   const LinkProbeOptions& options = {});

// The runner as the core probe's way to run `iw` (the runner must outlive it).
qb::LinkProgramRun linkProgramRun(CommandRunner& runner, std::optional<std::string> iw = std::nullopt);

}  // namespace qb::helper
