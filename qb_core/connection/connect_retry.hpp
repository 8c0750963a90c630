#pragma once

// When a client's connect tries again after the helper reported a failure:
// a full server, or the account's session limit that this machine's own
// just-ended session may still hold for a while.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

class ConnectRetries {
 public:
  static constexpr std::chrono::seconds kBusyWaits[] = {std::chrono::seconds(3), std::chrono::seconds(6),
                                                        std::chrono::seconds(12), std::chrono::seconds(30)};
  static constexpr std::chrono::seconds kLimitWaits[] = {
      std::chrono::seconds(10), std::chrono::seconds(15), std::chrono::seconds(20), std::chrono::seconds(30),
      std::chrono::seconds(45), std::chrono::seconds(60), std::chrono::seconds(60)};
  // Limit refusals are retried only this long after a session was seen up.
  static constexpr std::chrono::seconds kLimitWindow{300};

  explicit ConnectRetries(std::optional<MillisTime> sessionSeenAt = std::nullopt) : _seenAt(sessionSeenAt) {}

  RetryDecision after(bool automatic, ErrorClass cls, std::string_view code, MillisTime now,
                      const std::optional<std::string>& server);
  // A session of this run came up.
  void connected(MillisTime at);

  int busyTries() const noexcept { return _busy; }
  int limitTries() const noexcept { return _limit; }
  const std::optional<MillisTime>& sessionSeenAt() const noexcept { return _seenAt; }

 private:
  int _busy = 0;
  int _limit = 0;
  std::optional<MillisTime> _seenAt;
};

}  // namespace qb
