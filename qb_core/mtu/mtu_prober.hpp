#pragma once

// One way of sending a don't-fragment probe of a given payload size along the
// path. The MTU measurement tries its probers in order and moves to the next
// one when a prober throws MtuProbeUnsupported.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "qb_core/mtu/probe_outcome.hpp"

namespace qb {

// The IPv4 and ICMP headers in front of a probe's payload.
inline constexpr int kProbeHeaderBytes = 28;

class MtuProber {
 public:
  virtual ~MtuProber() = default;
  // Whether `payloadBytes` of payload pass to `host` (the prober's default
  // target when none). Throws MtuProbeUnsupported when it cannot probe.
  virtual boost::asio::awaitable<MtuProbeOutcome> probe(int payloadBytes,
                                                        std::optional<std::string> host) = 0;
};

}  // namespace qb
