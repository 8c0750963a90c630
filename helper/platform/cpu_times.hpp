#pragma once

// The processor times the CPU meters read: the machine's totals and one
// reading of the VPN's processes (read by LinuxCpuSource).

#include <cstdint>
#include <map>
#include <optional>

#include "qb_core/auto/cpu_sample.hpp"

namespace qb::helper {

// The machine's processor time from /proc/stat, in clock ticks.
struct SystemCpuTimes {
  double busy = 0;
  double total = 0;
  // The number of per-processor lines.
  int processorCount = 0;

  bool operator==(const SystemCpuTimes&) const = default;
};

// One reading of the VPN's processes.
struct CpuScopeTimes {
  // User plus system seconds of the helper service itself.
  double helperSeconds = 0;
  // Seconds of the VPN client and of each of its direct children, by pid.
  std::map<std::int64_t, double> perProcessSeconds;
  // The client and all its children were read.
  bool complete = false;
  std::optional<SystemCpuTimes> system;
  // The helper's processor capacity limit, in processors.
  std::optional<double> capacityBound;
  std::optional<bool> powerSave;
  std::optional<ThermalPressure> thermalPressure;
};

}  // namespace qb::helper
