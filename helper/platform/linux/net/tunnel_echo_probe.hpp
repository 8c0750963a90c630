#pragma once

// TunnelProbe over one ICMP socket bound to the tunnel adapter: a raw socket
// (the helper is root), else a ping socket. Non-blocking both ways; replies
// are drained when asked for, so nothing waits on the loop.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "helper/platform/tunnel_probe.hpp"

namespace qb::helper {

class TunnelEchoProbe : public TunnelProbe {
 public:
  // Null, with the reason in `why`, when no socket can be opened and bound
  // to `interfaceName`.
  static std::unique_ptr<TunnelEchoProbe> open(const std::string& interfaceName, std::string& why);
  ~TunnelEchoProbe() override;
  TunnelEchoProbe(const TunnelEchoProbe&) = delete;
  TunnelEchoProbe& operator=(const TunnelEchoProbe&) = delete;

  int send(const std::vector<std::string>& targets) override;
  std::vector<std::string> replies() override;
  std::int64_t errorBytes() override { return _errorBytes; }

 private:
  TunnelEchoProbe(int fd, bool raw) : _fd(fd), _raw(raw) {}

  int _fd;
  bool _raw;
  std::uint32_t _sent = 0;
  std::int64_t _errorBytes = 0;
};

// The production factory: a probe on the tunnel adapter "vpn_vpn".
TunnelProbeFactory tunnelEchoProbeFactory();

}  // namespace qb::helper
