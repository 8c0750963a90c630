// What the app does when the engine ends a session with an error: the
// failure is classified and recorded, then it stops for good with an error
// for the user, is retried after a delay from one of three schedules, is
// retried at once on another TCP port (the retries are ErrorRetries'), or
// is left to restricted mode.

#include <algorithm>
#include <chrono>
#include <functional>

#include "app/connection/connection_controller.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/ranking/error_classifier.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUnprotectedText =
    "the VPN client cannot protect its management port; reinstall or update the app";
// A session that ends this soon after the hand-over, never connected, dropped.
constexpr std::chrono::microseconds kInstantDrop{2'000'000};
// One attempt tries at most three ports: two retries.
constexpr std::size_t kPortRetries = 2;

}  // namespace

// The steps the handlers share.
struct ConnectionController::ErrorSteps {
  // The failure into the session's record and, for a route that failed
  // before connecting, into the network's memory and day bands.
  static void record(ConnectionController& c, Session& s, const VpnStatus& status, const std::string& code,
                     ErrorClass cls) {
    s.entry.errors.push_back(code);
    s.entry.errorClass = cls;
    const bool notTheRoute = cls == ErrorClass::auth || cls == ErrorClass::account ||
                             cls == ErrorClass::capacity || isClientRefusal(status) || isFirewallOff(status);
    s.entry.failed = !notTheRoute;
    c._save(s);
    if (!s.connected) {
      c._retries.setColdPick(true);
      if (c._sweep) c._sweep->connectFailed();
    }
    if (cls == ErrorClass::route && s.winner && !s.connected) {
      if (EndpointMemory* memory = c._road._memoryOrNone()) {
        const ServerEndpoint endpoint =
            _ipBesideName(s.winner->endpoint, s.endpoints).value_or(s.winner->endpoint);
        memory->recordRouteFail(c._networkIdOf(s), endpoint, c._now());
        c._scheduleMemorySave();
      }
      c._recordBand(s.entry, BandOutcome::fail, s.winner->endpoint.serverId);
    }
    if (code == "server_busy" && !s.planId)
      c._recordBand(s.entry, BandOutcome::capacity, status.serverId ? status.serverId : s.entry.serverId);
  }

  // A never-connected session that found its port unreachable: the next
  // try skips every port that failed in this attempt. False: no retry.
  static bool portRetry(ConnectionController& c, const Session& s, const std::string& code) {
    if (code != "server_unreachable" || s.connected) return false;
    if (s.portsLeft <= 0 || s.failedPorts.size() >= kPortRetries) return false;
    RouteSet skip = s.failedPorts;
    const FailedRoute failed = _failedRoute(s);
    if (std::find(skip.begin(), skip.end(), failed) == skip.end()) skip.push_back(failed);
    c._restricted.scheduleRestrictedRetry(s.attempt, std::move(skip));
    return true;
  }

  static void finalStop(ConnectionController& c, const VpnStatus& status, ConnectError error,
                        const std::string& line) {
    c._clearConnectedIntent();
    c._retries.cancelCapacityRetry();
    c._restricted.endRestricted(false);
    c._retries.setColdPick(true);
    c._log(line);
    c._publish({.vpn = terminalStatus(status, "internal"),
                .error = error,
                .mode = ConnectMode::normal,
                .progress = kClear});
  }

  // The account check after an access denial, and its last line.
  static asio::awaitable<void> checkAccount(ConnectionController* c, std::int64_t generation) {
    auto life = c->_life.view();
    std::string failure;
    try {
      const std::optional<ProxyConfig> proxy = co_await c->_proxy();
      if (!life.alive()) co_return;
      co_await c->_refreshAccount(proxy);
    } catch (const std::exception& e) {
      failure = errorTypeName(e);
    }
    if (!life.alive()) co_return;
    if (!failure.empty()) c->_log("access denied: account check failed (" + failure + ")");
    if (c->mounted() && c->_generation == generation && c->state().error == ConnectError::accessDenied)
      c->_log("access denied: device");
  }
};

// ---- the classification and the choice of handler ---------------------------

