// The connect road: from an accepted connect to one request handed to the
// engine, or to an error or an offer in the view state. Every wait is
// followed by a checkpoint: a disconnect, a remote disconnect or a logout
// moves the generation and the road stops there without an error.

#include <algorithm>
#include <variant>

#include "app/connection/connection_controller.hpp"
#include "qb_core/connection/connect_plan.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kStaleDirectoryWait{6};
constexpr std::chrono::microseconds kFreshAccount = std::chrono::hours(24);

asio::awaitable<void> noRoad() { co_return; }

// A failed outside operation (network, helper, platform, time-out, a reply
// that does not read) rather than a programming fault, which is not
// swallowed.
bool isOperational(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::runtime_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

template <class Kind>
bool lastResultIs(const std::optional<LoginResult>& result) {
  return result && std::holds_alternative<Kind>(*result);
}

}  // namespace

// The working values of one run of the road; none outlives it.
struct ConnectionController::RoadRun {
  RoadRun(AttemptRef a, std::int64_t g, RouteSet s, rt::LifeToken::View l)
      : attempt(std::move(a)), generation(g), skip(std::move(s)), life(l) {}

  AttemptRef attempt;
  std::int64_t generation = 0;
  RouteSet skip;
  rt::LifeToken::View life;
  AppSettings settings;
  std::optional<ProxyConfig> proxy;
  std::optional<std::string> proxyFallback;
  std::optional<rt::SharedTask<NetworkFingerprint>> fingerprint;
  std::optional<PortPick> pick;
  std::optional<Credentials> credentials;
};

asio::awaitable<void> ConnectionController::connect(ConnectOrigin origin) {
  if (origin == ConnectOrigin::wakeRecovery) co_return;
  if (origin == ConnectOrigin::startupAutoConnect && !_settings().load().autoConnect) co_return;
  co_await _startConnect(origin);
}

// Not a coroutine: the steps before the road happen now, in the caller's
// loop step, and the caller receives the road itself.
asio::awaitable<void> ConnectionController::_startConnect(ConnectOrigin origin) {
  if (state().busy) return noRoad();
  _attempt = std::make_shared<ConnectAttempt>(ConnectAttempt{origin, _generation});
  // An explicit connect lifts the block a remote disconnect left.
  _remoteDisconnected = false;
  _retries.cancelRetries();
  _routes.startConnect();
  if (state().mode != ConnectMode::normal || state().offer)
    _publish({.mode = ConnectMode::normal, .offer = kClear});
  return _connect(_attempt, {});
}

bool ConnectionController::_cancelled(const RoadRun& run) const {
  return !run.life.alive() || _generation != run.generation || !_isCurrent(run.attempt);
}

asio::awaitable<void> ConnectionController::_connect(AttemptRef attempt, RouteSet skip) {
  if (!_mayDispatch(attempt)) co_return;
  if (state().busy) {
    _log("connect: ignored (busy)");
    co_return;
  }
  if (_remoteDisconnected) {
    _log("connect: ignored (remote disconnect)");
    co_return;
  }
  auto token = std::make_shared<const char>('\0');
  _connectOperation = token;
  RoadRun run(std::move(attempt), _generation, std::move(skip), _life.view());
  _publish({.error = kClear,
            .proxyCheck = kClear,
            .proxyBypassed = false,
            .busy = true,
            .autoUdp = kClear,
            .autoTestWait = kClear,
            .autoBudget = kClear});
  if (!_active(_display.status().state)) _display.expect(VpnState::connecting);

  bool handedOver = false;
  std::exception_ptr escaped;
  try {
    handedOver = co_await _roadSteps(run);
  } catch (...) {
    escaped = std::current_exception();
  }
  if (escaped && isOperational(escaped)) {
    if (!_cancelled(run)) {
      _log("connect: the road failed (" + errorTypeName(escaped) + ")");
      _publish({.error = ConnectError::engine});
    }
    escaped = nullptr;
  }
  if (run.life.alive()) _endRoad(token, run.attempt, handedOver);
  if (escaped) std::rethrow_exception(escaped);
}

