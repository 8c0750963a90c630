/*
 * Turns an error from the engine into one outcome for the session that raised it. onEngineError
 * drops errors of stale attempts, stops at once on a broken install, and otherwise classifies the
 * failure, records it and picks one handler. The order of its tests matters: an instant drop is
 * looked for before the error code, and a final stop before the capacity and port retries. Timed
 * retries are handed to ErrorRetries; restricted mode, the history and the account check are
 * reached through hooks.
 */
#include "app/connection/engine_errors.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/ranking/error_classifier.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// Compared whole with the status message in onClientRefused: if the two texts differ at all, the
// refusal is shown as clientCannotVerifyName instead.
constexpr std::string_view kUnprotectedText =
    "the VPN client cannot protect its management port; reinstall or update the app";
// A session that ends this soon after the hand-over, never connected, dropped.
constexpr std::chrono::microseconds kInstantDrop{2'000'000};
// One attempt tries at most three ports: two retries.
constexpr std::size_t kPortRetries = 2;

}  // namespace

EngineErrors::EngineErrors(const ControllerContext& ctx, Parts parts, Hooks hooks)
    : _ctx(ctx), _retries(parts.retries), _accounts(parts.accounts), _hooks(std::move(hooks)) {}

// ---- the steps the handlers share ---------------------------------------------

void EngineErrors::_record(Session& s, const VpnStatus& status, const std::string& code, ErrorClass cls) {
  // The entry is filled in before the save hook runs, so what is saved already holds the code, the
  // class and the failed flag.
  s.entry.errors.push_back(code);
  s.entry.errorClass = cls;
  // These failures say nothing about the path to the server, so the entry is not marked failed for
  // them.
  const bool notTheRoute = cls == ErrorClass::auth || cls == ErrorClass::account ||
                           cls == ErrorClass::capacity || isClientRefusal(status) || isFirewallOff(status);
  s.entry.failed = !notTheRoute;
  _hooks.save(s);
  if (!s.connected) {
    _retries.setColdPick(true);
    _hooks.connectFailed();
  }
  // Only a route that never carried a connection is blamed. A session that connected and broke
  // later leaves the endpoint memory and the fail band untouched.
  if (cls == ErrorClass::route && s.winner && !s.connected) {
    if (_ctx.deps.endpointMemory) {
      const ServerEndpoint endpoint =
          ipBesideName(s.winner->endpoint, s.endpoints).value_or(s.winner->endpoint);
      _ctx.deps.endpointMemory->memory().recordRouteFail(s.entry.fingerprint.id(), endpoint, _ctx.now());
      _hooks.scheduleMemorySave();
    }
    _hooks.recordBand(s.entry, BandOutcome::fail, s.winner->endpoint.serverId);
  }
  // The status names the busy server best; the entry's server is the fallback. Sessions with a
  // plan are left out of this band record.
  if (code == "server_busy" && !s.planId)
    _hooks.recordBand(s.entry, BandOutcome::capacity, status.serverId ? status.serverId : s.entry.serverId);
}

bool EngineErrors::_portRetry(const Session& s, const std::string& code) {
  if (code != "server_unreachable" || s.connected) return false;
  // The failed ports held here do not yet include this session's own. With {443} failed before and
  // this session on 8443, the next try skips both; a session that already holds two gets no
  // further retry.
  if (s.portsLeft <= 0 || s.failedPorts.size() >= kPortRetries) return false;
  RouteSet skip = s.failedPorts;
  const FailedRoute failed = failedRoute(s);
  if (std::find(skip.begin(), skip.end(), failed) == skip.end()) skip.push_back(failed);
  _hooks.scheduleRestrictedRetry(s.attempt, std::move(skip));
  return true;
}

// The wish to be connected and the capacity retry go first, so neither outlives the error that is
// published last.
void EngineErrors::_finalStop(const VpnStatus& status, ConnectError error, const std::string& line) {
  _hooks.clearConnectedIntent();
  _retries.cancelCapacityRetry();
  _hooks.endRestricted(false);
  _retries.setColdPick(true);
  _ctx.log(line);
  _ctx.publish({.vpn = terminalStatus(status, "internal"),
                .error = error,
                .mode = ConnectMode::normal,
                .progress = kClear});
}

asio::awaitable<void> EngineErrors::_checkAccount(const EngineErrors* self, std::int64_t generation) {
  const ControllerContext& ctx = self->_ctx;
  auto life = ctx.life.view();
  std::string failure;
  try {
    std::optional<ProxyConfig> proxy = co_await self->_hooks.proxy();
    // The wait may outlast the controller, so self and ctx are touched again only after life has
    // been checked; the same holds after the account refresh.
    if (!life.alive()) co_return;
    co_await self->_hooks.refreshAccount(std::move(proxy));
  } catch (const std::exception& e) {
    failure = errorTypeName(e);
  }
  if (!life.alive()) co_return;
  if (!failure.empty()) ctx.log("access denied: account check failed (" + failure + ")");
  // Reached after a failed check too. A new generation or another error in the view means that the
  // denial no longer stands, and the line is left out.
  if (ctx.mounted() && ctx.generation() == generation && ctx.view().error == ConnectError::accessDenied)
    ctx.log("access denied: device");
}

// ---- the classification and the choice of handler ---------------------------

