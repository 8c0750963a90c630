#pragma once

// What the VPN costs in processor time over the last few seconds: a plain
// percentage of the whole machine for the status (CpuMeter), and the
// Automatic mode's versioned sample (CpuSampleMeter). One of each per
// supervised session; both restart their window when a reading goes back.

#include <cstdint>
#include <deque>
#include <optional>

#include "helper/platform/cpu_times.hpp"
#include "qb_core/auto/cpu_sample.hpp"

namespace qb::helper {

// The operating system's number of online processors (0 when unknown).
int onlineProcessors();

class CpuMeter {
 public:
  static constexpr std::int64_t kWindowMs = 3000;
  // A shorter window says too little.
  static constexpr std::int64_t kMinWindowMs = 500;

  explicit CpuMeter(int logicalProcessors = onlineProcessors()) : _logicalProcessors(logicalProcessors) {}

  // Percent (0..100) of the whole machine used over the last window, or none
  // while the window is shorter than half a second.
  std::optional<double> sample(std::int64_t timeMs, double cpuSeconds);

  static double cpuPercent(std::int64_t windowMs, int processors, double cpuSeconds);

 private:
  struct Sample {
    std::int64_t timeMs;
    double seconds;
  };

  int _logicalProcessors;
  std::deque<Sample> _samples;
};

class CpuSampleMeter {
 public:
  explicit CpuSampleMeter(int logicalProcessors = onlineProcessors())
      : _logicalProcessors(logicalProcessors) {}

  // The sample over the last window ending at `monoMs`, or none while the
  // window is shorter than half a second.
  std::optional<CpuSampleV1> sample(std::int64_t monoMs, const CpuScopeTimes& times);

 private:
  struct Sample {
    std::int64_t timeMs;
    CpuScopeTimes times;
  };

  std::optional<double> _systemBusy(const CpuScopeTimes& oldest, const CpuScopeTimes& newest) const;

  int _logicalProcessors;
  std::deque<Sample> _samples;
};

}  // namespace qb::helper
