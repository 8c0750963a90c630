// Sign-in, sign-out and the account checks of the controller, and the server
// directory kept in step with the revision the account service announces.
// Account checks may overlap (the refresh window, the check after
// connecting, the connect road, the screens): each takes a number, and an
// answer older than the last applied success is dropped whole.

#include <chrono>
#include <exception>
#include <functional>
#include <variant>

#include "app/connection/connection_controller.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kWindowTick = 3s;
constexpr int kWindowTicks = 5;
constexpr std::chrono::milliseconds kProtectedWindow = 10s;
constexpr std::chrono::milliseconds kProtectedTry = 4s;

std::chrono::milliseconds protectedDelay(int n) {
  switch (n) {
    case 0:
      return 500ms;
    case 1:
      return 1s;
    case 2:
      return 2s;
    default:
      return 3s;
  }
}

std::string_view resultName(const LoginResult& result) {
  static constexpr std::string_view kNames[] = {"LoginOk", "InvalidCredentials", "AccountUnreachable",
                                                "ProxyError"};
  return kNames[result.index()];
}

bool networkFailure(const LoginResult& result) {
  return std::holds_alternative<AccountUnreachable>(result) || std::holds_alternative<ProxyError>(result);
}

AccountUnreachable unreachable(std::string reason) {
  return AccountUnreachable{AccountFailure{FailureKind::other, std::move(reason)}};
}

}  // namespace

AccountApi& ConnectionController::_accountApi() const {
  if (!_deps.accountApi) throw UnimplementedError("override at startup");
  return *_deps.accountApi;
}

// ---- sign-in --------------------------------------------------------------------

asio::awaitable<LoginResult> ConnectionController::login(std::string user, std::string password) {
  if (state().busy) co_return unreachable("busy");
  _publish({.error = kClear, .proxyCheck = kClear, .proxyBypassed = false, .busy = true});
  auto life = _life.view();
  std::optional<LoginResult> result;
  std::string failure;
  try {
    if (!_deps.credentials) throw UnimplementedError("override at startup");
    const std::optional<ProxyConfig> proxy = co_await _proxy();
    if (!life.alive()) co_return unreachable("the controller went");
    const bool fallbackDirect = _settings().load().proxyFallbackDirect;
    AccountLogin signedIn =
        co_await loginWithProxyFallback(_accountApi(), user, password, _checker(), fallbackDirect, proxy);
    if (!life.alive()) co_return signedIn.result;
    if (std::holds_alternative<ProxyError>(signedIn.result) && signedIn.proxyCheck)
      _proxyFailed(*signedIn.proxyCheck);
    if (const auto* ok = std::get_if<LoginOk>(&signedIn.result)) {
      _accountCheckedAt = _now();
      const Credentials credentials{user, password};
      co_await _creds().saveAsync(credentials);
      if (!life.alive()) co_return signedIn.result;
      _saveAccount(ok->account, user);
      std::optional<ProxyConfig> through;
      if (!signedIn.proxyBypassed) through = proxy;
      _maybeFetchDirectory(ok->account, credentials, std::move(through));
      _publish({.account = ok->account,
                .accountStale = false,
                .proxyCheck = signedIn.proxyCheck,
                .proxyBypassed = signedIn.proxyBypassed});
    }
    // Why a sign-in did not reach the service: its kind only, no text of
    // the answer.
    if (const auto* down = std::get_if<AccountUnreachable>(&signedIn.result))
      _log("sign-in: " + down->toString());
    result = std::move(signedIn.result);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (life.alive() && mounted()) _publish({.busy = false});
  if (!result) co_return unreachable(std::move(failure));
  co_return std::move(*result);
}

// ---- sign-out -------------------------------------------------------------------

asio::awaitable<void> ConnectionController::logout() {
  // 1, 2, 3. What belongs to the user's session.
  _endedBy = SessionStop::logout();
  _clearConnectedIntent();
  _userTestReconnect.reset();
  _clearUserTestView();
  // 4. Nothing started for this user may act any more.
  ++_generation;
  _accountCheckTimer.cancel();
  _attempt.reset();
  _retries.cancelAll();
  _endAutomaticAndRestricted();
  // The stores are held here: what the account left is cleared even when
  // the controller goes during the disconnect.
  auto life = _life.view();
  auto credentials = _deps.credentials;
  auto settings = _deps.settings;
  auto learning = _deps.learning;
  auto ledger = _deps.ledger;
  const StoreClock now = _deps.now;
  auto log = _deps.log;
  // 5. A helper that is down must not keep the password stored.
  co_await _logoutEngine();

  // 6, 7. Each store is cleared even when one before it failed; the first
  // failure reaches the caller once all were tried.
  std::exception_ptr first;
  auto attempt = [&](std::string_view what, const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& e) {
      if (log) log->write("logout: " + std::string(what) + " not cleared (" + errorTypeName(e) + ")");
      if (!first) first = std::current_exception();
    }
  };
  if (credentials) {
    // Awaited off the loop; a failure is told like the others'.
    try {
      co_await credentials->clearAsync();
    } catch (const std::exception& e) {
      if (log) log->write("logout: credentials not cleared (" + errorTypeName(e) + ")");
      first = std::current_exception();
    }
  }
  if (settings) attempt("account cache", [&] { settings->clearAccountCache(); });
  if (learning) {
    attempt("learning", [&] {
      const auto stored = learning->load();
      if (stored.user && ledger) ledger->clearAccount(*stored.user, now());
      learning->clear();
    });
  }
  // 8.
  if (life.alive() && mounted()) {
    _publish({.account = kClear,
              .selectedServerId = kClear,
              .error = kClear,
              .mode = ConnectMode::normal,
              .offer = kClear});
  }
  if (first) std::rethrow_exception(first);
}

