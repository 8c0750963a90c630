// Sign-in and sign-out of the controller, and what an account check's
// success means here: the account kept, the server directory kept in step
// with the revision the account service announces. The checks themselves
// are AccountChecks'.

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
      _road._proxyFailed(*signedIn.proxyCheck);
    if (const auto* ok = std::get_if<LoginOk>(&signedIn.result)) {
      _accounts.signedIn(_now());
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
  _accounts.cancelCheck();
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
  return _accounts.refreshAccount(std::move(proxy));
}

asio::awaitable<bool> ConnectionController::checkAccount() { return _accounts.checkAccount(); }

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

// ---- the checks the status pipeline starts -----------------------------------------

void ConnectionController::_startAccountRefreshWindow() { _accounts.startAccountRefreshWindow(); }

void ConnectionController::_refreshWhenProtected() { _accounts.refreshWhenProtected(); }

void ConnectionController::_cancelProtectedRefresh() { _accounts.cancelProtectedRefresh(); }

}  // namespace qb::app
