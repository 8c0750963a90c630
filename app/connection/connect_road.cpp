// The connect road: from an accepted connect to one request handed to the
// engine, or to an error or an offer in the view state. Every wait is
// followed by a checkpoint: a disconnect, a remote disconnect or a logout
// moves the generation and the road stops there without an error.

#include "app/connection/connect_road.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "qb_core/runtime/spawn.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::microseconds kFreshAccount = std::chrono::hours(24);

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

ConnectRoad::ConnectRoad(const ControllerContext& ctx, Parts parts, Hooks hooks)
    : _ctx(ctx),
      _launch(parts.launch),
      _retries(parts.retries),
      _routes(parts.routes),
      _display(parts.display),
      _accounts(parts.accounts),
      _hooks(std::move(hooks)) {}

// The working values of one run of the road; none outlives it.
struct ConnectRoad::RoadRun {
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

bool ConnectRoad::_cancelled(const RoadRun& run) const {
  return !run.life.alive() || _ctx.generation() != run.generation || !_ctx.mayDispatch(run.attempt);
}

asio::awaitable<void> ConnectRoad::connect(AttemptRef attempt, RouteSet skip) {
  if (!_ctx.mayDispatch(attempt)) co_return;
  if (_ctx.view().busy) {
    _ctx.log("connect: ignored (busy)");
    co_return;
  }
  if (_hooks.remoteDisconnected()) {
    _ctx.log("connect: ignored (remote disconnect)");
    co_return;
  }
  auto token = std::make_shared<const char>('\0');
  _connectOperation = token;
  RoadRun run(std::move(attempt), _ctx.generation(), std::move(skip), _ctx.life.view());
  _ctx.publish({.error = kClear,
                .proxyCheck = kClear,
                .proxyBypassed = false,
                .busy = true,
                .autoUdp = kClear,
                .autoTestWait = kClear,
                .autoBudget = kClear});
  if (!_active(_ctx.status().state)) _display.expect(VpnState::connecting);

  bool handedOver = false;
  std::exception_ptr escaped;
  try {
    handedOver = co_await _roadSteps(run);
  } catch (...) {
    escaped = std::current_exception();
  }
  if (escaped && isOperational(escaped)) {
    if (!_cancelled(run)) {
      _ctx.log("connect: the road failed (" + errorTypeName(escaped) + ")");
      _ctx.publish({.error = ConnectError::engine});
    }
    escaped = nullptr;
  }
  if (run.life.alive()) _endRoad(token, run.attempt, handedOver);
  if (escaped) std::rethrow_exception(escaped);
}

void ConnectRoad::_endRoad(const std::shared_ptr<const char>& token, const AttemptRef& attempt,
                           bool handedOver) {
  // A road that a remote disconnect abandoned leaves a newer state alone.
  if (_ctx.mounted() && _connectOperation == token) {
    _connectOperation.reset();
    _display.settle(VpnState::connecting, handedOver);
    _ctx.publish({.busy = false});
    // After `busy` cleared, so that the retry's own road is accepted.
    if (_retries.pendingPorts() && _ctx.mayDispatch(attempt)) {
      rt::spawn(_ctx.deps.executor, [](ConnectRoad* self, rt::LifeToken::View life) -> asio::awaitable<void> {
        if (!life.alive()) co_return;
        co_await self->_hooks.runPortRetry();
      }(this, _ctx.life.view()));
    }
  }
}

asio::awaitable<bool> ConnectRoad::_roadSteps(RoadRun& run) {
  // The settings of this connect.
  run.settings = _ctx.deps.settingsStore().load();
  _connectSettings = run.settings;
  _hooks.settingsTaken();
  // The helper walks the routes itself when it can.
  if (auto gate = _hooks.planGate(run.settings)) {
    std::optional<AutoCapsV1> caps = co_await gate->wait();
    if (_cancelled(run)) co_return false;
    if (caps) co_return co_await _hooks.connectPlan(run.settings, *caps, run.attempt, run.generation);
  }
  // Manual tuning needs the capabilities for the route choice.
  if (!run.settings.autoTuning) co_await _launch.capabilitySet();
  if (_cancelled(run)) co_return false;
  // TCP turned off.
  if (_routes.mode() == ConnectMode::normal && !run.settings.autoTuning) {
    const auto chosen = _launch.chosenTransports(run.settings);
    if (std::find(chosen.begin(), chosen.end(), "tcp") == chosen.end()) {
      const bool goOn = co_await _hooks.startTcpOff(run.settings);
      if (_cancelled(run) || !goOn) co_return false;
    }
  }
  // The remembered route: once per attempt, never on a port retry.
  if (_routes.mode() == ConnectMode::normal && run.skip.empty() && !_routes.rememberedTried()) {
    _routes.markRememberedTried();
    co_await _hooks.loadRemembered(run.settings);
    if (_cancelled(run)) co_return false;
  }
  // Restricted mode.
  if (_routes.restricted()) {
    const Restricted result = co_await _hooks.connectRestricted(run.settings, run.attempt, run.skip);
    if (_cancelled(run)) co_return false;
    if (result == Restricted::handedOver) co_return true;
    if (result == Restricted::stopped) co_return false;
  }
  if (!co_await _manualProxyStep(run)) co_return false;
  if (!co_await _accountStep(run)) co_return false;
  if (!co_await _pickStep(run)) co_return false;
  co_return co_await _launchStep(run);
}

// The manual proxy and its check; false: the road stops.
asio::awaitable<bool> ConnectRoad::_manualProxyStep(RoadRun& run) {
  run.proxy = co_await _hooks.proxy();
  if (_cancelled(run)) co_return false;
  if (!run.proxy) co_return true;
  const ProxyConfig proxy = *run.proxy;
  const ProxyChecker checker = _ctx.deps.proxyChecker;
  const ProxyCheck check = co_await checker(proxy);
  if (_cancelled(run)) co_return false;
  if (check == ProxyCheck::ok) co_return true;
  if (run.settings.proxyFallbackDirect) {
    auto fingerprint = _hooks.fingerprint(std::nullopt);
    PortPick direct = co_await _hooks.pick(run.settings, std::nullopt, fingerprint, run.skip);
    if (_cancelled(run)) co_return false;
    if (direct.ok()) {
      _ctx.publish({.proxyCheck = check});
      run.proxyFallback = std::string(proxyCheckName(check));
      run.proxy.reset();
      run.pick = std::move(direct);
      run.fingerprint = std::move(fingerprint);
      co_return true;
    }
  }
  if (check == ProxyCheck::noInternet) {
    const bool offered = co_await _hooks.offerRestricted(run.generation, proxy, "manual", true);
    if (!run.life.alive() || offered) co_return false;
  }
  proxyFailed(check);
  co_return false;
}

// The credentials and the account check.
asio::awaitable<bool> ConnectRoad::_accountStep(RoadRun& run) {
  run.credentials.reset();
  if (_ctx.deps.credentials) run.credentials = co_await _ctx.deps.credentials->loadAsync();
  if (_cancelled(run)) co_return false;
  if (!run.credentials) {
    _ctx.publish({.error = ConnectError::invalidCredentials});
    co_return false;
  }
  // A configured proxy, even one bypassed, rules out the fast connect.
  const bool viaProxy = run.proxy.has_value() || run.proxyFallback.has_value();
  if (fastGate(viaProxy)) {
    _hooks.checkAccountBeside(run.generation);
    co_return true;
  }
  const bool ok = co_await _hooks.refreshAccount(run.proxy);
  if (_cancelled(run)) co_return false;
  if (!ok) _ctx.publish({.error = ConnectError::invalidCredentials});
  co_return ok;
}

// The stale directory wait, the pick and its direct fallback.
asio::awaitable<bool> ConnectRoad::_pickStep(RoadRun& run) {
  co_await _hooks.awaitStaleDirectory();
  if (_cancelled(run)) co_return false;
  if (!run.pick) {
    auto fingerprint = _hooks.fingerprint(run.proxy);
    PortPick pick = co_await _hooks.pick(run.settings, run.proxy, fingerprint, run.skip);
    if (_cancelled(run)) co_return false;
    run.pick = std::move(pick);
    run.fingerprint = std::move(fingerprint);
  }
  if (run.pick->captivePortal) {
    offerCaptive();
    co_return false;
  }
  // A proxy the proxy lane found: the account is checked through it when
  // the direct check could not reach the service.
  if (run.pick->proxy) {
    if (lastResultIs<AccountUnreachable>(_accounts.lastAccountResult())) {
      const bool ok = co_await _hooks.refreshAccount(run.pick->proxy);
      if (!ok && run.life.alive() && _ctx.mounted())
        _ctx.publish({.error = ConnectError::invalidCredentials});
      if (!ok || _cancelled(run)) co_return false;
    }
    run.proxy = run.pick->proxy;
  }
  if (!run.pick->ok() && run.proxy && run.settings.proxyFallbackDirect) {
    auto fingerprint = _hooks.fingerprint(std::nullopt);
    PortPick direct = co_await _hooks.pick(run.settings, std::nullopt, fingerprint, run.skip);
    if (_cancelled(run)) co_return false;
    if (direct.ok()) {
      if (lastResultIs<AccountUnreachable>(_accounts.lastAccountResult()) ||
          lastResultIs<ProxyError>(_accounts.lastAccountResult())) {
        const bool ok = co_await _hooks.refreshAccount(std::nullopt);
        if (!ok && run.life.alive() && _ctx.mounted())
          _ctx.publish({.error = ConnectError::invalidCredentials});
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

// The latencies, the offer or error without a winner, the launch.
asio::awaitable<bool> ConnectRoad::_launchStep(RoadRun& run) {
  const PortPick& pick = *run.pick;
  _ctx.publish({.latencies = pick.latencies, .proxyBypassed = run.proxyFallback.has_value()});
  if (!pick.ok()) {
    const std::optional<ProxyConfig> offered = run.proxy ? run.proxy : pick.detectedProxy;
    const std::string source = run.proxy ? "manual" : "detected";
    const bool unverified = co_await _hooks.apiUnverified();
    if (!run.life.alive()) co_return false;
    const bool made = co_await _hooks.offerRestricted(run.generation, offered, source, unverified);
    if (made || _cancelled(run)) co_return false;
    const bool proxyError = run.proxy && lastResultIs<ProxyError>(_accounts.lastAccountResult());
    _ctx.publish({.error = proxyError ? ConnectError::proxyFailed : ConnectError::noServerReachable});
    co_return false;
  }
  LaunchInput in{run.settings,     pick,           run.proxy,  *run.fingerprint, run.proxyFallback, run.skip,
                 *run.credentials, run.generation, run.attempt};
  co_return co_await _launch.launch(std::move(in));
}

bool ConnectRoad::fastGate(bool viaProxy) const {
  if (viaProxy) return false;
  const auto cached = _ctx.deps.settingsStore().loadAccountCache();
  if (!cached) return false;
  // A check time in the future counts as stale.
  const auto age = std::chrono::duration_cast<std::chrono::microseconds>(_ctx.now() - cached->checkedAt);
  return age >= std::chrono::microseconds::zero() && age <= kFreshAccount;
}

const ConnectionViewState& ConnectRoad::proxyFailed(ProxyCheck check) {
  _ctx.publish({.error = ConnectError::proxyFailed, .proxyCheck = check});
  return _ctx.view();
}

void ConnectRoad::offerCaptive() {
  // The captive portal's offer: no proxy, servers not blocked.
  _routes.makeOffer(RestrictedOffer{ConnectMode::restrictedCaptivePortal, std::nullopt, false}, std::nullopt);
  _ctx.log("captive portal: restricted mode offered");
  _ctx.publish({.error = ConnectError::captivePortal, .offer = *_routes.offer()});
}

bool ConnectRoad::_active(VpnState state) noexcept {
  return state != VpnState::disconnected && state != VpnState::error;
}

void ConnectRoad::abandon() { _connectOperation.reset(); }

}  // namespace qb::app
