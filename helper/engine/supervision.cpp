/*
 * Idles in one-second sleeps until the session is cancelled, then returns kSupervisionCancelled,
 * the only value this loop can end with.
 */
#include "helper/engine/supervision.hpp"

#include <chrono>

namespace qb::helper {

namespace asio = boost::asio;

asio::awaitable<std::string> supervise(EngineContext& ctx, std::shared_ptr<Session> session,
                                       SupervisionInput input) {
  (void)ctx;
  (void)input;
  while (!session->cancelled()) co_await session->sleep(std::chrono::seconds(1));
  co_return kSupervisionCancelled;
}

}  // namespace qb::helper