void ConnectionController::_onEngineError(const std::shared_ptr<Session>& session, const VpnStatus& status) {
  Session& s = *session;
  if (s.attempt && !_isCurrent(s.attempt)) return;
  if (isBrokenInstall(status)) {
    _onBrokenInstall(status);
    return;
  }
  const std::string code = status.errorCode.value_or("internal");
  _log("engine error " + code + " on " + s.entry.serverId.value_or("null") + " port " +
       std::to_string(s.entry.port.value_or(443)) +
       " (connected before: " + (s.connected ? "true" : "false") + ", ports left " +
       std::to_string(s.portsLeft) + ", failed ports " + routesText(s.failedPorts) + ")");
  std::optional<std::int64_t> sessions;
  if (_accounts.accountCheckedAt() && state().account) sessions = state().account->sessions;
  const ErrorClass cls =
      ErrorClassifier::classify(_accounts.accountCheckedAt(), code, _now(), sessions, s.viaProxy);
  _log("engine error " + code + " classified " + std::string(name(cls)));
  ErrorSteps::record(*this, s, status, code, cls);

  if (status.errorMessage == "vpn_component_failed" && _instantDrop(s, status)) {
    _retries.onInstantDrop(s.attempt);
    return;
  }
  if (code == "access_denied") {
    rt::spawn(_deps.executor, _onAccessDenied(status));
  } else if (isClientRefusal(status)) {
    _onClientRefused(status);
  } else if (isFirewallOff(status)) {
    _onFirewallOff(status);
  } else if (cls == ErrorClass::capacity && code != "server_busy") {
    _retries.cancelCapacityRetry();
    _restricted.endRestricted(false);
    _retries.onSessionsLimit(status, s.attempt);
  } else if (cls == ErrorClass::capacity) {
    _retries.onCapacity(status, s.attempt,
                        s.planFullServer  ? s.planFullServer
                        : status.serverId ? status.serverId
                                          : s.entry.serverId);
  } else if (s.mode == ConnectMode::normal || s.connected) {
    // Otherwise the failure stands and the engine's error stays shown.
    ErrorSteps::portRetry(*this, s, code);
  } else {
    _restricted.onRestrictedEngineFailure(session, status, code, cls);
  }
}

bool ConnectionController::_instantDrop(const Session& session, const VpnStatus& /*status*/) {
  return !session.connected && session.generation == _generation &&
         session.sinceLaunch.elapsed() < kInstantDrop;
}

// ---- the final stops ----------------------------------------------------------

// Not a coroutine: the stop happens now, the account check follows.
asio::awaitable<void> ConnectionController::_onAccessDenied(VpnStatus status) {
  _clearConnectedIntent();
  _retries.cancelCapacityRetry();
  _restricted.endRestricted(false);
  const std::int64_t generation = _generation;
  _log("access denied: stopping, checking the account");
  _publish({.vpn = terminalStatus(status, "access_denied"), .error = ConnectError::accessDenied});
  return ErrorSteps::checkAccount(this, generation);
}

void ConnectionController::_onClientRefused(const VpnStatus& status) {
  const ConnectError error = status.errorMessage == kUnprotectedText ? ConnectError::clientUnprotected
                                                                     : ConnectError::clientCannotVerifyName;
  // The helper's text is outside input to the log: scrubbed.
  ErrorSteps::finalStop(
      *this, status, error,
      "the helper refused to connect (" + _deps.scrubbed(status.errorMessage.value_or("")) + "): no retry");
}

void ConnectionController::_onFirewallOff(const VpnStatus& status) {
  ErrorSteps::finalStop(*this, status, ConnectError::firewallOff,
                        "the firewall does not enforce the kill switch: no retry");
}

void ConnectionController::_onBrokenInstall(const VpnStatus& status) {
  ErrorSteps::finalStop(*this, status, ConnectError::brokenInstall,
                        "engine: broken install (" + _deps.scrubbed(status.errorMessage.value_or("")) +
                            "): stopping, no retry");
}

// ---- the port retry and its routes ----------------------------------------------

asio::awaitable<void> ConnectionController::_runPortRetry() { return _retries.runPortRetry(); }

FailedRoute ConnectionController::_failedRoute(const Session& session) {
  return FailedRoute{static_cast<int>(session.entry.port.value_or(443))};
}

std::optional<ServerEndpoint> ConnectionController::_ipBesideName(
    const ServerEndpoint& endpoint, const std::vector<ServerEndpoint>& endpoints) {
  if (endpoint.kind != EndpointKind::directName) return std::nullopt;
  for (const auto& other : endpoints) {
    if (other.serverId == endpoint.serverId && other.kind == EndpointKind::directIp) return other;
  }
  return std::nullopt;
}

}  // namespace qb::app