asio::awaitable<void> ConnectionController::_logoutEngine() {
  auto engine = _deps.engine;
  auto log = _deps.log;
  try {
    co_await engine->disconnect();
  } catch (const std::exception& e) {
    if (log) log->write("logout: the engine did not disconnect (" + errorTypeName(e) + "); clearing anyway");
  }
}

// ---- account checks -----------------------------------------------------------

asio::awaitable<bool> ConnectionController::refreshAccount() {
  std::optional<ProxyConfig> proxy = co_await _proxy();
  co_return co_await _refreshAccount(std::move(proxy));
}

asio::awaitable<bool> ConnectionController::_refreshAccount(std::optional<ProxyConfig> proxy) {
  std::optional<Credentials> credentials;
  if (_deps.credentials) credentials = co_await _creds().loadAsync();
  if (!credentials) co_return false;
  const std::optional<LoginResult> result = co_await _fetchAccount(*credentials, std::move(proxy));
  co_return !(result && std::holds_alternative<InvalidCredentials>(*result));
}

asio::awaitable<bool> ConnectionController::checkAccount() {
  _accountCheckTimer.cancel();
  co_return co_await _checkAccountTry(0);
}

asio::awaitable<bool> ConnectionController::_checkAccountTry(std::size_t n) {
  auto life = _life.view();
  std::optional<LoginResult> result;
  bool stored = true;
  // Why the check did not answer; none when it did (signed in, refused, an
  // older answer dropped for a newer one) or nothing is stored.
  std::optional<std::string> unanswered;
  try {
    const std::optional<ProxyConfig> proxy = co_await _proxy();
    std::optional<Credentials> credentials;
    if (_deps.credentials) credentials = co_await _creds().loadAsync();
    if (credentials) {
      result = co_await _fetchAccount(*credentials, proxy);
      if (const auto* down = result ? std::get_if<AccountUnreachable>(&*result) : nullptr)
        unanswered = down->toString();
      else if (const auto* proxy = result ? std::get_if<ProxyError>(&*result) : nullptr)
        unanswered = proxy->toString();
    } else {
      stored = false;
    }
  } catch (const std::exception& e) {
    // The keyring did not answer, or the account client failed on the way.
    if (!life.alive()) co_return false;
    unanswered = errorTypeName(e);
  }
  if (!life.alive() || !mounted()) co_return false;
  if (unanswered && n < std::size(kAccountCheckRetries)) {
    _log("account check: " + _deps.scrubbed(*unanswered) + "; again in " +
         std::to_string(kAccountCheckRetries[n].count()) + " s");
    _accountCheckTimer.start(kAccountCheckRetries[n], [this, n] {
      // Another check (a connect's, the refresh window's) answered meanwhile.
      if (_lastAccountResult && !networkFailure(*_lastAccountResult)) return;
      rt::spawn(_deps.executor,
                [](ConnectionController* self, rt::LifeToken::View life,
                   std::size_t next) -> asio::awaitable<void> {
                  if (life.alive()) (void)co_await self->_checkAccountTry(next);
                }(this, _life.view(), n + 1));
    });
  }
  co_return stored && !(result && std::holds_alternative<InvalidCredentials>(*result));
}

asio::awaitable<std::optional<LoginResult>> ConnectionController::_fetchAccount(
    Credentials credentials, std::optional<ProxyConfig> proxy,
    std::optional<rt::LoopClock::duration> timeout) {
  const std::int64_t number = ++_accountFetchSeq;
  auto life = _life.view();
  if (!_deps.accountApi) throw UnimplementedError("override at startup");
  auto api = _deps.accountApi;
  LoginResult result = co_await api->login(credentials.username, credentials.password, proxy, timeout);
  if (!life.alive() || !mounted() || number < _accountFetchFloor) co_return std::nullopt;
  _lastAccountResult = result;
  if (networkFailure(result)) {
    _publish({.account = _settings().loadAccountCache(), .accountStale = true});
  } else if (std::holds_alternative<InvalidCredentials>(result)) {
    _clearConnectedIntent();
    _publish({.error = ConnectError::invalidCredentials});
  } else {
    const AccountInfo& account = std::get<LoginOk>(result).account;
    _accountFetchFloor = number;
    _accountCheckedAt = _now();
    _saveAccount(account, credentials.username);
    _maybeFetchDirectory(account, credentials, proxy);
    _publish({.account = account, .accountStale = false});
  }
  co_return result;
}

