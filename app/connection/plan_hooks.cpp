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

PlanPath::Hooks ConnectionController::Parts::planHooks() {
  PlanPath::Hooks h;
  h.exchangeSession = [this](std::shared_ptr<Session> next) { return slot.exchangeSession(std::move(next)); };
  h.endSessionStats = [this](Session& session, bool save) { stats.endSessionStats(session, save); };
  h.isCurrent = [this](const AttemptRef& attempt) { return slot.isCurrent(attempt); };
  h.keepIntent = [this](ConnectOrigin origin) { slot.keepIntent(origin); };
  h.launchedWith = [this](bool killSwitch) { slot.launchedWith(killSwitch); };
  h.recordBand = [this](const DiagnosticsEntry& entry, BandOutcome outcome,
                        const std::optional<std::string>& serverId) {
    stats.recordBand(entry, outcome, serverId);
  };
  h.ipBesideName = [](const ServerEndpoint& endpoint, const std::vector<ServerEndpoint>& endpoints) {
    return EngineErrors::ipBesideName(endpoint, endpoints);
  };
  h.nodeMeasureKnownMissing = [this](const std::string& serverId) {
    return measures.nodeMeasureKnownMissing(serverId);
  };
  h.refreshAccount = [this](std::optional<ProxyConfig> proxy) {
    return accounts.refreshAccount(std::move(proxy));
  };
  h.detachReconnect = [this](std::function<asio::awaitable<void>()> step, std::string failed) {
    testNow.detachReconnect(std::move(step), std::move(failed));
  };
  h.disconnectKeepingIntent = [this] { return c.disconnect({.preserveIntent = true}); };
  // Not a coroutine: the attempt is taken now, and the caller awaits the road.
  h.connectAgain = [this](AttemptRef attempt) {
    slot.adoptAttempt(attempt);
    return slot.mayDispatch(attempt) ? road.connect(attempt) : noConnect();
  };
  h.stopPlanDriver = [this](PlanRun& run) { planPath.stopPlanDriver(run); };
  h.experimentDriver = [this](PlanRun& run, ExperimentDriverArgs args) {
    return experiments.experimentDriver(run, std::move(args));
  };
  h.startUserTest = [this](PlanRun& run) { return experiments.startUserTest(run); };
  h.publishUserTestOffer = [this](PlanRun& run) { experiments.publishUserTestOffer(run); };
  return h;
}

PlanExperiments::Hooks ConnectionController::Parts::experimentHooks() {
  PlanExperiments::Hooks h;
  h.ownTests = [this] { return measures.legacyTests(); };
  h.nodeMeasureKnownMissing = [this](const std::string& serverId) {
    return measures.nodeMeasureKnownMissing(serverId);
  };
  h.noteNodePoint = [this](const std::optional<SpeedEndpoint>& endpoint, const std::string& serverId,
                           const std::vector<std::string>& errors, const std::string& label) {
    measures.noteNodePoint(endpoint, serverId, errors, label);
  };
  h.noteStall = [this](Session& session, const ThroughputResult& result) {
    measures.noteStall(session, result);
  };
  h.save = [this](Session& session) { save(session); };
  return h;
}

PlanRedecide::Hooks ConnectionController::Parts::redecideHooks() {
  PlanRedecide::Hooks hooks;
  hooks.remoteDisconnected = [this] { return pipeline.remoteDisconnected(); };
  hooks.disconnectKeepingIntent = [this] { return c.disconnect({.preserveIntent = true}); };
  // Not a coroutine: the attempt is taken now, and the caller awaits the road.
  hooks.connectAgain = [this](AttemptRef attempt, std::int64_t generation) {
    if (!attempt)
      attempt = std::make_shared<ConnectAttempt>(
          ConnectAttempt{slot.intentOrigin().value_or(ConnectOrigin::manual), generation, 0});
    slot.adoptAttempt(attempt);
    return slot.mayDispatch(attempt) ? road.connect(attempt) : noConnect();
  };
  return hooks;
}

}  // namespace qb::app
