#pragma once

// One look at the machine's own default link: its kind from the route table
// and the interface's name, and for Wi-Fi the signal, noise, bit rates, band,
// width and generation from the wireless table and `iw`. Answers the probe
// map that LinkSample::fromMap reads; never the network's name or addresses.
// How `iw` is run is the caller's: the helper, the CLI and the desktop app
// each bring their program runner.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qb {

// Runs `iw` with the arguments: its standard output when it exits with 0
// within the deadline (killed there otherwise), else none.
using LinkProgramRun = std::function<boost::asio::awaitable<std::optional<std::string>>(
    std::vector<std::string> args, std::chrono::nanoseconds deadline)>;

struct LinkProbeOptions {
  // Prefix of the kernel files, so a test can stand in a tree of its own.
  std::string root;
  // None: no `iw`, the figures of the wireless table only.
  LinkProgramRun runIw;
  std::chrono::nanoseconds iwDeadline = std::chrono::seconds(2);
};

// {"kind": "none"} without a default route; {"kind": "wifi", ...figures}
// when the interface has a "wireless" folder; else the kind its name says
// ("ethernet", "cellular", "wifi" or "other"). None when the route table
// cannot be read. A missing wireless table, a failing `iw` or one whose
// output is not UTF-8 only leaves their figures out.
boost::asio::awaitable<std::optional<boost::json::object>> linuxLinkProbe(LinkProbeOptions options);

}  // namespace qb
