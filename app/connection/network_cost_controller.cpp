// The controller's side of the network cost: its one reading (joined by
// every caller, kept for the key it was started for), the experiment gate's
// cache, and the metered questions the after-connect work and the user's
// test ask about a session.

#include <chrono>

#include "app/connection/connection_controller.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

Transport linkOf(const DiagnosticsEntry& entry) { return entry.link.value_or(entry.fingerprint.transport); }

}  // namespace

NetworkCostReading& ConnectionController::_costReading() {
  if (!_netCost) _netCost.emplace(_deps.executor, _deps.networkCost, _life.view());
  return *_netCost;
}

GateCostCache& ConnectionController::_gate() {
  if (!_gateCost) _gateCost.emplace(_deps.networkCost, _deps.executor);
  return *_gateCost;
}

std::optional<NetworkCost> ConnectionController::_costFor(const std::optional<std::string>& key) {
  return _costReading().costFor(key);
}

rt::SharedTask<std::optional<NetworkCost>> ConnectionController::_readNetworkCost(
    const std::optional<std::string>& key) {
  return _costReading().read(key);
}

asio::awaitable<std::optional<NetworkCost>> ConnectionController::_costAtConnect(
    std::optional<std::string> key) {
  co_return co_await _costReading().costAtConnect(std::move(key));
}

void ConnectionController::_seedGateCost(const std::optional<std::string>& key) {
  auto& reading = _costReading();
  if (!reading.readAt() || reading.key() != key) return;
  if (rt::Clock::wallNow() - *reading.readAt() > reading.timing().fresh) return;
  _gate().seed(key, reading.cost(), *reading.readAt());
}

bool ConnectionController::_meteredExperimentToday(const Session& session) {
  // Only a session of the current plan run can hold a metered experiment.
  if (!session.planId || !_planRun || _planRun->id != session.planId || !_deps.ledger) return false;
  const MillisTime now = _now();
  const std::int64_t day = now.time_since_epoch().count() / 86'400'000;
  try {
    const bool used = _deps.ledger->load(now).measuredOn(day, nullptr, true);
    _meteredLedgerUnread = false;
    return used;
  } catch (const std::exception& e) {
    // Unreadable: no experiment is known; said once until a read works again.
    if (!_meteredLedgerUnread)
      _log("quick test: the experiment ledger could not be read (" + _deps.scrubbed(e.what()) + ")");
    _meteredLedgerUnread = true;
    return false;
  }
}

bool ConnectionController::_meteredQuickTestDone(const Session& session) const {
  if (!_deps.diagnostics) return false;
  using Days = std::chrono::duration<std::int64_t, std::ratio<86'400>>;
  const auto today = std::chrono::floor<Days>(_now());
  const Transport link = linkOf(session.entry);
  for (const auto& other : _deps.diagnostics->state()) {
    if (other.time == session.entry.time) continue;
    if (other.metered != true || (!other.downMbps && !other.upMbps)) continue;
    if (linkOf(other) != link) continue;
    if (std::chrono::floor<Days>(other.time) == today) return true;
  }
  return false;
}

bool ConnectionController::_sessionMetered(const Session& session) const {
  // Without a plan run's evidence context, a Linux session is metered only
  // on a cellular link.
  return session.entry.fingerprint.transport == Transport::cellular;
}

}  // namespace qb::app
