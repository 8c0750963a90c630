#include "helper/engine/run/teardown.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "helper/engine/engine_timings.hpp"
#include "helper/engine/kill_switch/kill_switch_keeper.hpp"
#include "helper/engine/lifecycle.hpp"
#include "helper/engine/mtu/tunnel_mtu.hpp"
#include "helper/engine/session/session.hpp"
#include "helper/util/run_step.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/when_all.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

// A step that took this long is named in the teardown's summary line.
constexpr std::chrono::milliseconds kSlowTeardownStep{500};

// The steps of one teardown: each goes through runStep, and the slow ones
// are noted for the summary line. Steps of one group run side by side and
// share only this list; each holds it, as a step may outlive a caller that
// stopped waiting.
class TeardownRun : public std::enable_shared_from_this<TeardownRun> {
 public:
  explicit TeardownRun(Log log) : _log(std::move(log)), _start(rt::LoopClock::now()) {}

  asio::awaitable<void> step(std::string name, asio::awaitable<void> op) {
    return timedStep(shared_from_this(), std::move(name), std::move(op));
  }

  void summary() const {
    if (_slow.empty()) return;
    std::string joined;
    for (const auto& entry : _slow) joined += (joined.empty() ? "" : ", ") + entry;
    _log.info("teardown took " + secondsText(rt::LoopClock::now() - _start) + " s (" + joined + ")");
  }

  const Log& log() const noexcept { return _log; }

 private:
  static asio::awaitable<void> timedStep(std::shared_ptr<TeardownRun> self, std::string name,
                                         asio::awaitable<void> op) {
    const auto start = rt::LoopClock::now();
    co_await runStep(self->_log, "teardown " + name, std::move(op));
    const auto took = rt::LoopClock::now() - start;
    if (took >= kSlowTeardownStep) self->_slow.push_back(name + " " + secondsText(took) + " s");
  }

  Log _log;
  rt::LoopClock::time_point _start;
  std::vector<std::string> _slow;
};

// Puts the adapter's MTU back to 1500 when the helper changed it, after a
// change still running.
asio::awaitable<void> restoreMtu(EngineContext& ctx) {
  if (const auto& running = ctx.mtu.inFlight()) {
    const auto change = *running;
    co_await change.wait();
  }
  if (!ctx.mtu.changed()) co_return;
  ctx.mtu.restored();
  co_await ctx.deps.tunnelLink->setMtu(TunnelMtu::kDefaultMtu);
}

// The account of a plan session: a plan's teardown must not wait long on a
// client that does not answer, so the disconnect gets 5 s and, when it
// fails, one more try behind the queued commands that nobody waits for. The
// step itself succeeds either way.
asio::awaitable<void> planTeardownDisconnect(EngineContext& ctx) {
  auto backend = ctx.deps.backend;
  const Log log = ctx.deps.log;
  std::string error;
  try {
    co_await backend->disconnectAccount(kPlanAccountTimeout, false);
    co_return;
  } catch (const std::exception& e) {
    error = rt::errorText(e);
  }
  log.warn("teardown account failed (" + error + "): retrying in the background");
  // Holds its own references: it may end after the engine is gone.
  rt::spawn(ctx.deps.executor, [backend, log]() -> asio::awaitable<void> {
    try {
      co_await backend->disconnectAccount(kPlanAccountTimeout, true);
    } catch (const std::exception& e) {
      log.warn("teardown account retry failed: " + rt::errorText(e));
      co_return;
    }
    log.info("teardown account done on the retry");
  });
}

asio::awaitable<void> accountStep(EngineContext& ctx, bool plan) {
  if (plan) {
    co_await planTeardownDisconnect(ctx);
  } else {
    co_await ctx.deps.backend->disconnectAccount(std::nullopt, false);
  }
}

// The physical default route is never changed by a session (the tunnel's
// routes are split routes beside it), so there is nothing to put back; the
// step keeps its place in the order.
asio::awaitable<void> restorePhysicalRoutes() { co_return; }

asio::awaitable<void> teardownSteps(EngineContext& ctx, bool keepBlock, bool plan) {
  auto run = std::make_shared<TeardownRun>(ctx.deps.log);

  std::vector<asio::awaitable<void>> first;
  first.push_back(run->step("mtu", restoreMtu(ctx)));
  first.push_back(run->step("account", accountStep(ctx, plan)));
  first.push_back(run->step("dhcp", ctx.deps.tunnelLink->stopDhcp()));
  first.push_back(run->step("routes", ctx.deps.tunnelLink->bringDown()));
  first.push_back(run->step("dns", ctx.deps.dnsConfig->restoreDns()));
  co_await rt::whenAll(std::move(first));

  std::vector<asio::awaitable<void>> second;
  second.push_back(run->step("host routes", ctx.deps.hostRoutes->unpinHostRoutes()));
  second.push_back(run->step("default routes", restorePhysicalRoutes()));
  co_await rt::whenAll(std::move(second));

  // The policy rules of the CDN lane dials, when the session had lanes.
  co_await run->step("lane routes", ctx.deps.hostRoutes->unrouteLaneDials());

  if (keepBlock) {
    run->log().info("kill switch stays on: the user did not disconnect");
  } else if (ctx.killSwitch.active()) {
    co_await run->step("kill switch", ctx.killSwitch.removeKillSwitch());
  }
  run->summary();
}

}  // namespace

asio::awaitable<void> teardown(EngineContext& ctx, bool keepBlock, bool plan) {
  ctx.lifecycle.teardownBegins();
  struct Ends {
    Lifecycle& lifecycle;
    ~Ends() { lifecycle.teardownEnds(); }
  } ends{ctx.lifecycle};
  co_await teardownSteps(ctx, keepBlock, plan);
}

}  // namespace qb::helper
