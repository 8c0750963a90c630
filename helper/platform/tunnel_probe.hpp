#pragma once

// Echo requests sent through the tunnel adapter itself, for the supervision
// to tell a silent tunnel from an idle one. Sending and reading never block
// and never start a program: the tick loop calls both once a second.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qb::helper {

class TunnelProbe {
 public:
  virtual ~TunnelProbe() = default;

  // One echo request to each of `targets` (IPv4 texts) out of the tunnel
  // adapter; how many were handed to the kernel. Never throws.
  virtual int send(const std::vector<std::string>& targets) = 0;
  // The sources of the echo replies that came in through the adapter since
  // the last call, one entry per reply. Never throws.
  virtual std::vector<std::string> replies() = 0;
  // The frame bytes of the ICMP error messages (unreachable, time exceeded
  // and the like) that the last `replies()` saw come in through the
  // adapter; 0 where the socket sees none. An error says a packet was not
  // delivered: a gateway that passes nothing on sends them back for the
  // user's traffic, which is no sign of a working tunnel.
  virtual std::int64_t errorBytes() { return 0; }
};

// Opens a probe on the tunnel adapter; null when none can be had (the reason
// goes to `why`).
using TunnelProbeFactory = std::function<std::unique_ptr<TunnelProbe>(std::string& why)>;

}  // namespace qb::helper
