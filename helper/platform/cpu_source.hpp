#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "helper/platform/cpu_times.hpp"

namespace qb::helper {

// Processor time the VPN costs so far (both implemented by LinuxCpuSource).
class CpuSource {
 public:
  virtual ~CpuSource() = default;
  // Cumulative CPU seconds of the helper and the VPN client, or none.
  virtual boost::asio::awaitable<std::optional<double>> cumulativeCpuSeconds() = 0;
};

class CpuScopeSource {
 public:
  virtual ~CpuScopeSource() = default;
  // None only when the helper's own times cannot be read.
  virtual boost::asio::awaitable<std::optional<CpuScopeTimes>> scopeTimes() = 0;
};

}  // namespace qb::helper
