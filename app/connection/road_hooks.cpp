// What the connect road (ConnectRoad) asks of the controller: the hooks it
// hands it, over the components beside the road (the tuning decision,
// restricted mode, the remembered route, the plan path, sign-in, the
// session's hand-over).

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/connection/controller_parts.hpp"

namespace qb::app {

ConnectRoad::Hooks ConnectionController::_roadHooks() {
  ConnectRoad::Hooks hooks;
  hooks.plan = [this](PlanInput in) { return _tuning.plan(in); };
  hooks.connectionProbe = [this](const PortPick& pick, const std::optional<ProxyConfig>& proxy,
                                 const rt::SharedTask<NetworkFingerprint>& fingerprint) {
    return _tuning.connectionProbe(pick, proxy, fingerprint);
  };
  hooks.mtuSeed = [this](const PortPick& pick, const std::optional<ProxyConfig>& proxy,
                         const rt::SharedTask<NetworkFingerprint>& fingerprint) {
    return _tuning.mtuSeed(pick, proxy, fingerprint);
  };
  hooks.sizeSeeds = [this](const CapabilitySet& caps, const NetworkFingerprint& fingerprint,
                           const std::string& serverId) {
    return _tuning.sizeSeedsFor(caps, fingerprint, serverId);
  };
  hooks.cdnChosen = [this](const AppSettings& settings) { return _restricted.cdnChosen(settings); };
  hooks.cdnUsable = [this](const AppSettings& settings, const CapabilitySet& caps) {
    return _restricted.cdnUsable(settings, caps);
  };
  hooks.rememberedCdnRoute = [this] { return _remembered.rememberedCdnRoute(); };
  hooks.endRestricted = [this](bool connected) { _restricted.endRestricted(connected); };
  hooks.handOver = [this](const std::shared_ptr<Session>& session, bool killSwitch) {
    _sequence.handOver(session, killSwitch);
  };
  hooks.dropSession = [this](const std::shared_ptr<Session>& session) { _sequence.dropLaunched(session); };
  hooks.pickFailed = [this] { _sweeps.connectFailed(); };
  hooks.remoteDisconnected = [this] { return _pipeline.remoteDisconnected(); };
  hooks.settingsTaken = [this] { _pipeline.forgetSessionSettings(); };
  hooks.planGate = [this](const AppSettings& settings) { return _planGating.gate(settings); };
  hooks.connectPlan = [this](const AppSettings& settings, const AutoCapsV1& caps, AttemptRef attempt,
                             std::int64_t generation) {
    return _planPath.connectPlan(settings, caps, std::move(attempt), generation);
  };
  hooks.startTcpOff = [this](const AppSettings& settings) { return _restricted.startTcpOff(settings); };
  hooks.loadRemembered = [this](const AppSettings& settings) { return _remembered.loadRemembered(settings); };
  hooks.connectRestricted = [this](const AppSettings& settings, AttemptRef attempt, RouteSet skip) {
    return _restricted.connectRestricted(settings, std::move(attempt), std::move(skip));
  };
  hooks.offerRestricted = [this](std::int64_t generation, std::optional<ProxyConfig> proxy,
                                 std::string source, bool accountUnverified) {
    return _restricted.offerRestricted(generation, std::move(proxy), std::move(source), accountUnverified);
  };
  hooks.proxy = [this] { return _proxy(); };
  hooks.fingerprint = [this](const std::optional<ProxyConfig>& proxy) { return _fingerprint(proxy); };
  hooks.pick = [this](const AppSettings& settings, std::optional<ProxyConfig> proxy,
                      rt::SharedTask<NetworkFingerprint> fingerprint, RouteSet skip) {
    if (_deps.route.scriptedPick) return _deps.route.scriptedPick(proxy.has_value());
    return _road.pick(settings, std::move(proxy), std::move(fingerprint), std::move(skip));
  };
  hooks.refreshAccount = [this](std::optional<ProxyConfig> proxy) {
    return _refreshAccount(std::move(proxy));
  };
  hooks.checkAccountBeside = [this](std::int64_t generation) { _signIn.checkAccountBeside(generation); };
  hooks.apiUnverified = [this] { return _signIn.apiUnverified(); };
  hooks.awaitStaleDirectory = [this] { return _signIn.awaitStaleDirectory(); };
  hooks.runPortRetry = [this] { return _retries.runPortRetry(); };
  return hooks;
}

}  // namespace qb::app
