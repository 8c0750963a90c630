// What the Automatic plan path, its experiments and the plan's re-decision
// ask of the controller: the hooks it hands them, over its own state (the
// session, the attempt, the connected intent) and its other components.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/connection/controller_parts.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// The road's run when the attempt may not act any more.
asio::awaitable<void> noConnect() { co_return; }

}  // namespace

PlanPath::Hooks ConnectionController::_planHooks() {
  PlanPath::Hooks h;
  h.exchangeSession = [this](std::shared_ptr<Session> next) {
    return _slot.exchangeSession(std::move(next));
  };
  h.endSessionStats = [this](Session& session, bool save) { _stats.endSessionStats(session, save); };
  h.isCurrent = [this](const AttemptRef& attempt) { return _slot.isCurrent(attempt); };
  h.keepIntent = [this](ConnectOrigin origin) { _slot.keepIntent(origin); };
  h.launchedWith = [this](bool killSwitch) { _slot.launchedWith(killSwitch); };
  h.recordBand = [this](const DiagnosticsEntry& entry, BandOutcome outcome,
                        const std::optional<std::string>& serverId) {
    _stats.recordBand(entry, outcome, serverId);
  };
  h.ipBesideName = [](const ServerEndpoint& endpoint, const std::vector<ServerEndpoint>& endpoints) {
    return _ipBesideName(endpoint, endpoints);
  };
  h.nodeMeasureKnownMissing = [this](const std::string& serverId) {
    return _measures.nodeMeasureKnownMissing(serverId);
  };
  h.refreshAccount = [this](std::optional<ProxyConfig> proxy) { return _refreshAccount(std::move(proxy)); };
  h.detachReconnect = [this](std::function<asio::awaitable<void>()> step, std::string failed) {
    _testNow.detachReconnect(std::move(step), std::move(failed));
  };
  h.disconnectKeepingIntent = [this] { return disconnect({.preserveIntent = true}); };
  // Not a coroutine: the attempt is taken now, and the caller awaits the road.
  h.connectAgain = [this](AttemptRef attempt) {
    _slot.adoptAttempt(attempt);
    return _slot.mayDispatch(attempt) ? _road.connect(attempt) : noConnect();
  };
  h.stopPlanDriver = [this](PlanRun& run) { _planPath.stopPlanDriver(run); };
  h.experimentDriver = [this](PlanRun& run, ExperimentDriverArgs args) {
    return _experiments.experimentDriver(run, std::move(args));
  };
  h.startUserTest = [this](PlanRun& run) { return _experiments.startUserTest(run); };
  h.publishUserTestOffer = [this](PlanRun& run) { _experiments.publishUserTestOffer(run); };
  return h;
}

PlanExperiments::Hooks ConnectionController::_experimentHooks() {
  PlanExperiments::Hooks h;
  h.ownTests = [this] { return _measures.legacyTests(); };
  h.nodeMeasureKnownMissing = [this](const std::string& serverId) {
    return _measures.nodeMeasureKnownMissing(serverId);
  };
  h.noteNodePoint = [this](const std::optional<SpeedEndpoint>& endpoint, const std::string& serverId,
                           const std::vector<std::string>& errors, const std::string& label) {
    _measures.noteNodePoint(endpoint, serverId, errors, label);
  };
  h.noteStall = [this](Session& session, const ThroughputResult& result) {
    _measures.noteStall(session, result);
  };
  h.save = [this](Session& session) { _save(session); };
  return h;
}

PlanRedecide::Hooks ConnectionController::_redecideHooks() {
  PlanRedecide::Hooks hooks;
  hooks.remoteDisconnected = [this] { return _pipeline.remoteDisconnected(); };
  hooks.disconnectKeepingIntent = [this] { return disconnect({.preserveIntent = true}); };
  // Not a coroutine: the attempt is taken now, and the caller awaits the road.
  hooks.connectAgain = [this](AttemptRef attempt, std::int64_t generation) {
    if (!attempt)
      attempt = std::make_shared<ConnectAttempt>(
          ConnectAttempt{_slot.intentOrigin().value_or(ConnectOrigin::manual), generation, 0});
    _slot.adoptAttempt(attempt);
    return _slot.mayDispatch(attempt) ? _road.connect(attempt) : noConnect();
  };
  return hooks;
}

}  // namespace qb::app
