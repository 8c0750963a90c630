#pragma once

// What the SoftEther driver tells the tunnel engine about the connection
// setting "QB" (one answer of `poll`), and the hint it leaves for the
// session-end log at every offline answer.

#include <cstdint>
#include <optional>
#include <string>

#include "helper/softether/vpncmd.hpp"

namespace qb::helper {

struct TunnelStatus {
  TunnelPhase phase = TunnelPhase::offline;
  // Read from the client's own log.
  std::optional<TunnelFailure> failure;
  // The client process was running.
  bool clientAlive = true;
  // The client did not answer in time.
  bool hung = false;
  // Only while connecting: the server has already answered.
  bool answered = false;
  // The check was refused unstarted: the client's management port can be
  // reached by someone else (the text names who holds it).
  std::optional<std::string> portHeld;

  bool operator==(const TunnelStatus&) const = default;
};

struct TunnelEndHint {
  // 1 for the first hint of the helper's life, then one more per hint.
  std::int64_t seq = 0;
  std::optional<int> code;
  bool clientAlive = true;
  bool hung = false;

  bool operator==(const TunnelEndHint&) const = default;
};

}  // namespace qb::helper
