/*
 * Decides after a failed connect whether to try again and how long to wait, by walking one of two
 * wait lists with a counter each. after() spends the waits, and connected() rewinds both counters
 * and opens the window in which limit retries are allowed.
 */
#include "qb_core/connection/connect_retry.hpp"

#include <iterator>

namespace qb {

const RetrySchedule& ConnectRetries::schedule() {
  using std::chrono::seconds;
  static const RetrySchedule kSchedule{
      {seconds(3), seconds(6), seconds(12), seconds(30)},
      {seconds(10), seconds(15), seconds(20), seconds(30), seconds(45), seconds(60), seconds(60)},
      seconds(300)};
  return kSchedule;
}

RetryDecision ConnectRetries::after(bool automatic, ErrorClass cls, std::string_view code, MillisTime now,
                                    const std::optional<std::string>& server) {
  if (cls != ErrorClass::capacity) return NoRetry{};
  if (code == "server_busy") {
    // The default list has four waits, so a fifth "server_busy" without a reset in between finds
    // the counter at 4 and ends the retries.
    if (_busy >= static_cast<int>(std::size(_waits.busy))) return NoRetry{};
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(_waits.busy[_busy++]);
    return RetryAfter{wait, automatic ? server : std::nullopt,
                      "The server is full; trying again in " + std::to_string(wait.count()) + " s" +
                          (automatic ? ", the other server first" : "") + "…"};
  }
  // Any other capacity code restarts the busy list, while a busy failure leaves the limit counter
  // alone.
  _busy = 0;
  // Without a known session there is nothing to wait out. A failure exactly `limitWindow` after it
  // still retries.
  if (!_seenAt || now - *_seenAt > _waits.limitWindow || _limit >= static_cast<int>(std::size(_waits.limit)))
    return NoRetry{};
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(_waits.limit[_limit++]);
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
