#pragma once

// One look at the machine's own default link: its kind from the route table
// and the interface's name, and for Wi-Fi the signal, noise, bit rates, band,
// width and generation from the wireless table and `iw`. Answers the probe
// map that LinkSample::fromMap reads; never the network's name or addresses.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "helper/platform/command_runner.hpp"

namespace qb::helper {

struct LinkProbeOptions {
  // Prefix of the kernel files, so a test can stand in a tree of its own.
  std::string root;
  // The `iw` program; none: looked up in the system directories.
  std::optional<std::string> iw;
  // How long `iw` may run before it is killed.
  std::chrono::nanoseconds iwDeadline = std::chrono::seconds(2);
};

// {"kind": "none"} without a default route; {"kind": "wifi", ...figures}
// when the interface has a "wireless" folder; else the kind its name says
// ("ethernet", "cellular", "wifi" or "other"). None when the route table
// cannot be read. A missing wireless table or a failing `iw` only leaves
// their figures out.
boost::asio::awaitable<std::optional<boost::json::object>> linuxLinkProbe(CommandRunner& runner,
                                                                          LinkProbeOptions options = {});

// The standard output of `iw` with `args` when it exits with 0 within the
// deadline; none when it cannot start, fails or is killed at the deadline.
boost::asio::awaitable<std::optional<std::string>> runWithDeadline(CommandRunner& runner,
                                                                   std::vector<std::string> args,
                                                                   const LinkProbeOptions& options = {});

}  // namespace qb::helper
