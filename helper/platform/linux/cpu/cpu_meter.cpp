/*
 * Turns cumulative processor seconds into figures over a sliding window. Both meters take the same
 * path: a reading that doesn't carry on from the last one empties the queue, the new reading is
 * appended, old ones are trimmed, and the newest minus the oldest gives the result. None is
 * returned while the queue spans less than kMinWindowMs. CpuMeter yields a percentage of the whole
 * machine, while CpuSampleMeter yields seconds together with capacity, system load and device
 * state.
 */
#include "helper/platform/cpu_meter.hpp"

#include <unistd.h>

#include <algorithm>

namespace qb::helper {

namespace {

// Drops samples while the second-oldest is at least a window older than the
// newest: the oldest kept is the newest one that is at least a window old.
template <class Queue>
void trimToWindow(Queue& samples) {
  // The queue must not be empty; both callers append first. With a window of 10 s and readings at
  // 0, 4, 9 and 14 s, the reading at 0 goes because 14 - 4 reaches 10, then 14 - 9 stops the loop
  // and 4 is the oldest. Two readings survive even a long gap, so there is still something to
  // subtract.
  const std::int64_t newest = samples.back().timeMs;
  while (samples.size() >= 3 && newest - samples[1].timeMs >= CpuMeter::kWindowMs) samples.pop_front();
}

// `newer` goes on from `older`: same processes, no counter went back.
bool continues(const CpuScopeTimes& newer, const CpuScopeTimes& older) {
  if (newer.helperSeconds < older.helperSeconds) return false;
  // Equal sizes plus the lookup below prove that both readings hold the same pids. Without this
  // check a process that has gone would pass unnoticed.
  if (newer.perProcessSeconds.size() != older.perProcessSeconds.size()) return false;
  for (const auto& [pid, seconds] : newer.perProcessSeconds) {
    auto it = older.perProcessSeconds.find(pid);
    if (it == older.perProcessSeconds.end() || seconds < it->second) return false;
  }
  return true;
}

}  // namespace

// 0 stands for an unknown count, as sysconf returns -1 on failure. cpuPercent answers 0.0 for such
// a count, and CpuSampleMeter leaves the capacity out.
int onlineProcessors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 0;
}

std::optional<double> CpuMeter::sample(std::int64_t timeMs, double cpuSeconds) {
  if (!_samples.empty() && (timeMs < _samples.back().timeMs || cpuSeconds < _samples.back().seconds)) {
    // A clock step back or a restarted VPN client.
    _samples.clear();
  }
  _samples.push_back({timeMs, cpuSeconds});
  trimToWindow(_samples);
  const Sample& oldest = _samples.front();
  std::int64_t window = timeMs - oldest.timeMs;
  if (window < kMinWindowMs) return std::nullopt;
  return cpuPercent(window, _logicalProcessors, cpuSeconds - oldest.seconds);
}

double CpuMeter::cpuPercent(std::int64_t windowMs, int processors, double cpuSeconds) {
  if (windowMs <= 0 || processors <= 0 || cpuSeconds < 0) return 0.0;
  // 1.5 processor seconds over 5000 ms on 4 processors is 1500 / 20000, or 7.5 percent.
  double percent = cpuSeconds * 1000.0 / (static_cast<double>(windowMs) * processors) * 100.0;
  return std::clamp(percent, 0.0, 100.0);
}

std::optional<CpuSampleV1> CpuSampleMeter::sample(std::int64_t monoMs, const CpuScopeTimes& times) {
  if (!_samples.empty() && (monoMs < _samples.back().timeMs || !continues(times, _samples.back().times))) {
    _samples.clear();
  }
  _samples.push_back({monoMs, times});
  trimToWindow(_samples);
  const CpuScopeTimes& oldest = _samples.front().times;
  std::int64_t window = monoMs - _samples.front().timeMs;
  if (window < CpuMeter::kMinWindowMs) return std::nullopt;

  double seconds = times.helperSeconds - oldest.helperSeconds;
  for (const auto& [pid, now] : times.perProcessSeconds) {
    // Every reading in the queue has the same processes (see continues).
    auto then = oldest.perProcessSeconds.find(pid);
    if (then != oldest.perProcessSeconds.end()) seconds += now - then->second;
  }

  std::optional<std::int64_t> processors;
  if (_logicalProcessors >= 1) processors = _logicalProcessors;
  // A limit counts only when it is below the processor count: 1.5 on 4 processors gives a capacity
  // of 1.5, while a limit of 4 gives 4.0 marked as estimated.
  bool bounded = processors && times.capacityBound && *times.capacityBound > 0 &&
                 *times.capacityBound < static_cast<double>(*processors);

  CpuSampleV1 s;
  s.sampledAtMonoMs = monoMs;
  s.windowMs = window;
  s.vpnCpuSeconds = seconds;
  s.scope = CpuScope::helperAndClient;
  // A difference is only as complete as the weaker of its two ends.
  s.completeness = oldest.complete && times.complete ? CpuCompleteness::complete : CpuCompleteness::partial;
  if (processors) {
    s.availableCapacity = bounded ? *times.capacityBound : static_cast<double>(*processors);
    s.capacityEstimated = !bounded;
  }
  s.logicalProcessors = processors;
  s.systemBusyFraction = _systemBusy(oldest, times);
  s.thermalPressure = times.thermalPressure;
  s.powerSave = times.powerSave;
  return s;
}

std::optional<double> CpuSampleMeter::_systemBusy(const CpuScopeTimes& oldest,
                                                  const CpuScopeTimes& newest) const {
  if (!oldest.system || !newest.system) return std::nullopt;
  // Totals add up over all processors, so a changed count would make the two readings
  // incomparable.
  if (oldest.system->processorCount != _logicalProcessors ||
      newest.system->processorCount != _logicalProcessors) {
    return std::nullopt;
  }
  double total = newest.system->total - oldest.system->total;
  double busy = newest.system->busy - oldest.system->busy;
  // Two readings within one tick have no total to divide by.
  if (total <= 0 || busy < 0) return std::nullopt;
  return std::clamp(busy / total, 0.0, 1.0);
}

}  // namespace qb::helper
