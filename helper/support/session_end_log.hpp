#pragma once

// The helper's session-end log: follows the engine's status stream and
// writes, at info level, one line when a VPN session ends (why, after how
// long, over which transport, to which server and peer), one line per
// reconnect try and one when a reconnect series ends. Support staff read
// these lines in the diagnostics logs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "helper/engine/ports/session_end_notes.hpp"
#include "helper/softether/tunnel_status.hpp"
#include "helper/util/log.hpp"
#include "qb_core/engine/session_end_cause.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper {

struct SessionEndReason {
  SessionEndCause cause = SessionEndCause::unknown;
  std::string detail;

  bool operator==(const SessionEndReason&) const = default;
};

class SessionEndLog : public SessionEndNotes {
 public:
  // The VPN client driver's latest end hint, or none.
  using HintSource = std::function<std::optional<TunnelEndHint>()>;
  // The host the VPN client dialled in the latest connect, or none.
  using PeerSource = std::function<std::optional<std::string>()>;

  // Empty sources count as giving none. Times come from the boot clock
  // (runtime/clock.hpp), which counts a machine sleep inside a session.
  SessionEndLog(Log log, HintSource hints, PeerSource peer);

  // Every status the engine publishes, in order; `transport` is the status
  // map's "transport" while connected, else none.
  void onStatus(const VpnStatus& status, std::optional<std::string> transport);
  // The service stops: a session up and a series end here.
  void helperStopping();

  void noteLoss(std::string_view lossText) override;
  void noteRunEnd(bool stoppedOnRequest, bool serviceStopping) override;
  void noteNextDelay(std::chrono::milliseconds delay) override;

  static SessionEndReason causeOfLoss(std::string_view lossText);
  static SessionEndCause causeOfError(std::string_view code, std::string_view message);
  static SessionEndCause causeOfHint(const TunnelEndHint& hint);
  static std::string detailOf(const TunnelEndHint& hint);

  bool sessionUp() const noexcept { return _up.has_value(); }
  bool inSeries() const noexcept { return _series.has_value(); }

 private:
  using Time = rt::BootClock::time_point;

  struct Up {
    Time since;
    std::string server;
    std::string transport;
    std::string peer;
    std::int64_t hintSeqAtUp = -1;
  };
  struct Series {
    SessionEndCause cause = SessionEndCause::unknown;
    std::int64_t attempts = 0;
    Time mark;
  };

  void _comeUp(const VpnStatus& status, const std::optional<std::string>& transport);
  void _lost();
  void _reconnecting();
  void _disconnected();
  void _error(const VpnStatus& status);
  void _end(SessionEndCause cause, std::string_view detail);
  void _endSeries(SessionEndCause cause);
  std::optional<TunnelEndHint> _hintSinceUp() const;

  Log _log;
  HintSource _hints;
  PeerSource _peer;

  std::optional<Up> _up;
  std::optional<Series> _series;
  std::optional<SessionEndReason> _pendingLoss;
  std::optional<SessionEndReason> _runEnd;
  std::optional<std::chrono::milliseconds> _nextDelay;
};

}  // namespace qb::helper
