/*
 * Measures the line outside the VPN and publishes the result as one observable state. A run picks
 * the proxy and the target, starts the path probe, runs the speed test beside it and stores both
 * answers together. Each run has a generation number: a connect raises it, and the run finds
 * itself stale after its next wait and stores nothing. A new run may be asked for while a stale
 * one is still closing, and it waits for that one's completer before it measures.
 */
#include "app/connection/line_test_controller.hpp"

#include <exception>

#include "app/connection/connection_controller.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// The name the throughput test gives the CDN provider's public point.
constexpr std::string_view kLineTestCdnPoint = "cloudflare";

// Once both sides are known to agree on having a value, an empty `a` means that both are empty.
bool sameLineOutcome(const std::optional<LineTestOutcome>& a, const std::optional<LineTestOutcome>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->result == b->result && a->serverId == b->serverId && a->measuredServerId == b->measuredServerId &&
         a->hadPoint == b->hadPoint;
}

// The path probe's end, its answer left for the run to read.
asio::awaitable<void> lineTestProbeDone(rt::SharedTask<std::optional<LineTestPathAnswer>> probe) {
  co_await probe.wait();
}

// With the VPN in any other state the measurement could go through the tunnel or compete with a
// connect.
bool lineTestMayRun(const ConnectionViewState& view) {
  return !view.testing && (view.vpn.state == VpnState::disconnected || view.vpn.state == VpnState::error);
}

}  // namespace

std::string toString(const LineTestTarget& target) {
  return "LineTestTarget(" + target.serverId.value_or("none") +
         ", manual: " + (target.manual ? "true" : "false") + ", " + toString(target.source) + ")";
}

// Written out by hand because outcomes are compared through sameLineOutcome. A field added to the
// state must be added here too, or a change in it alone will compare as equal.
bool LineTestState::operator==(const LineTestState& other) const {
  return testing == other.testing && sameLineOutcome(outcome, other.outcome) && at == other.at &&
         viaProxy == other.viaProxy && manual == other.manual && source == other.source &&
         targetLabel == other.targetLabel && measuredLabel == other.measuredLabel &&
         pathMtu == other.pathMtu && pathMtuMeasured == other.pathMtuMeasured &&
         killSwitchHeld == other.killSwitchHeld;
}

LineTestDeps lineTestDepsFor(ConnectionController& controller) {
  LineTestDeps deps;
  ConnectionController* c = &controller;
  deps.view = [c]() -> const ConnectionViewState& { return c->state(); };
  deps.listenView = [c](LineTestDeps::ViewListener listener) { return c->listen(std::move(listener)); };
  deps.proxy = [c] { return c->lineTestProxy(); };
  deps.target = [c](LineTestDeps::Proxy proxy) { return c->lineTestTarget(std::move(proxy)); };
  deps.pathMtu = [c](LineTestTarget target, bool viaProxy) {
    return c->lineTestPathMtu(std::move(target), viaProxy);
  };
  // Copied once at wiring time, while the lambdas around it ask the controller at each call.
  deps.speedTest = controller.deps().tuning.lineSpeedTest;
  deps.serverLabel = [c](const std::string& id) { return c->serverLabel(id); };
  deps.now = [] { return rt::Clock::wallNow(); };
  return deps;
}

LineTestController::LineTestController(asio::any_io_executor executor, LineTestDeps deps)
    : _executor(std::move(executor)), _deps(std::move(deps)) {
  if (_deps.listenView) {
    // The listener holds `this`, so dispose cancels the subscription before the members go.
    _viewSub = _deps.listenView([this](const ConnectionViewState& previous, const ConnectionViewState& next) {
      _onView(previous, next);
    });
  }
}

LineTestController::~LineTestController() { dispose(); }

void LineTestController::dispose() {
  _viewSub.cancel();
  if (_cancel) _cancel->cancel();
}

asio::awaitable<void> LineTestController::run() {
  // There is no wait between this check and setting `testing` below, so a second call on the same
  // executor finds the flag set and returns.
  if (state().testing || !_deps.view || !lineTestMayRun(_deps.view())) co_return;
  const std::int64_t generation = ++_generation;
  const LineTestState before = state();
  _state.set(before.withTesting(true));
  co_await _run(generation, before);
}

