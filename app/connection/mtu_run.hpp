#pragma once

// What one MTU measurement of a live session measures against, and what a
// re-probe answers.

#include <cstdint>
#include <optional>
#include <string>

#include "qb_core/mtu/mtu_ladder.hpp"
#include "qb_core/ranking/network_flags.hpp"

namespace qb::app {

// The snapshot a measurement starts from. The measurement writes into
// `scratch`; `before` is the same copy left alone, so that only what the
// measurement moved reaches the network's flags.
struct MtuRun {
  NetworkFlags scratch;
  NetworkFlags before;
  // The network whose flags take the result; none when the engine does not
  // announce "mtu" or the carrier is R-UDP. Kept by id and looked up again
  // when the result is kept, so a memory changed meanwhile is never
  // written through a stale reference.
  std::optional<std::string> network;
  int top = 1500;  // the tunnel top at the start
  std::optional<int> appliedAtStart;
  bool rudp = false;
  std::int64_t reconnects = 0;  // the session record's count at the start
};

// A re-probe that ran: its outcome, and whether a reconnect for the MTU
// was started.
struct Reprobed {
  MtuLadderOutcome outcome;
  bool reconnect = false;
};

// One ladder run after a connect: its outcome, whether it was kept for the
// network, the tunnel top it measured against and the ceiling it had.
struct MtuLadderRun {
  MtuLadderOutcome outcome;
  bool kept = false;
  int top = 1500;
  int ceiling = 1500;
};

}  // namespace qb::app
