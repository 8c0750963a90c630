#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "qb_core/mtu/path_probe_result.hpp"

namespace qb::helper {

// Path MTU probes outside the tunnel.
class PathProbe {
 public:
  virtual ~PathProbe() = default;

  // One don't-fragment echo of `payloadSize` bytes to `target`.
  virtual boost::asio::awaitable<PathProbeResult> probePath(int payloadSize, std::string target) = 0;
};

}  // namespace qb::helper
