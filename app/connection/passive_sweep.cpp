// One passive sweep: while nothing is connected or going on, a few TCP
// connects to the servers' endpoints refresh this network's memory and tell
// when a network that needed a relay or a proxy answers directly again. The
// sweep asks again after every wait, and before every connect, whether it
// may still run, so a user's connect stops it between two connects.

#include "qb_core/reach/passive_sweep.hpp"

#include "app/connection/connection_controller.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

bool idleState(VpnState state) { return state == VpnState::disconnected || state == VpnState::error; }

}  // namespace

bool ConnectionController::_sweepIdle() const {
  if (!mounted()) return false;
  const ConnectionViewState& view = state();
  if (!idleState(view.vpn.state) || !idleState(_display.status().state)) return false;
  if (view.busy || view.testing) return false;
  return !_slot.session() && !_retries.capacityRetryRunning() && !_retries.dropRetryRunning() &&
         !_retries.pendingPorts();
}

asio::awaitable<void> ConnectionController::_passiveSweep() {
  const auto life = _life.view();
  if (!_deps.settings) co_return;
  const AppSettings settings = _settings().load();
  const std::optional<ProxyConfig> proxy = co_await _proxy();
  if (!life.alive() || !_sweepIdle()) co_return;
  // Named: g++ 12 destroys a temporary twice inside a co_await expression.
  const rt::SharedTask<NetworkFingerprint> lookup = _fingerprint(proxy);
  const NetworkFingerprint fp = co_await lookup.wait();
  if (!life.alive() || !_sweepIdle()) co_return;
  EndpointMemory* memory = _road._memoryOrNone();
  if (!memory) co_return;
  const std::string net = fp.id();
  const MillisTime now = _now();
  const SweepPlan plan =
      PassiveSweep::plan(net, *memory, now, _road._firstPort(settings, fp, now), _road._registry());
  if (plan.isEmpty()) co_return;
  std::function<bool()> stop = [this, life] { return !life.alive() || !_sweepIdle(); };
  const auto attempts = co_await PassiveSweep::run(plan.candidates, stop, _deps.route.endpointConnect, proxy);
  if (!life.alive() || !mounted()) co_return;
  // The memory of a set that still holds the store.
  memory = _road._memoryOrNone();
  if (!memory) co_return;
  PassiveSweep::learn(*memory, net, plan, attempts, _now());
  _scheduleMemorySave();
  _log(PassiveSweep::logLine(plan, attempts));
}

}  // namespace qb::app