void ConnectionController::_endRoad(const std::shared_ptr<const char>& token, const AttemptRef& attempt,
                                    bool handedOver) {
  // A road that a remote disconnect abandoned leaves a newer state alone.
  if (mounted() && _connectOperation == token) {
    _connectOperation.reset();
    _display.settle(VpnState::connecting, handedOver);
    _publish({.busy = false});
    // After `busy` cleared, so that the retry's own road is accepted.
    if (_retries.pendingPorts() && _mayDispatch(attempt)) {
      rt::spawn(_deps.executor,
                [](ConnectionController* self, rt::LifeToken::View life) -> asio::awaitable<void> {
                  if (!life.alive()) co_return;
                  co_await self->_runPortRetry();
                }(this, _life.view()));
    }
  }
}

asio::awaitable<bool> ConnectionController::_roadSteps(RoadRun& run) {
  // 6. The settings of this connect.
  run.settings = _settings().load();
  _connectSettings = run.settings;
  _sessionSettings.reset();
  // 7. The helper walks the routes itself when it can.
  if (auto gate = _planGate(run.settings)) {
    std::optional<AutoCapsV1> caps = co_await gate->wait();
    if (_cancelled(run)) co_return false;
    if (caps) co_return co_await _connectPlan(run.settings, *caps, run.attempt, run.generation);
  }
  // 8. Manual tuning needs the capabilities for the route choice.
  if (!run.settings.autoTuning) co_await _road._capabilities();
  if (_cancelled(run)) co_return false;
  // 9. TCP turned off.
  if (_routes.mode() == ConnectMode::normal && !run.settings.autoTuning) {
    const auto chosen = _road._chosenTransports(run.settings);
    if (std::find(chosen.begin(), chosen.end(), "tcp") == chosen.end()) {
      const bool goOn = co_await _startTcpOff(run.settings);
      if (_cancelled(run) || !goOn) co_return false;
    }
  }
  // 10. The remembered route: once per attempt, never on a port retry.
  if (_routes.mode() == ConnectMode::normal && run.skip.empty() && !_routes.rememberedTried()) {
    _routes.markRememberedTried();
    co_await _loadRemembered(run.settings);
    if (_cancelled(run)) co_return false;
  }
  // 11. Restricted mode.
  if (_routes.restricted()) {
    const Restricted result = co_await _connectRestricted(run.settings, run.attempt, run.skip);
    if (_cancelled(run)) co_return false;
    if (result == Restricted::handedOver) co_return true;
    if (result == Restricted::stopped) co_return false;
  }
  if (!co_await _manualProxyStep(run)) co_return false;
  if (!co_await _accountStep(run)) co_return false;
  if (!co_await _pickStep(run)) co_return false;
  co_return co_await _launchStep(run);
}

// 12. The manual proxy and its check; false: the road stops.
asio::awaitable<bool> ConnectionController::_manualProxyStep(RoadRun& run) {
  run.proxy = co_await _proxy();
  if (_cancelled(run)) co_return false;
  if (!run.proxy) co_return true;
  const ProxyConfig proxy = *run.proxy;
  const ProxyChecker checker = _checker();
  const ProxyCheck check = co_await checker(proxy);
  if (_cancelled(run)) co_return false;
  if (check == ProxyCheck::ok) co_return true;
  if (run.settings.proxyFallbackDirect) {
    auto fingerprint = _fingerprint(std::nullopt);
    PortPick direct = co_await _pick(run.settings, std::nullopt, fingerprint, run.skip);
    if (_cancelled(run)) co_return false;
    if (direct.ok()) {
      _publish({.proxyCheck = check});
      run.proxyFallback = std::string(proxyCheckName(check));
      run.proxy.reset();
      run.pick = std::move(direct);
      run.fingerprint = std::move(fingerprint);
      co_return true;
    }
  }
  if (check == ProxyCheck::noInternet) {
    const bool offered = co_await _offerRestricted(run.generation, proxy, "manual", true);
    if (!run.life.alive() || offered) co_return false;
  }
  _proxyFailed(check);
  co_return false;
}

