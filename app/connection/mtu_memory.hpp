#pragma once

// What this run of the app learned of the MTU measurements on each network:
// when the last one started and the tunnel top it had (the 30 s gap), the
// measurements in a row that gave no value, the networks whose failed trial
// was lowered once, and whether a measurement ran at all and a reconnect for
// the MTU was made. It alone writes them; a reset of the learned state
// forgets them.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "qb_core/util/iso_time.hpp"

namespace qb::app {

class MtuMemory {
 public:
  struct Stamp {
    MillisTime at;
    int mtu = 0;
  };
  struct Runs {
    MillisTime at;
    int runs = 0;
  };

  // A measurement started on `net` at `at` below the tunnel top `mtu`.
  void stamp(const std::string& net, MillisTime at, int mtu) { _mtuStamps[net] = Stamp{at, mtu}; }
  std::optional<Stamp> stampOf(const std::string& net) const;
  // A measurement that gave a value clears the network's count; one without
  // adds to it, dated `at`.
  void countRun(const std::string& net, MillisTime at, bool gaveValue);
  std::optional<Runs> runsOf(const std::string& net) const;
  // True only the first time for `net`: a failed trial goes back to the
  // verified value once per network.
  bool lowerOnce(const std::string& net) { return _mtuLowered.insert(net).second; }
  bool lowered(const std::string& net) const { return _mtuLowered.contains(net); }

  // Some measurement ran in this run of the app.
  void markMeasured() noexcept { _mtuMeasured = true; }
  bool measured() const noexcept { return _mtuMeasured; }
  // The one reconnect for the MTU was made.
  void markReconnected() noexcept { _mtuReconnected = true; }
  bool reconnected() const noexcept { return _mtuReconnected; }

  // Nothing is known of any network.
  bool empty() const noexcept { return _mtuStamps.empty() && _mtuRuns.empty() && _mtuLowered.empty(); }
  void forget();

 private:
  bool _mtuMeasured = false;
  bool _mtuReconnected = false;
  std::map<std::string, Stamp> _mtuStamps;
  std::map<std::string, Runs> _mtuRuns;
  std::set<std::string> _mtuLowered;
};

}  // namespace qb::app
