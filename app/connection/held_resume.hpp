#pragma once

// The gate of the automatic connects that resume a kill-switch block a
// restarted helper holds: one at a time (the gate closes when one starts and
// opens on a connected or disconnected status that is not held, or when a
// held reconnect begins anew), and at most 3 in any 10 minutes, the stop
// said once until one is allowed again. It alone writes its state.

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::app {

class HeldResume {
 public:
  static constexpr std::chrono::milliseconds kWindow{600'000};
  static constexpr std::size_t kLimit = 3;

  enum class Turn {
    resume,  // connect now: the gate is closed behind it
    stop,    // the limit is reached: say so (once)
    quiet,   // the limit is reached and was said
  };
  // One more automatic connect at `now`, when the window allows one.
  Turn take(MillisTime now);

  // A status that is not held: a connected or disconnected one opens the gate.
  void notHeld(VpnState state) noexcept {
    if (state == VpnState::connected || state == VpnState::disconnected) _pending = false;
  }
  // A held reconnect begins anew: the gate opens.
  void reopen() noexcept { _pending = false; }

  // An automatic connect runs and no other may start.
  bool pending() const noexcept { return _pending; }
  // The stop was said.
  bool stopped() const noexcept { return _stopped; }
  // The connects inside the window as of the last `take`, oldest first.
  const std::vector<MillisTime>& times() const noexcept { return _times; }

 private:
  bool _pending = false;
  std::vector<MillisTime> _times;
  bool _stopped = false;
};

}  // namespace qb::app
