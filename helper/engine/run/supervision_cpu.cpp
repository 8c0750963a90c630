/*
 * Reads the CPU figures of a supervised session and words a sample for the log. Both samplers take
 * the same path: without a source they return none, the source is awaited inside a try, and only a
 * reading that arrived is passed to the meter. A failed or empty read therefore never reaches the
 * meter.
 */
#include "helper/engine/run/supervision_cpu.hpp"

#include <cmath>
#include <cstdio>
#include <exception>

#include "qb_core/runtime/error_text.hpp"

namespace qb::helper {

namespace asio = boost::asio;

std::string describeCpuSample(const CpuSampleV1& s) {
  const double seconds = static_cast<double>(s.windowMs) / 1000.0;
  // A window of 0 ms gives 0 cores instead of dividing by zero; 0.75 CPU seconds over 3000 ms give
  // 0.25.
  const double cores = seconds > 0 ? s.vpnCpuSeconds / seconds : 0.0;
  char busy[64];
  std::snprintf(busy, sizeof busy, "%.2f", cores);
  std::string text = "cpu sample: " + std::string(busy) + " busy cores of " +
                     (s.logicalProcessors ? std::to_string(*s.logicalProcessors) : std::string("?")) +
                     " processors over " + std::to_string(s.windowMs) + " ms, ";
  if (s.systemBusyFraction)
    text += "machine load " +
            std::to_string(static_cast<long long>(std::round(*s.systemBusyFraction * 100))) + " %";
  else
    text += "machine load not read";
  text += !s.powerSave   ? ", battery saver not read"
          : *s.powerSave ? ", battery saver on"
                         : ", battery saver off";
  text += s.thermalPressure ? ", thermal " + std::string(name(*s.thermalPressure)) : ", thermal not read";
  if (!s.completeness)
    text += ", scope not claimed complete";
  else
    text += *s.completeness == CpuCompleteness::complete ? ", scope complete" : ", scope partial";
  return text;
}

asio::awaitable<std::optional<CpuSampleV1>> sampleCpuScope(std::shared_ptr<CpuScopeSource> source,
                                                           std::shared_ptr<CpuSampleMeter> meter,
                                                           MonoMs monoMs, Log log,
                                                           std::shared_ptr<bool> warned) {
  if (!source) co_return std::nullopt;
  std::optional<CpuScopeTimes> times;
  try {
    times = co_await source->scopeTimes();
  } catch (const std::exception& e) {
    // The flag is shared with the caller, so a source that fails on every sample warns once;
    // nothing here clears it.
    if (!*warned) {
      *warned = true;
      log.warn("cpu sample unavailable (cpuPercent is not affected): " + rt::errorText(e));
    }
    co_return std::nullopt;
  }
  if (!times) co_return std::nullopt;
  // The clock is read after the await, so time spent waiting for the source counts in the sample's
  // window.
  co_return meter->sample(monoMs(), *times);
}

asio::awaitable<std::optional<double>> sampleCpu(std::shared_ptr<CpuSource> source,
                                                 std::shared_ptr<CpuMeter> meter, std::int64_t timeMs,
                                                 Log log) {
  if (!source) co_return std::nullopt;
  std::optional<double> seconds;
  try {
    seconds = co_await source->cumulativeCpuSeconds();
  } catch (const std::exception& e) {
    log.debug("cpu usage unavailable: " + rt::errorText(e));
    co_return std::nullopt;
  }
  if (!seconds) co_return std::nullopt;
  // Here the time was fixed by the caller before the await, so a slow read is not reflected in it.
  co_return meter->sample(timeMs, *seconds);
}

}  // namespace qb::helper