asio::awaitable<void> LineTestController::_run(std::int64_t generation, LineTestState before) {
  const auto life = _life.view();
  // The run puts its own completer in place before its first wait, so a later run queues behind
  // this one and not behind the one before it.
  std::optional<rt::Completer<void>> previous = std::move(_done);
  rt::Completer<void> done;
  auto cancel = std::make_shared<LineTestCancel>();
  _done = done;
  _cancel = cancel;
  std::exception_ptr error;
  try {
    // Runs never overlap: a stale run still closing its clients goes first.
    if (previous) co_await previous->wait();
    // A connect may have come, or the controller may be gone, while the earlier run was closing.
    if ((life.alive() && _generation == generation)) co_await _measure(generation, cancel);
  } catch (...) {
    error = std::current_exception();
  }
  cancel->cancel();
  // Completed even when the controller is gone or the run failed; a run waiting on it would hang
  // otherwise.
  done.complete();
  if (life.alive()) {
    // A newer run may have put its own handles here already, so only this run's are cleared.
    if (_cancel == cancel) _cancel.reset();
    if (_done && _done->sameAs(done)) _done.reset();
    // A failed run shows the earlier result again.
    if (_generation == generation && state().testing) _state.set(before);
  }
  if (error) std::rethrow_exception(error);
}

// After each wait the run checks that it is still current before it touches members. `life` lives
// in the coroutine frame and is tested first, because `_generation` is gone with the controller.
asio::awaitable<void> LineTestController::_measure(std::int64_t generation,
                                                   std::shared_ptr<LineTestCancel> cancel) {
  const auto life = _life.view();
  const LineTestDeps::Proxy proxy = co_await _deps.proxy();
  if (!(life.alive() && _generation == generation)) co_return;
  LineTestTarget target = co_await _deps.target(proxy);
  if (!(life.alive() && _generation == generation)) co_return;
  const bool heldAtStart = _deps.view().vpn.killSwitchHeld;
  const bool viaProxy = proxy.has_value();

  using PathAnswer = std::optional<LineTestPathAnswer>;
  // Started before the speed test so that the two overlap. The task is shared because the speed
  // test waits for its end and this run reads its answer later.
  auto probe = rt::SharedTask<PathAnswer>::start(_executor, _deps.pathMtu(target, viaProxy));
  LineSpeedTestArgs args;
  args.alongside = [probe] { return lineTestProbeDone(probe); };
  args.cancel = cancel;
  args.proxy = proxy;
  args.serverId = target.serverId;
  LineTestOutcome outcome = co_await _deps.speedTest(std::move(args));
  if (!(life.alive() && _generation == generation)) co_return;
  // The path probe never fails the test.
  PathAnswer path;
  try {
    path = co_await probe.wait();
  } catch (const std::exception&) {
  }
  if (!(life.alive() && _generation == generation)) co_return;

  LineTestState next;
  next.testing = false;
  // Must come before the move on the next line, which empties `outcome`.
  next.measuredLabel = _measuredLabel(outcome);
  next.outcome = std::move(outcome);
  next.at = _deps.now ? _deps.now() : rt::Clock::wallNow();
  next.viaProxy = viaProxy;
  next.manual = target.manual;
  next.source = target.source;
  next.targetLabel = target.label;
  // Three cases stay distinct: an answer of 1420 gives 1420 and measured, an answer without a size
  // gives none and measured, and no answer gives none and not measured.
  next.pathMtu = path ? path->mtu : std::nullopt;
  next.pathMtuMeasured = path.has_value();
  // Read at both ends, since the kill switch may engage or let go during the test.
  next.killSwitchHeld = heldAtStart || _deps.view().vpn.killSwitchHeld;
  _state.set(std::move(next));
}

// A measured server id goes first, even if its label is unknown; the CDN name counts only without
// one.
std::optional<std::string> LineTestController::_measuredLabel(const LineTestOutcome& outcome) const {
  if (outcome.measuredServerId) {
    if (_deps.serverLabel) return _deps.serverLabel(*outcome.measuredServerId);
    return std::nullopt;
  }
  if (outcome.result.server == kLineTestCdnPoint) return std::string("CDN");
  return std::nullopt;
}

// Acts only on a change into a state other than disconnected or error, so moving between those two
// leaves a run alone.
void LineTestController::_onView(const ConnectionViewState& previous, const ConnectionViewState& next) {
  if (previous.vpn.state == next.vpn.state) return;
  if (next.vpn.state == VpnState::disconnected || next.vpn.state == VpnState::error) return;
  if (!state().testing) return;
  // A connect leaves the line: the run goes stale and its clients close.
  ++_generation;
  if (_cancel) _cancel->cancel();
  _state.set(state().withTesting(false));
}

}  // namespace qb::app
