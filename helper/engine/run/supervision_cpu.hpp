#pragma once

// The CPU readings of a supervised session: the plain percent the status
// carries and the Automatic mode's versioned sample, each from its own meter,
// and the one log line that describes a sample.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "helper/engine/process_mono_clock.hpp"
#include "helper/platform/cpu_source.hpp"
#include "helper/platform/linux/cpu/cpu_meter.hpp"
#include "helper/util/log.hpp"
#include "qb_core/auto/cpu_sample.hpp"

namespace qb::helper {

// "cpu sample: 0.25 busy cores of 8 processors over 3000 ms, machine load
// 12 %, battery saver off, thermal nominal, scope complete"
std::string describeCpuSample(const CpuSampleV1& sample);

// A sample of the meter over the scope's times read now; none when the times
// cannot be read. A failing source warns once per `warned` flag.
boost::asio::awaitable<std::optional<CpuSampleV1>> sampleCpuScope(std::shared_ptr<CpuScopeSource> source,
                                                                  std::shared_ptr<CpuSampleMeter> meter,
                                                                  MonoMs monoMs, Log log,
                                                                  std::shared_ptr<bool> warned);

// The CPU percent of the meter at `timeMs` (wall milliseconds); none when the
// source cannot be read (logged at debug level).
boost::asio::awaitable<std::optional<double>> sampleCpu(std::shared_ptr<CpuSource> source,
                                                        std::shared_ptr<CpuMeter> meter, std::int64_t timeMs,
                                                        Log log);

}  // namespace qb::helper
