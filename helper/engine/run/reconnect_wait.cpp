/*
 * Waits out the backoff between reconnect tries and ends it early when there is reason to try at
 * once. reconnectWait calls backoffWait, which compares the route read at the start with later
 * reads, and the loop clock with the boot clock. Cancellation is tested again after the awaits in
 * the loop, because a stopped session gives the same empty route as a host without one.
 */
#include "helper/engine/run/reconnect_wait.hpp"

#include "helper/engine/attempt/attempt.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/error_text.hpp"

namespace qb::helper {

namespace asio = boost::asio;

asio::awaitable<std::optional<PhysicalRoute>> physicalOrNull(EngineContext& ctx) {
  try {
    auto route = co_await ctx.deps.hostRoutes->physicalRoute();
    co_return route;
  } catch (const std::exception& e) {
    ctx.deps.log.warn("route read during the reconnect wait failed: " + rt::errorText(e));
  }
  co_return std::nullopt;
}

namespace {

// A moment on both clocks, to tell time the machine slept from time it ran.
struct WaitMark {
  rt::LoopClock::time_point mono = rt::LoopClock::now();
  rt::BootClock::time_point boot = rt::BootClock::now();
};

// The route now, or none when the session is stopped first.
asio::awaitable<std::optional<PhysicalRoute>> routeOrCancel(EngineContext& ctx,
                                                            std::shared_ptr<Session> session) {
  auto read = co_await session->orCancel(physicalOrNull(ctx));
  // The outer optional is empty on a stop, the inner one when there is no route; both become none,
  // so a caller must ask cancelled() to tell them apart.
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

}  // namespace

asio::awaitable<std::optional<std::string>> backoffWait(EngineContext& ctx, std::shared_ptr<Session> session,
                                                        std::chrono::nanoseconds delay) {
  if (session->cancelled() || delay <= std::chrono::nanoseconds::zero()) co_return std::nullopt;
  // The deadline is fixed before the first route read, so a slow read uses up part of the delay
  // instead of extending it.
  const auto end = rt::LoopClock::now() + delay;
  const auto before = co_await routeOrCancel(ctx, session);
  WaitMark mark;
  while (!session->cancelled()) {
    const auto left = end - rt::LoopClock::now();
    if (left < std::chrono::microseconds(1)) break;
    const rt::LoopClock::duration step = std::min<rt::LoopClock::duration>(left, ctx.timings.tick);
    co_await session->sleep(step);
    if (session->cancelled()) break;
    const WaitMark now;
    const auto ran = now.mono - mark.mono;
    const auto passed = now.boot - mark.boot;
    // If the boot clock moved 65 s while the loop clock moved 5 s, the gap compared is 60 s, but
    // the text reports the full 65.
    if (passed - ran > ctx.timings.sleepGap) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(passed).count();
      co_return "resumed after " + std::to_string(secs) + "s (sleep)";
    }
    if (now.mono >= end) break;
    const auto current = co_await routeOrCancel(ctx, session);
    if (session->cancelled()) break;
    mark = WaitMark{};
    // A lost route does not end the wait, and `before` stays as it was: route A, none, then A
    // again counts as no change.
    if (!current) continue;
    if (!before) co_return std::string("network back");
    if (!(*current == *before)) co_return "network changed: " + current->logChange(*before);
  }
  co_return std::nullopt;
}

asio::awaitable<void> reconnectWait(EngineContext& ctx, std::shared_ptr<Session> session,
                                    std::chrono::nanoseconds delay, std::function<void()> onCut) {
  const auto reason = co_await backoffWait(ctx, session, delay);
  if (!reason || session->cancelled()) co_return;
  ctx.deps.log.info("reconnect wait cut: " + *reason + "; trying now");
  if (onCut) onCut();
}

asio::awaitable<void> afterLoss(EngineContext& ctx) { co_await quietCleanup(ctx); }

}  // namespace qb::helper