// 13, 14. The credentials and the account check.
asio::awaitable<bool> ConnectionController::_accountStep(RoadRun& run) {
  run.credentials.reset();
  if (_deps.credentials) run.credentials = co_await _creds().loadAsync();
  if (_cancelled(run)) co_return false;
  if (!run.credentials) {
    _publish({.error = ConnectError::invalidCredentials});
    co_return false;
  }
  // A configured proxy, even one bypassed, rules out the fast connect.
  const bool viaProxy = run.proxy.has_value() || run.proxyFallback.has_value();
  if (_fastGate(viaProxy)) {
    _checkAccountBeside(run.generation);
    co_return true;
  }
  const bool ok = co_await _refreshAccount(run.proxy);
  if (_cancelled(run)) co_return false;
  if (!ok) _publish({.error = ConnectError::invalidCredentials});
  co_return ok;
}

// 15 to 19. The stale directory wait, the pick and its direct fallback.
asio::awaitable<bool> ConnectionController::_pickStep(RoadRun& run) {
  co_await _awaitStaleDirectory();
  if (_cancelled(run)) co_return false;
  if (!run.pick) {
    auto fingerprint = _fingerprint(run.proxy);
    PortPick pick = co_await _pick(run.settings, run.proxy, fingerprint, run.skip);
    if (_cancelled(run)) co_return false;
    run.pick = std::move(pick);
    run.fingerprint = std::move(fingerprint);
  }
  if (run.pick->captivePortal) {
    _offerCaptive();
    co_return false;
  }
  // A proxy the proxy lane found: the account is checked through it when
  // the direct check could not reach the service.
  if (run.pick->proxy) {
    if (lastResultIs<AccountUnreachable>(_accounts.lastAccountResult())) {
      const bool ok = co_await _refreshAccount(run.pick->proxy);
      if (!ok && run.life.alive() && mounted()) _publish({.error = ConnectError::invalidCredentials});
      if (!ok || _cancelled(run)) co_return false;
    }
    run.proxy = run.pick->proxy;
  }
  if (!run.pick->ok() && run.proxy && run.settings.proxyFallbackDirect) {
    auto fingerprint = _fingerprint(std::nullopt);
    PortPick direct = co_await _pick(run.settings, std::nullopt, fingerprint, run.skip);
    if (_cancelled(run)) co_return false;
    if (direct.ok()) {
      if (lastResultIs<AccountUnreachable>(_accounts.lastAccountResult()) ||
          lastResultIs<ProxyError>(_accounts.lastAccountResult())) {
        const bool ok = co_await _refreshAccount(std::nullopt);
        if (!ok && run.life.alive() && mounted()) _publish({.error = ConnectError::invalidCredentials});
        if (!ok || _cancelled(run)) co_return false;
      }
      run.pick = std::move(direct);
      run.fingerprint = std::move(fingerprint);
      run.proxy.reset();
      run.proxyFallback = "servers";
    }
  }
  co_return true;
}

// 20 to 22. The latencies, the offer or error without a winner, the launch.
asio::awaitable<bool> ConnectionController::_launchStep(RoadRun& run) {
  const PortPick& pick = *run.pick;
  _publish({.latencies = pick.latencies, .proxyBypassed = run.proxyFallback.has_value()});
  if (!pick.ok()) {
    const std::optional<ProxyConfig> offered = run.proxy ? run.proxy : pick.detectedProxy;
    const std::string source = run.proxy ? "manual" : "detected";
    const bool unverified = co_await _apiUnverified();
    if (!run.life.alive()) co_return false;
    const bool made = co_await _offerRestricted(run.generation, offered, source, unverified);
    if (made || _cancelled(run)) co_return false;
    const bool proxyError = run.proxy && lastResultIs<ProxyError>(_accounts.lastAccountResult());
    _publish({.error = proxyError ? ConnectError::proxyFailed : ConnectError::noServerReachable});
    co_return false;
  }
  LaunchInput in{run.settings,     pick,           run.proxy,  *run.fingerprint, run.proxyFallback, run.skip,
                 *run.credentials, run.generation, run.attempt};
  co_return co_await _road._launch(std::move(in));
}

