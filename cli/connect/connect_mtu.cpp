/*
 * Measures the path MTU through the open tunnel and, when the path is clearly smaller than the
 * tunnel's setting, drops the tunnel and connects again with the measured value. The reconnect has
 * its own time budget. A failed attempt is judged by decide, which ends it or gives a pause; after
 * the pause the engine's state settles whether a new request is sent. A retry may bring a new
 * plan, and the measured MTU goes into that plan's request too.
 */
#include <boost/asio/this_coro.hpp>

#include "cli/connect/connect_run.hpp"
#include "cli/shell/exit_codes.hpp"
#include "helper/client/helper_mtu.hpp"
#include "helper/client/helper_vpn_engine.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::cli {

namespace {

// A reconnect only for a path clearly below the tunnel's size: small
// differences are noise of the measurement.
constexpr int kMtuMargin = 40;

}  // namespace

boost::asio::awaitable<MtuProbeResult> mtuTestFor(std::shared_ptr<helper::HelperClient> link) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The engine speaks over the link that is already open and leaves it open.
  helper::HelperVpnEngine::Connector connector =
      [link]() -> boost::asio::awaitable<std::shared_ptr<helper::HelperClient>> { co_return link; };
  // The engine is a local of this coroutine, so it lives until the awaited probe has finished.
  helper::HelperVpnEngine engine(ex, connector, helper::HelperVpnEngine::Links::borrowed);
  MtuProbe probe;
  probe.attempts = 2;
  probe.hosts = buildSettings().publicResolvers;
  auto sender = firstSupportedMtuSender({helper::helperMtuSender(engine)});
  co_return co_await probe.run(sender, 1280, 1500);
}

boost::asio::awaitable<MtuOutcome> mtuStep(ConnectRun& run, ConnectPlan plan, std::chrono::seconds budget,
                                           ReplanFn replan) {
  co_await rt::sleepFor(std::chrono::seconds(1));
  std::optional<int> mtu;
  if (run.deps().mtuTest) mtu = (co_await run.deps().mtuTest(run.link)).mtu;
  const auto& tuning = plan.request.tuning;
  // mtu and tuning are tested before they are read. With a tunnel of 1400, a path of 1360 changes
  // nothing and 1359 reconnects.
  if (!mtu || !tuning || !run.caps.contains("mtu") || *mtu >= tuning->mtu || tuning->mtu - *mtu <= kMtuMargin)
    co_return MtuOutcome{mtu, std::nullopt};

  run.note("Path MTU is " + std::to_string(*mtu) + " (tunnel " + std::to_string(tuning->mtu) +
           "); reconnecting with it…");
  co_await run.link->call("disconnect");
  // Taken after the disconnect, so the time of that call is not charged to the budget.
  const auto started = rt::LoopClock::now();
  auto left = [&] { return LoopDuration(budget) - (rt::LoopClock::now() - started); };
  ExpiredFn expired = [budget] {
    return CliFailure(
        kExitTimeout,
        "not connected after " + std::to_string(budget.count()) + " s (the MTU reconnect); stopped",
        "timeout");
  };
  auto withMtu = [&](const ConnectPlan& p) {
    return p.request.tuning ? p.request.withTuning(p.request.tuning->copyWith({.mtu = *mtu})) : p.request;
  };
  ConnectRequest request = withMtu(plan);
  while (left() > LoopDuration::zero()) {
    std::optional<VpnStatus> status = co_await connectAndWait(run, request, left(), expired);
    for (;;) {
      if (status->state == VpnState::connected) {
        sessionUp(run, *status);
        co_return MtuOutcome{mtu, *status};
      }
      auto decision = decide(run, *status, plan);
      auto* retry = std::get_if<RetryAfter>(&decision);
      // A wait that does not fit fails now with the status's own error: 30 s with 20 s left, for
      // example.
      if (!retry || retry->wait >= left()) throw failureFor(run.deps(), *status, plan);
      run.note(retry->message);
      co_await rt::sleepFor(retry->wait);
      // Named: g++ 12 destroys a temporary twice inside a co_await expression.
      OursFn ours = [sent = plan.request](const VpnStatus& s) { return sentBy(s, sent); };
      // A status that comes back is judged by the next pass without a new request; none leads out
      // of the inner loop to send one.
      status = co_await engineAfterPause(run, left(), expired, ours);
      if (!status) {
        if (retry->demote) {
          // Bounded like every planning, here by the reconnect's own budget.
          auto next = co_await rt::tryWithTimeout(replan(*retry->demote), left());
          if (!next) throw expired();
          // decide and ours read plan on later passes, so it must change together with request.
          plan = std::move(*next);
          request = withMtu(plan);
        }
        break;
      }
    }
  }
  throw expired();
}

}  // namespace qb::cli