void EngineErrors::onEngineError(const std::shared_ptr<Session>& session, const VpnStatus& status) {
  Session& s = *session;
  // A session without an attempt passes this test and is still handled, but _retryLater refuses a
  // timed retry without one.
  if (s.attempt && !_ctx.mayDispatch(s.attempt)) return;
  // Tested before the classification, so a broken install leaves no entry in the history and no
  // mark against a route.
  if (isBrokenInstall(status)) {
    onBrokenInstall(status);
    return;
  }
  const std::string code = status.errorCode.value_or("internal");
  _ctx.log("engine error " + code + " on " + s.entry.serverId.value_or("null") + " port " +
           std::to_string(s.entry.port.value_or(443)) +
           " (connected before: " + (s.connected ? "true" : "false") + ", ports left " +
           std::to_string(s.portsLeft) + ", failed ports " + routesText(s.failedPorts) + ")");
  std::optional<std::int64_t> sessions;
  // The session count is passed on only when an account check has taken place; otherwise the
  // classifier gets none rather than an unchecked number.
  if (_accounts.accountCheckedAt() && _ctx.view().account) sessions = _ctx.view().account->sessions;
  const ErrorClass cls =
      ErrorClassifier::classify(_accounts.accountCheckedAt(), code, _ctx.now(), sessions, s.viaProxy);
  _ctx.log("engine error " + code + " classified " + std::string(name(cls)));
  // Recording comes before the choice of handler, so instant drops and the final stops below are
  // in the history as well.
  _record(s, status, code, cls);

  if (status.errorMessage == "vpn_component_failed" && instantDrop(s, status)) {
    _retries.onInstantDrop(s.attempt);
    return;
  }
  if (code == "access_denied") {
    // The argument is evaluated first: the stop is already published when spawn receives the
    // account check.
    rt::spawn(_ctx.deps.executor, onAccessDenied(status));
  } else if (isClientRefusal(status)) {
    onClientRefused(status);
  } else if (isFirewallOff(status)) {
    // A capacity error other than server_busy is treated as the sessions limit. It has its own
    // schedule, so the busy-server retry is cancelled first.
    onFirewallOff(status);
  } else if (cls == ErrorClass::capacity && code != "server_busy") {
    _retries.cancelCapacityRetry();
    _hooks.endRestricted(false);
    _retries.onSessionsLimit(status, s.attempt);
  } else if (cls == ErrorClass::capacity) {
    // The server chosen here is the one later picks rank last: the plan's full server, else the
    // one the status names, else the session's own.
    _retries.onCapacity(status, s.attempt,
                        s.planFullServer  ? s.planFullServer
                        : status.serverId ? status.serverId
                                          : s.entry.serverId);
  } else if (s.mode == ConnectMode::normal || s.connected) {
    // Otherwise the failure stands and the engine's error stays shown.
    _portRetry(s, code);
  } else {
    _hooks.restrictedFailure(session, status, code, cls);
  }
}

// All three conditions are needed, and the limit is exclusive: an end after 1.9 s counts, one
// after exactly 2 s does not.
bool EngineErrors::instantDrop(const Session& session, const VpnStatus& /*status*/) const {
  return !session.connected && session.generation == _ctx.generation() &&
         session.sinceLaunch.elapsed() < kInstantDrop;
}

// ---- the final stops ----------------------------------------------------------

// Not a coroutine: the stop happens now, the account check follows.
asio::awaitable<void> EngineErrors::onAccessDenied(VpnStatus status) {
  _hooks.clearConnectedIntent();
  _retries.cancelCapacityRetry();
  _hooks.endRestricted(false);
  // Taken before the check starts, so that a later change of generation can be noticed when it
  // ends.
  const std::int64_t generation = _ctx.generation();
  _ctx.log("access denied: stopping, checking the account");
  _ctx.publish({.vpn = terminalStatus(status, "access_denied"), .error = ConnectError::accessDenied});
  return _checkAccount(this, generation);
}

void EngineErrors::onClientRefused(const VpnStatus& status) {
  const ConnectError error = status.errorMessage == kUnprotectedText ? ConnectError::clientUnprotected
                                                                     : ConnectError::clientCannotVerifyName;
  // The helper's text is outside input to the log: scrubbed.
  _finalStop(status, error,
             "the helper refused to connect (" + _ctx.deps.scrubbed(status.errorMessage.value_or("")) +
                 "): no retry");
}

void EngineErrors::onFirewallOff(const VpnStatus& status) {
  _finalStop(status, ConnectError::firewallOff, "the firewall does not enforce the kill switch: no retry");
}

void EngineErrors::onBrokenInstall(const VpnStatus& status) {
  _finalStop(status, ConnectError::brokenInstall,
             "engine: broken install (" + _ctx.deps.scrubbed(status.errorMessage.value_or("")) +
                 "): stopping, no retry");
}

// ---- the routes an error names --------------------------------------------------

FailedRoute EngineErrors::failedRoute(const Session& session) {
  // An entry without a port counts as 443, the same default that the log line in onEngineError
  // uses.
  return FailedRoute{static_cast<int>(session.entry.port.value_or(443))};
}

std::optional<ServerEndpoint> EngineErrors::ipBesideName(const ServerEndpoint& endpoint,
                                                         const std::vector<ServerEndpoint>& endpoints) {
  if (endpoint.kind != EndpointKind::directName) return std::nullopt;
  // With several addresses for one server, the first in list order is taken.
  for (const auto& other : endpoints) {
    if (other.serverId == endpoint.serverId && other.kind == EndpointKind::directIp) return other;
  }
  return std::nullopt;
}

}  // namespace qb::app
