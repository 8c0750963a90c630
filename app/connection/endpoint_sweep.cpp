// One passive sweep: while nothing is connected or going on, a few TCP
// connects to the servers' endpoints refresh this network's memory and tell
// when a network that needed a relay or a proxy answers directly again. The
// sweep asks again after every wait, and before every connect, whether it
// may still run, so a user's connect stops it between two connects. The
// scheduler (SweepScheduler) says when.

#include "app/connection/endpoint_sweep.hpp"

#include <chrono>
#include <functional>
#include <string>

#include "app/connection/endpoint_pick.hpp"
#include "app/connection/error_retries.hpp"
#include "app/connection/network_fingerprints.hpp"
#include "app/connection/sign_in.hpp"
#include "app/connection/status_display.hpp"
#include "qb_core/reach/passive_sweep.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

bool idleState(VpnState state) { return state == VpnState::disconnected || state == VpnState::error; }

}  // namespace

EndpointSweep::EndpointSweep(const ControllerContext& ctx, Parts parts)
    : _ctx(ctx),
      _display(parts.display),
      _retries(parts.retries),
      _signIn(parts.signIn),
      _fingerprints(parts.fingerprints),
      _pick(parts.pick) {}

void EndpointSweep::start() {
  if (_sweep) _sweep->dispose();
  _sweep = std::make_unique<SweepScheduler>(
      _ctx.deps.executor, _ctx.deps.now, [this] { return sweepIdle(); }, [this] { return passiveSweep(); },
      std::chrono::duration_cast<std::chrono::milliseconds>(_ctx.deps.timing.sweepSettle));
}

void EndpointSweep::update() {
  if (_sweep) _sweep->update();
}

void EndpointSweep::connectFailed() {
  if (_sweep) _sweep->connectFailed();
}

void EndpointSweep::setForeground(bool foreground) {
  if (_sweep) _sweep->setForeground(foreground);
}

void EndpointSweep::dispose() {
  if (_sweep) _sweep->dispose();
}

bool EndpointSweep::sweepIdle() const {
  if (!_ctx.mounted()) return false;
  const ConnectionViewState& view = _ctx.view();
  if (!idleState(view.vpn.state) || !idleState(_display.status().state)) return false;
  if (view.busy || view.testing) return false;
  return !_ctx.session() && !_retries.capacityRetryRunning() && !_retries.dropRetryRunning() &&
         !_retries.pendingPorts();
}

asio::awaitable<void> EndpointSweep::passiveSweep() {
  const auto life = _ctx.life.view();
  if (!_ctx.deps.settings) co_return;
  const AppSettings settings = _ctx.deps.settingsStore().load();
  const std::optional<ProxyConfig> proxy = co_await _signIn.proxy();
  if (!life.alive() || !sweepIdle()) co_return;
  // Named: g++ 12 destroys a temporary twice inside a co_await expression.
  const rt::SharedTask<NetworkFingerprint> lookup = _fingerprints.fingerprint(proxy);
  const NetworkFingerprint fp = co_await lookup.wait();
  if (!life.alive() || !sweepIdle()) co_return;
  EndpointMemory* memory = _pick.memoryOrNone();
  if (!memory) co_return;
  const std::string net = fp.id();
  const MillisTime now = _ctx.now();
  const SweepPlan plan =
      PassiveSweep::plan(net, *memory, now, _pick.firstPort(settings, fp, now), _pick.registry());
  if (plan.isEmpty()) co_return;
  std::function<bool()> stop = [this, life] { return !life.alive() || !sweepIdle(); };
  const auto attempts =
      co_await PassiveSweep::run(plan.candidates, stop, _ctx.deps.route.endpointConnect, proxy);
  if (!life.alive() || !_ctx.mounted()) co_return;
  // The memory of a set that still holds the store.
  memory = _pick.memoryOrNone();
  if (!memory) co_return;
  PassiveSweep::learn(*memory, net, plan, attempts, _ctx.now());
  if (_ctx.deps.endpointMemory) _ctx.deps.endpointMemory->scheduleSave();
  _ctx.log(PassiveSweep::logLine(plan, attempts));
}

}  // namespace qb::app
