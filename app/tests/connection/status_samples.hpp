#pragma once

// Parts of engine statuses shared by the notes' tests and their benchmark:
// a negotiated size block with one confirmed carrier, and a CPU sample of the
// whole machine.

#include <cstdint>

#include "qb_core/auto/cpu_sample.hpp"
#include "qb_core/engine/session_sizes.hpp"

namespace qb::app::testing {

inline SessionSizes negotiatedSizes(bool tunAboveEup = false) {
  SessionSizes sizes;
  sizes.state = SizesState::negotiated;
  sizes.mode = "auto";
  sizes.tun = 1400;
  sizes.eUp = 1380;
  sizes.tunAboveEup = tunAboveEup;
  SizeCarrierStatus accel;
  accel.carrier = "accel";
  accel.pUp = 1400;
  accel.pDownSeen = 1400;
  accel.state = "confirmed";
  accel.df = true;
  sizes.carriers.emplace_back("udp", accel);
  return sizes;
}

// A 3-s sample of `cores` usable processors, `busyShare` of them busy, the
// VPN using `vpnCores`.
inline CpuSampleV1 machineSample(std::int64_t atMs, double busyShare, double vpnCores, int cores = 8) {
  CpuSampleV1 s;
  s.sampledAtMonoMs = atMs;
  s.windowMs = 3000;
  s.vpnCpuSeconds = vpnCores * 3.0;
  s.scope = CpuScope::helperAndClient;
  s.completeness = CpuCompleteness::complete;
  s.availableCapacity = cores;
  s.logicalProcessors = cores;
  s.systemBusyFraction = busyShare;
  s.busiestThreadUtilisation = 0.2;
  s.thermalPressure = ThermalPressure::nominal;
  return s;
}

}  // namespace qb::app::testing
