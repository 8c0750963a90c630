// The plan gate's side of the network cost (PlanGate, plan_gate.hpp): its
// one reading (joined by every caller, kept for the key it was started for),
// the experiment gate's cache, and the metered questions the after-connect
// work and the user's test ask about a session.

#include <chrono>

#include "app/connection/plan_gate.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

Transport linkOf(const DiagnosticsEntry& entry) { return entry.link.value_or(entry.fingerprint.transport); }

}  // namespace

NetworkCostReading& PlanGate::costReading() {
  if (!_netCost) _netCost.emplace(_ctx.deps.executor, _ctx.deps.networkCost, _ctx.life.view());
  return *_netCost;
}

GateCostCache& PlanGate::gateCache() {
  if (!_gateCost) _gateCost.emplace(_ctx.deps.networkCost, _ctx.deps.executor);
  return *_gateCost;
}

std::optional<NetworkCost> PlanGate::costFor(const std::optional<std::string>& key) {
  return costReading().costFor(key);
}

rt::SharedTask<std::optional<NetworkCost>> PlanGate::readNetworkCost(const std::optional<std::string>& key) {
  return costReading().read(key);
}

asio::awaitable<std::optional<NetworkCost>> PlanGate::costAtConnect(std::optional<std::string> key) {
  co_return co_await costReading().costAtConnect(std::move(key));
}

void PlanGate::seedGateCost(const std::optional<std::string>& key) {
  auto& reading = costReading();
  if (!reading.readAt() || reading.key() != key) return;
  if (rt::Clock::wallNow() - *reading.readAt() > reading.timing().fresh) return;
  gateCache().seed(key, reading.cost(), *reading.readAt());
}

bool PlanGate::meteredExperimentToday(const Session& session) {
  // Only a session of the current plan run can hold a metered experiment.
  if (!session.planId || !_run || _run->id != session.planId || !_ctx.deps.ledger) return false;
  const MillisTime now = _ctx.now();
  const std::int64_t day = now.time_since_epoch().count() / 86'400'000;
  try {
    const bool used = _ctx.deps.ledger->load(now).measuredOn(day, nullptr, true);
    _meteredLedgerUnread = false;
    return used;
  } catch (const std::exception& e) {
    // Unreadable: no experiment is known; said once until a read works again.
    if (!_meteredLedgerUnread)
      _log("quick test: the experiment ledger could not be read (" + _ctx.deps.scrubbed(e.what()) + ")");
    _meteredLedgerUnread = true;
    return false;
  }
}

bool PlanGate::meteredQuickTestDone(const Session& session) const {
  if (!_ctx.deps.diagnostics) return false;
  using Days = std::chrono::duration<std::int64_t, std::ratio<86'400>>;
  const auto today = std::chrono::floor<Days>(_ctx.now());
  const Transport link = linkOf(session.entry);
  for (const auto& other : _ctx.deps.diagnostics->state()) {
    if (other.time == session.entry.time) continue;
    if (other.metered != true || (!other.downMbps && !other.upMbps)) continue;
    if (linkOf(other) != link) continue;
    if (std::chrono::floor<Days>(other.time) == today) return true;
  }
  return false;
}

bool PlanGate::sessionMetered(const Session& session) const {
  // Without a plan run's evidence context, a Linux session is metered only
  // on a cellular link.
  return session.entry.fingerprint.transport == Transport::cellular;
}

}  // namespace qb::app
