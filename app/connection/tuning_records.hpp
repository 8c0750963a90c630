#pragma once

// The records of one connect's path knowledge: the connection probe handed
// to the tuner, the pre-connect path probe, and the MTU the tuning decision
// settles. Plain values.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/engine/tuning_profile.hpp"
#include "qb_core/mtu/path_to_server.hpp"
#include "qb_core/stats/connection_probe_result.hpp"

namespace qb::app {

// The connection probe of a connect: measured now (`fresh`) or reused from
// the network's history.
struct ConnectionProbe {
  bool fresh = false;
  std::optional<ConnectionProbeResult> result;
};

// The pre-connect path probe: the largest size that got through, and the
// first failure's text.
struct PathProbe {
  std::optional<std::string> cause;
  std::optional<int> path;
};

// How the pre-connect path probe runs: each size once, all at once, within
// the budget.
struct ProbePathOptions {
  int attempts = 1;
  std::chrono::milliseconds budget = kPathToServerTimeout;
  std::vector<int> sizes = kPathToServerSizes;
};

// The MTU of a connect as the tuning decision settled it.
struct MtuChoice {
  // The fresh path MTU to the server after the seed step.
  std::optional<int> path;
  // The profile with the MTU to request.
  TuningProfile profile;
  // The request is a trial above the network's verified maximum.
  bool trial = false;
  // The ceiling the MTU rule was given (Automatic mode only).
  std::optional<int> udpCeiling;
  // The MTU must be measured after connecting.
  bool verify = false;
};

}  // namespace qb::app