bool ConnectionController::_mayDispatch(const AttemptRef& attempt) const {
  // A wake-recovery attempt is never current here, so its launch budget and
  // deadline never come into play.
  return _isCurrent(attempt);
}

void ConnectionController::_checkAccountBeside(std::int64_t generation) {
  auto check = rt::SharedTask<bool>::start(_deps.executor, _refreshAccount(std::nullopt));
  _pendingLogin = check;
  rt::spawn(_deps.executor,
            [](ConnectionController* self, rt::LifeToken::View life, rt::SharedTask<bool> check,
               std::int64_t generation) -> asio::awaitable<void> {
              // A failed check counts as a success: a flaky account
              // service never stops a fast connect.
              bool ok = true;
              try {
                ok = co_await check.wait();
              } catch (...) {
              }
              if (!life.alive()) co_return;
              co_await self->_afterParallelLogin(ok, generation, check);
            }(this, _life.view(), check, generation));
}

bool ConnectionController::_fastGate(bool viaProxy) const {
  if (viaProxy) return false;
  const auto cached = _settings().loadAccountCache();
  if (!cached) return false;
  // A check time in the future counts as stale.
  const auto age = std::chrono::duration_cast<std::chrono::microseconds>(_now() - cached->checkedAt);
  return age >= std::chrono::microseconds::zero() && age <= kFreshAccount;
}

asio::awaitable<void> ConnectionController::_afterParallelLogin(bool ok, std::int64_t generation,
                                                                rt::SharedTask<bool> check) {
  if (_pendingLogin && _pendingLogin->sameAs(check)) _pendingLogin.reset();
  if (!mounted() || generation != _generation || ok) co_return;
  _log("fast connect: account check said invalidCredentials; stopping");
  _clearConnectedIntent();
  auto life = _life.view();
  co_await _disconnectFor(SessionStop::invalidCredentials());
  if (life.alive() && mounted()) _publish({.error = ConnectError::invalidCredentials});
}

asio::awaitable<void> ConnectionController::_awaitStaleDirectory() {
  const auto& dir = _dir();
  if (!dir || dir->hasCdn()) co_return;
  auto life = _life.view();
  // A time-out or a failure of either wait ends the whole wait.
  if (_pendingLogin) {
    const auto login = *_pendingLogin;
    try {
      if (!co_await rt::tryWithTimeout(login.wait(), kStaleDirectoryWait)) co_return;
    } catch (...) {
      co_return;
    }
    if (!life.alive()) co_return;
  }
  if (const auto& running = _directories.lastFetch()) {
    const auto fetch = *running;
    try {
      co_await rt::tryWithTimeout(fetch.wait(), kStaleDirectoryWait);
    } catch (...) {
    }
  }
}

asio::awaitable<std::optional<ProxyConfig>> ConnectionController::_proxy() const {
  const AppSettings settings = _settings().load();
  // No proxy set: nothing to ask the keyring for.
  if (settings.proxyHostPort.empty()) co_return std::nullopt;
  std::optional<std::string> password;
  if (_deps.credentials) password = co_await _creds().loadProxyPasswordAsync();
  try {
    co_return ProxyConfig::parse(settings.proxyHostPort, settings.proxyUser, std::move(password));
  } catch (const ProxyConfigFormatException&) {
    co_return std::nullopt;
  }
}

