/*
 * Undoes a session's host changes by passing each action through step(), which times it around
 * runStep. The first five actions are awaited as one group, and the pins, lane routes and kill
 * switch follow one at a time. Slow steps collect in a shared list that becomes a single log line
 * at the end.
 */
#include "helper/engine/teardown.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "helper/engine/engine_timings.hpp"
#include "helper/engine/kill_switch_keeper.hpp"
#include "helper/engine/lifecycle.hpp"
#include "helper/engine/tunnel_mtu.hpp"
#include "helper/util/run_step.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/when_all.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

// A step that took this long is named in the teardown's summary line.
constexpr std::chrono::milliseconds kSlowTeardownStep{500};

struct SlowSteps {
  std::vector<std::string> entries;
};

asio::awaitable<bool> step(Log log, std::shared_ptr<SlowSteps> slow, std::string name,
                           asio::awaitable<void> op) {
  const auto start = rt::LoopClock::now();
  const bool ok = co_await runStep(log, "teardown " + name, std::move(op));
  const auto took = rt::LoopClock::now() - start;
  // The bound is inclusive: a step of 499 ms goes unnamed, one of 500 ms is listed.
  if (took >= kSlowTeardownStep) slow->entries.push_back(name + " " + secondsText(took) + " s");
  co_return ok;
}

// Puts the adapter's MTU back to 1500 when the helper changed it, after a
// change still running.
asio::awaitable<void> restoreMtu(EngineContext& ctx) {
  if (const auto& running = ctx.mtu.inFlight()) {
    // Copied so that the wait does not depend on the keeper's optional, which may change while
    // this coroutine is suspended.
    const auto change = *running;
    co_await change.wait();
  }
  // Read only after the wait, so a change that finished meanwhile is undone too.
  if (!ctx.mtu.changed()) co_return;
  ctx.mtu.restored();
  co_await ctx.deps.tunnelLink->setMtu(TunnelMtu::kDefaultMtu);
}

asio::awaitable<void> teardownSteps(EngineContext& ctx, bool keepBlock) {
  const Log& log = ctx.deps.log;
  auto slow = std::make_shared<SlowSteps>();
  const auto start = rt::LoopClock::now();

  // These coroutines are lazy: building the list runs no step body until whenAll awaits them.
  std::vector<asio::awaitable<bool>> first;
  first.push_back(step(log, slow, "mtu", restoreMtu(ctx)));
  first.push_back(step(log, slow, "account", ctx.deps.backend->disconnectAccount(std::nullopt, false)));
  first.push_back(step(log, slow, "dhcp", ctx.deps.tunnelLink->stopDhcp()));
  first.push_back(step(log, slow, "routes", ctx.deps.tunnelLink->bringDown()));
  first.push_back(step(log, slow, "dns", ctx.deps.dnsConfig->restoreDns()));
  co_await rt::whenAll(std::move(first));

  co_await step(log, slow, "host routes", ctx.deps.hostRoutes->unpinHostRoutes());
  co_await step(log, slow, "lane routes", ctx.deps.hostRoutes->unrouteLaneDials());

  if (keepBlock) {
    log.info("kill switch stays on: the user did not disconnect");
  } else if (ctx.killSwitch.active()) {
    co_await step(log, slow, "kill switch", ctx.killSwitch.removeKillSwitch());
  }

  if (!slow->entries.empty()) {
    std::string joined;
    for (const auto& e : slow->entries) joined += (joined.empty() ? "" : ", ") + e;
    // The total is elapsed time, not a sum: two grouped steps of 2 s each can add just 2 s.
    log.info("teardown took " + secondsText(rt::LoopClock::now() - start) + " s (" + joined + ")");
  }
}

}  // namespace

asio::awaitable<void> teardown(EngineContext& ctx, bool keepBlock) {
  ctx.lifecycle.teardownBegins();
  // Ending in a destructor keeps begin and end paired even when teardownSteps throws or the
  // coroutine is destroyed while suspended.
  struct Ends {
    Lifecycle& lifecycle;
    ~Ends() { lifecycle.teardownEnds(); }
  } ends{ctx.lifecycle};
  co_await teardownSteps(ctx, keepBlock);
}

}  // namespace qb::helper
