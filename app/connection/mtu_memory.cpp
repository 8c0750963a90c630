/*
 * Stores and clears per-network measurement records in maps keyed by network id, where no entry
 * means nothing is known.
 */
#include "app/connection/mtu_memory.hpp"

namespace qb::app {

std::optional<MtuMemory::Stamp> MtuMemory::stampOf(const std::string& net) const {
  if (auto it = _mtuStamps.find(net); it != _mtuStamps.end()) return it->second;
  return std::nullopt;
}

void MtuMemory::countRun(const std::string& net, MillisTime at, bool gaveValue) {
  if (gaveValue) {
    _mtuRuns.erase(net);
    return;
  }
  // Two runs without a value leave 2 here; one with a value erases the entry, so the next failure
  // starts again at 1.
  const int before = _mtuRuns.contains(net) ? _mtuRuns[net].runs : 0;
  _mtuRuns[net] = Runs{at, before + 1};
}

std::optional<MtuMemory::Runs> MtuMemory::runsOf(const std::string& net) const {
  if (auto it = _mtuRuns.find(net); it != _mtuRuns.end()) return it->second;
  return std::nullopt;
}

void MtuMemory::forget() {
  _mtuMeasured = false;
  _mtuStamps.clear();
  _mtuRuns.clear();
  _mtuLowered.clear();
  _mtuReconnected = false;
}

}  // namespace qb::app
