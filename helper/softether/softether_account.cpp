/*
 * Holds coroutine bodies that finish at once, without waiting or touching the driver's state, and
 * a poll reset with an empty body.
 */
#include "helper/softether/softether_backend.hpp"

namespace qb::helper {

boost::asio::awaitable<void> SoftEtherBackend::disconnectAccount(std::optional<std::chrono::nanoseconds>, bool) {
  co_return;
}
boost::asio::awaitable<void> SoftEtherBackend::_ensureNoAccount(TimeLeft, std::uint64_t,
                                                                std::optional<rt::LoopClock::time_point>) {
  co_return;
}
void SoftEtherBackend::_forgetPolls() {}

}  // namespace qb::helper
