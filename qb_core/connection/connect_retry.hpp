#pragma once

// When a client's connect tries again after the helper reported a failure:
// a full server, or the account's session limit that this machine's own
// just-ended session may still hold for a while.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qb_core/ranking/error_class.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb {

struct NoRetry {};
struct RetryAfter {
  std::chrono::seconds wait{};
  std::optional<std::string> demote;  // the server to move to the back of the next race
  std::string message;
};
using RetryDecision = std::variant<NoRetry, RetryAfter>;

// The one schedule of the waits before a connect tries again, for both
// clients: after a full server ("server_busy"), and after the account's
// sessions limit right after this device's own session, which is retried
// only within `limitWindow` of that session.
struct RetrySchedule {
  std::vector<std::chrono::milliseconds> busy;
  std::vector<std::chrono::milliseconds> limit;
  std::chrono::milliseconds limitWindow{};
};

class ConnectRetries {
 public:
  // 3, 6, 12, 30 s when busy; 10, 15, 20, 30, 45, 60, 60 s at the limit,
  // within 300 s of the session.
  static const RetrySchedule& schedule();

  explicit ConnectRetries(std::optional<MillisTime> sessionSeenAt = std::nullopt,
                          RetrySchedule waits = ConnectRetries::schedule())
      : _waits(std::move(waits)), _seenAt(sessionSeenAt) {}

  RetryDecision after(bool automatic, ErrorClass cls, std::string_view code, MillisTime now,
                      const std::optional<std::string>& server);
  // A session of this run came up.
  void connected(MillisTime at);

  int busyTries() const noexcept { return _busy; }
  int limitTries() const noexcept { return _limit; }
  const std::optional<MillisTime>& sessionSeenAt() const noexcept { return _seenAt; }

 private:
  RetrySchedule _waits;
  int _busy = 0;
  int _limit = 0;
  std::optional<MillisTime> _seenAt;
};

}  // namespace qb
