#pragma once

#include <boost/asio/awaitable.hpp>
#include <stdexcept>
#include <string>

#include "qb_core/mtu/df_echo_link.hpp"
#include "qb_core/mtu/path_probe_result.hpp"

namespace qb {

// No path probe could be made at all.
class PathProbeUnavailable : public std::runtime_error {
 public:
  explicit PathProbeUnavailable(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
  // "PathProbeUnavailable(<message>)"
  std::string toString() const { return "PathProbeUnavailable(" + message() + ")"; }
};

// One don't-fragment echo of `payloadSize` bytes to `target` within 1 s, as a
// path probe answer: a reply is ok, silence means the path dropped it.
// Throws PathProbeUnavailable when no echo could be made.
boost::asio::awaitable<PathProbeResult> probeThrough(DfEchoLink& link, int payloadSize, std::string target);

}  // namespace qb
