#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

namespace qb::helper {

// Processor time the VPN costs so far (implemented by LinuxCpuSource).
class CpuSource {
 public:
  virtual ~CpuSource() = default;
  // Cumulative CPU seconds of the helper and the VPN client, or none.
  virtual boost::asio::awaitable<std::optional<double>> cumulativeCpuSeconds() = 0;
};

}  // namespace qb::helper
