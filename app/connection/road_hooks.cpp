// What the connect road (ConnectRoad), its pick (EndpointPick) and its
// launch (SessionLaunch) ask of the controller: the hooks it hands them,
// over the components beside the road (the tuning decision, restricted
// mode, the remembered route, the plan path, sign-in, the passive sweep,
// the session's hand-over).

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/connection/controller_parts.hpp"

namespace qb::app {

// The lambda holds a plain pointer to these Parts, as do all the hooks built below, so the Parts
// must stay at their address and outlive whoever keeps the hooks.
EndpointPick::Hooks ConnectionController::Parts::pickHooks() {
  EndpointPick::Hooks hooks;
  hooks.pickFailed = [this] { sweeps.connectFailed(); };
  return hooks;
}

// Building the hooks touches no component: each lambda reaches its member through `this` when it
// is called. The hooks can therefore be made while the components are still being put together, as
// long as none is called before the component behind it exists.
SessionLaunch::Hooks ConnectionController::Parts::launchHooks() {
  SessionLaunch::Hooks hooks;
  hooks.plan = [this](PlanInput in) { return tuning.plan(in); };
  hooks.connectionProbe = [this](const PortPick& pick, const std::optional<ProxyConfig>& proxy,
                                 const rt::SharedTask<NetworkFingerprint>& fingerprint) {
    return tuning.connectionProbe(pick, proxy, fingerprint);
  };
  hooks.mtuSeed = [this](const PortPick& pick, const std::optional<ProxyConfig>& proxy,
                         const rt::SharedTask<NetworkFingerprint>& fingerprint) {
    return tuning.mtuSeed(pick, proxy, fingerprint);
  };
  hooks.sizeSeeds = [this](const CapabilitySet& caps, const NetworkFingerprint& fingerprint,
                           const std::string& serverId) {
    return tuning.sizeSeedsFor(caps, fingerprint, serverId);
  };
  // Both CDN questions go to restricted mode's own members, so the launch holds no second copy of
  // the rule that could drift from the first.
  hooks.cdnChosen = [this](const AppSettings& settings) { return restricted.cdnChosen(settings); };
  hooks.cdnUsable = [this](const AppSettings& settings, const CapabilitySet& caps) {
    return restricted.cdnUsable(settings, caps);
  };
  hooks.rememberedCdnRoute = [this] { return remembered.rememberedCdnRoute(); };
  // A std::function carries no default arguments, so the `connected = false` of `endRestricted` is
  // lost here and the launch has to pass the flag itself.
  hooks.endRestricted = [this](bool connected) { restricted.endRestricted(connected); };
  hooks.handOver = [this](const std::shared_ptr<Session>& session, bool killSwitch) {
    sequence.handOver(session, killSwitch);
  };
  hooks.dropSession = [this](const std::shared_ptr<Session>& session) { sequence.dropLaunched(session); };
  return hooks;
}

ConnectRoad::Hooks ConnectionController::Parts::roadHooks() {
  ConnectRoad::Hooks hooks;
  hooks.remoteDisconnected = [this] { return pipeline.remoteDisconnected(); };
  hooks.settingsTaken = [this] { pipeline.forgetSessionSettings(); };
  hooks.planGate = [this](const AppSettings& settings) { return planGating.gate(settings); };
  hooks.connectPlan = [this](const AppSettings& settings, const AutoCapsV1& caps, AttemptRef attempt,
                             std::int64_t generation) {
    return planPath.connectPlan(settings, caps, std::move(attempt), generation);
  };
  hooks.startTcpOff = [this](const AppSettings& settings) { return restricted.startTcpOff(settings); };
  hooks.loadRemembered = [this](const AppSettings& settings) { return remembered.loadRemembered(settings); };
  // This lambda is no coroutine: it returns the awaitable of the call, and its own parameters are
  // gone before that is awaited. `attempt` and `skip` are therefore moved into the callee's
  // by-value parameters. `settings` stays a reference all the way, so the caller must keep it
  // alive until the awaitable has completed.
  hooks.connectRestricted = [this](const AppSettings& settings, AttemptRef attempt, RouteSet skip) {
    return restricted.connectRestricted(settings, std::move(attempt), std::move(skip));
  };
  hooks.offerRestricted = [this](std::int64_t generation, std::optional<ProxyConfig> proxy,
                                 std::string source, bool accountUnverified) {
    return restricted.offerRestricted(generation, std::move(proxy), std::move(source), accountUnverified);
  };
  hooks.proxy = [this] { return signIn.proxy(); };
  hooks.fingerprint = [this](const std::optional<ProxyConfig>& proxy) {
    return fingerprintCache.fingerprint(proxy);
  };
  hooks.pick = [this](const AppSettings& settings, std::optional<ProxyConfig> proxy,
                      rt::SharedTask<NetworkFingerprint> fingerprint, RouteSet skip) {
    // A scripted pick replaces the whole pick: settings, fingerprint and skipped routes are
    // ignored, and all it learns is whether a proxy is in force. It is looked up on each call, so
    // one set after the hooks were built still counts. On the next line `pick` is the component,
    // not the hook being filled.
    if (c._deps.route.scriptedPick) return c._deps.route.scriptedPick(proxy.has_value());
    return pick.pick(settings, std::move(proxy), std::move(fingerprint), std::move(skip));
  };
  hooks.refreshAccount = [this](std::optional<ProxyConfig> proxy) {
    return accounts.refreshAccount(std::move(proxy));
  };
  hooks.checkAccountBeside = [this](std::int64_t generation) { signIn.checkAccountBeside(generation); };
  hooks.apiUnverified = [this] { return signIn.apiUnverified(); };
  hooks.awaitStaleDirectory = [this] { return signIn.awaitStaleDirectory(); };
  hooks.runPortRetry = [this] { return retries.runPortRetry(); };
  return hooks;
}

}  // namespace qb::app