const ConnectionViewState& ConnectionController::_proxyFailed(ProxyCheck check) {
  _publish({.error = ConnectError::proxyFailed, .proxyCheck = check});
  return state();
}

void ConnectionController::_offerCaptive() {
  // The captive portal's offer: no proxy, servers not blocked.
  _routes.makeOffer(RestrictedOffer{ConnectMode::restrictedCaptivePortal, std::nullopt, false}, std::nullopt);
  _log("captive portal: restricted mode offered");
  _publish({.error = ConnectError::captivePortal, .offer = *_routes.offer()});
}

bool ConnectionController::_active(VpnState state) noexcept {
  return state != VpnState::disconnected && state != VpnState::error;
}

asio::awaitable<bool> ConnectionController::_apiUnverified() {
  if (_pendingLogin) {
    const auto login = *_pendingLogin;
    auto life = _life.view();
    try {
      co_await login.wait();
    } catch (...) {
    }
    if (!life.alive()) co_return false;
  }
  if (!_accounts.lastAccountResult()) co_return false;
  if (std::holds_alternative<AccountUnreachable>(*_accounts.lastAccountResult())) co_return true;
  if (const auto* proxyError = std::get_if<ProxyError>(&*_accounts.lastAccountResult()))
    co_return proxyError->status != 407;
  co_return false;
}

ConnectRoad::Hooks ConnectionController::_roadHooks() {
  ConnectRoad::Hooks hooks;
  hooks.plan = [this](PlanInput in) { return _plan(in); };
  hooks.connectionProbe = [this](const PortPick& pick, const std::optional<ProxyConfig>& proxy,
                                 const rt::SharedTask<NetworkFingerprint>& fingerprint) {
    return _connectionProbe(pick, proxy, fingerprint);
  };
  hooks.mtuSeed = [this](const PortPick& pick, const std::optional<ProxyConfig>& proxy,
                         const rt::SharedTask<NetworkFingerprint>& fingerprint) {
    return _mtuSeed(pick, proxy, fingerprint);
  };
  hooks.sizeSeeds = [this](const CapabilitySet& caps, const NetworkFingerprint& fingerprint,
                           const std::string& serverId) {
    return _sizeSeedsFor(caps, fingerprint, serverId);
  };
  hooks.cdnChosen = [this](const AppSettings& settings) { return _cdnChosen(settings); };
  hooks.cdnUsable = [this](const AppSettings& settings, const CapabilitySet& caps) {
    return _cdnUsable(settings, caps);
  };
  hooks.rememberedCdnRoute = [this] { return _rememberedCdnRoute(); };
  hooks.endRestricted = [this](bool connected) { _endRestricted(connected); };
  hooks.handOver = [this](const std::shared_ptr<Session>& session, bool killSwitch) {
    _handOver(session, killSwitch);
  };
  hooks.dropSession = [this](const std::shared_ptr<Session>& session) { _dropLaunched(session); };
  hooks.pickFailed = [this] {
    if (_sweep) _sweep->connectFailed();
  };
  return hooks;
}

void ConnectionController::_handOver(const std::shared_ptr<Session>& session, bool killSwitch) {
  if (_session) _endSessionStats(*_session, true);
  _session = session;
  _display.handOver();
  _sessionKillSwitch = killSwitch;
}

void ConnectionController::_dropLaunched(const std::shared_ptr<Session>& session) {
  if (_session != session) return;
  auto dropped = std::exchange(_session, nullptr);
  _endSessionStats(*dropped, false);
}

// ---- the fast connect's stop when its parallel sign-in is refused -----------

asio::awaitable<void> ConnectionController::_disconnectFor(SessionStop endedBy) {
  auto log = _deps.log;
  DisconnectOptions options{.endedBy = std::move(endedBy)};
  try {
    co_await disconnect(std::move(options));
  } catch (const std::exception& e) {
    if (log) log->write("fast connect: the disconnect failed (" + errorTypeName(e) + ")");
  }
}

}  // namespace qb::app
