#include "qb_core/connection/connect_retry.hpp"

#include <iterator>

namespace qb {

RetryDecision ConnectRetries::after(bool automatic, ErrorClass cls, std::string_view code, MillisTime now,
                                    const std::optional<std::string>& server) {
  if (cls != ErrorClass::capacity) return NoRetry{};
  if (code == "server_busy") {
    if (_busy >= static_cast<int>(std::size(kBusyWaits))) return NoRetry{};
    const auto wait = kBusyWaits[_busy++];
    return RetryAfter{wait, automatic ? server : std::nullopt,
                      "The server is full; trying again in " + std::to_string(wait.count()) + " s" +
                          (automatic ? ", the other server first" : "") + "…"};
  }
  _busy = 0;
  if (!_seenAt || now - *_seenAt > kLimitWindow || _limit >= static_cast<int>(std::size(kLimitWaits)))
    return NoRetry{};
  const auto wait = kLimitWaits[_limit++];
  return RetryAfter{wait, std::nullopt,
                    "The connection limit is reached, most likely by this device's own session that just "
                    "ended; trying again in " +
                        std::to_string(wait.count()) + " s…"};
}

void ConnectRetries::connected(MillisTime at) {
  _seenAt = at;
  _busy = 0;
  _limit = 0;
}

}  // namespace qb