void ConnectionController::_saveAccount(const AccountInfo& account, const std::string& user) {
  _keepSpeedPolicy(account, user);
  const bool dropped = _settings().saveAccountCache(account);
  if (!dropped || !mounted()) return;
  _log("account lost the WSS CDN flag: manual choice dropped");
  if (_deps.settingsController) _deps.settingsController->rebuild();
}

// ---- the server directory -------------------------------------------------------

rt::SharedTask<bool> ConnectionController::_maybeFetchDirectory(AccountInfo account, Credentials credentials,
                                                                std::optional<ProxyConfig> proxy) {
  return _directories.maybeFetchDirectory(std::move(account), std::move(credentials), std::move(proxy));
}

// ---- the refresh window ---------------------------------------------------------

void ConnectionController::_startAccountRefreshWindow() {
  auto window = std::make_shared<AccountWindow>();
  _accountWindowTimer.start(kWindowTick, [this, window] { _accountWindowTick(window); });
}

void ConnectionController::_accountWindowTick(std::shared_ptr<AccountWindow> window) {
  if (++window->ticks < kWindowTicks)
    _accountWindowTimer.start(kWindowTick, [this, window] { _accountWindowTick(window); });
  if (window->running || _protectedRefresh || !mounted()) return;
  window->running = true;
  rt::spawn(_deps.executor,
            [](ConnectionController* self, rt::LifeToken::View life,
               std::shared_ptr<AccountWindow> window) -> asio::awaitable<void> {
              if (life.alive()) {
                try {
                  co_await self->refreshAccount();
                } catch (...) {
                  // The window's checks are best effort; the next tick tries again.
                }
              }
              window->running = false;
            }(this, _life.view(), window));
}

// ---- the check after connecting --------------------------------------------------

void ConnectionController::_refreshWhenProtected() {
  // Restricted mode checks the account itself.
  if (_session && isRestricted(_session->mode)) return;
  _cancelProtectedRefresh();
  auto refresh = std::make_shared<ProtectedRefresh>(_deps.executor);
  _protectedRefresh = refresh;
  std::weak_ptr<ProtectedRefresh> weak = refresh;
  refresh->windowTimer.start(kProtectedWindow, [this, weak] {
    auto r = weak.lock();
    if (!r) return;
    r->windowOver = true;
    if (_protectedRefresh == r && !r->inFlight) _cancelProtectedRefresh();
  });
  _protectedAttempt(refresh, 0);
}

void ConnectionController::_protectedAttempt(std::shared_ptr<ProtectedRefresh> refresh, int n) {
  refresh->inFlight = true;
  // Through the new tunnel unless the session itself went through a proxy.
  const bool viaProxy = !_session || _session->proxyText;
  rt::spawn(_deps.executor,
            [](ConnectionController* self, rt::LifeToken::View life,
               std::shared_ptr<ProtectedRefresh> refresh, int n, bool viaProxy) -> asio::awaitable<void> {
              // The attempt starts in a later loop step: the controller may be gone.
              if (!life.alive()) co_return;
              bool retry = false;
              try {
                std::optional<ProxyConfig> proxy;
                if (viaProxy) proxy = co_await self->_proxy();
                if (!life.alive()) co_return;
                std::optional<Credentials> credentials;
                if (self->_deps.credentials) credentials = co_await self->_creds().loadAsync();
                if (!life.alive() || self->_protectedRefresh != refresh) {
                  refresh->inFlight = false;
                  co_return;
                }
                if (credentials) {
                  const auto result = co_await self->_fetchAccount(*credentials, proxy, kProtectedTry);
                  if (!life.alive()) co_return;
                  std::string what = "late";
                  if (result) {
                    retry = networkFailure(*result);
                    const auto* ok = std::get_if<LoginOk>(&*result);
                    what = ok ? "sessions " + std::to_string(ok->account.sessions)
                              : std::string(resultName(*result));
                  }
                  self->_log("account after connected, try " + std::to_string(n + 1) + ": " + what);
                }
              } catch (const std::exception& e) {
                if (!life.alive()) co_return;
                self->_log("account refresh failed (" + errorTypeName(e) + ")");
                retry = true;
              }
              refresh->inFlight = false;
              if (!self->mounted() || self->_protectedRefresh != refresh) co_return;
              if (!retry || refresh->windowOver) {
                self->_cancelProtectedRefresh();
                co_return;
              }
              std::weak_ptr<ProtectedRefresh> weak = refresh;
              refresh->retryTimer.start(protectedDelay(n), [self, weak, n] {
                if (auto r = weak.lock(); r && self->_protectedRefresh == r)
                  self->_protectedAttempt(r, n + 1);
              });
            }(this, _life.view(), std::move(refresh), n, viaProxy));
}

void ConnectionController::_cancelProtectedRefresh() {
  if (auto refresh = std::exchange(_protectedRefresh, nullptr)) refresh->cancel();
}

}  // namespace qb::app
