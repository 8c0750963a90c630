// Sign-in and sign-out, the check beside a fast connect, the keyring's
// reads (SignIn, sign_in.hpp).

#include "app/connection/sign_in.hpp"

#include <exception>
#include <utility>
#include <variant>

#include "qb_core/account/account_api.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// Gives login one shape for each case without an answer from the service: busy, controller gone,
// or an exception's text.
AccountUnreachable signInUnreachable(std::string reason) {
  return AccountUnreachable{AccountFailure{FailureKind::other, std::move(reason)}};
}

}  // namespace

SignIn::SignIn(const ControllerContext& ctx, Parts parts, Hooks hooks)
    : _ctx(ctx), _accounts(parts.accounts), _directories(parts.directories), _hooks(std::move(hooks)) {}

void SignIn::listen() {
  if (!_ctx.deps.loggedIn) return;
  _signedInSub = _ctx.deps.loggedIn->listen([this](bool previous, bool next) {
    // Only a change from signed in to signed out drops the wish, so a first report of being signed
    // out leaves it alone.
    if (previous && !next) _hooks.clearIntent();
    if (next) _hooks.resumeHeldBlock();
  });
}

// The exception is meant for a caller that catches: login calls this inside its try and returns it
// as unreachable.
AccountApi& SignIn::_accountApi() const {
  if (!_ctx.deps.accountApi) throw UnimplementedError("override at startup");
  return *_ctx.deps.accountApi;
}

// ---- sign-in --------------------------------------------------------------------

asio::awaitable<LoginResult> SignIn::login(std::string user, std::string password) {
  // Tested before the busy flag is published and outside the try, so a refused second call does
  // not clear the flag that the running road still needs.
  if (_ctx.view().busy) co_return signInUnreachable("busy");
  _ctx.publish({.error = kClear, .proxyCheck = kClear, .proxyBypassed = false, .busy = true});
  auto life = _ctx.life.view();
  std::optional<LoginResult> result;
  std::string failure;
  try {
    // Checked before the service is asked, so no sign-in is accepted that could not be stored.
    if (!_ctx.deps.credentials) throw UnimplementedError("override at startup");
    const std::optional<ProxyConfig> through = co_await proxy();
    if (!life.alive()) co_return signInUnreachable("the controller went");
    const bool fallbackDirect = _ctx.deps.settingsStore().load().proxyFallbackDirect;
    AccountLogin signedIn = co_await loginWithProxyFallback(_accountApi(), user, password,
                                                            _ctx.deps.proxyChecker, fallbackDirect, through);
    // The service has answered, so the caller gets the true result, but nothing is stored or
    // published once the controller is gone.
    if (!life.alive()) co_return signedIn.result;
    if (std::holds_alternative<ProxyError>(signedIn.result) && signedIn.proxyCheck)
      _hooks.proxyFailed(*signedIn.proxyCheck);
    if (const auto* ok = std::get_if<LoginOk>(&signedIn.result)) {
      _accounts.signedIn(_ctx.now());
      const Credentials credentials{user, password};
      // Comes before the account is cached and published. If the keyring throws, login returns
      // unreachable with that text, and the view never shows an account whose credentials were not
      // kept.
      co_await _ctx.deps.credentials->saveAsync(credentials);
      if (!life.alive()) co_return signedIn.result;
      saveAccount(ok->account, user);
      // When the sign-in had to go past the proxy, the directory is fetched directly as well
      // instead of through the proxy that just failed.
      std::optional<ProxyConfig> fetchThrough;
      if (!signedIn.proxyBypassed) fetchThrough = through;
      _directories.maybeFetchDirectory(ok->account, credentials, std::move(fetchThrough));
      _ctx.publish({.account = ok->account,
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
  // Reached after a result and after a caught exception alike, so the view does not stay busy. The
  // returns above skip it only where the controller is gone.
  if (life.alive() && _ctx.mounted()) _ctx.publish({.busy = false});
  // The result is empty only if something threw, and the failure then holds its text.
  if (!result) co_return signInUnreachable(std::move(failure));
  co_return std::move(*result);
}

void SignIn::saveAccount(const AccountInfo& account, const std::string& user) {
  _hooks.keepSpeedPolicy(account, user);
  // True means that saving also dropped the manual CDN choice. Only then have stored settings
  // changed beneath the settings controller, which is why it is rebuilt below.
  const bool dropped = _ctx.deps.settingsStore().saveAccountCache(account);
  if (!dropped || !_ctx.mounted()) return;
  _log("account lost the WSS CDN flag: manual choice dropped");
  if (_ctx.deps.settingsController) _ctx.deps.settingsController->rebuild();
}

// ---- sign-out -------------------------------------------------------------------

asio::awaitable<void> SignIn::logout() {
  // What belongs to the user's session, and nothing started for this user
  // may act any more.
  _hooks.endSession();
  // The stores are held here: what the account left is cleared even when
  // the controller goes during the disconnect.
  auto life = _ctx.life.view();
  // After the disconnect this object may be gone, so the rest of the sign-out uses locals only;
  // this reference is read again only behind the life check.
  const ControllerContext& ctx = _ctx;
  auto credentials = _ctx.deps.credentials;
  auto settings = _ctx.deps.settings;
  auto learning = _ctx.deps.learning;
  auto ledger = _ctx.deps.ledger;
  const StoreClock now = _ctx.deps.now;
  auto log = _ctx.deps.log;
  // A helper that is down must not keep the password stored.
  co_await _logoutEngine();

  // Each store is cleared even when one before it failed; the first
  // failure reaches the caller once all were tried.
  std::exception_ptr first;
  // Runs its step at once, so capturing by reference is sound. The first exception is kept and
  // later ones are only logged.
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
      // No test for an earlier failure is needed, as this is the first store tried.
      first = std::current_exception();
    }
  }
  if (settings) attempt("account cache", [&] { settings->clearAccountCache(); });
  if (learning) {
    attempt("learning", [&] {
      // The user is read before the learning is cleared, because afterwards nothing here would
      // tell whose ledger entries to remove.
      const auto stored = learning->load();
      if (stored.user && ledger) ledger->clearAccount(*stored.user, now());
      learning->clear();
    });
  }
  // The view forgets the account even if a store failed; the failure is rethrown only after this,
  // so the user does not stay signed in on screen.
  if (life.alive() && ctx.mounted()) {
    ctx.publish({.account = kClear,
                 .selectedServerId = kClear,
                 .error = kClear,
                 .mode = ConnectMode::normal,
                 .offer = kClear});
  }
  if (first) std::rethrow_exception(first);
}

asio::awaitable<void> SignIn::_logoutEngine() {
  // Copied to locals because the controller may go while the disconnect is awaited, and the log is
  // still needed afterwards.
  auto engine = _ctx.deps.engine;
  auto log = _ctx.deps.log;
  try {
    co_await engine->disconnect();
  } catch (const std::exception& e) {
    if (log) log->write("logout: the engine did not disconnect (" + errorTypeName(e) + "); clearing anyway");
  }
}

// ---- the keyring's reads ------------------------------------------------------------

asio::awaitable<std::optional<Credentials>> SignIn::storedCredentials() const {
  if (!_ctx.deps.credentials) co_return std::nullopt;
  co_return co_await _ctx.deps.credentials->loadAsync();
}

asio::awaitable<std::optional<ProxyConfig>> SignIn::proxy() const {
  const AppSettings settings = _ctx.deps.settingsStore().load();
  // No proxy set: nothing to ask the keyring for.
  if (settings.proxyHostPort.empty()) co_return std::nullopt;
  std::optional<std::string> password;
  // Outside the try on purpose of scope: a keyring failure reaches the caller, while a setting
  // that cannot be parsed counts as no proxy.
  if (_ctx.deps.credentials) password = co_await _ctx.deps.credentials->loadProxyPasswordAsync();
  try {
    co_return ProxyConfig::parse(settings.proxyHostPort, settings.proxyUser, std::move(password));
  } catch (const ProxyConfigFormatException&) {
    co_return std::nullopt;
  }
}

asio::awaitable<bool> SignIn::refreshAccount() {
  std::optional<ProxyConfig> proxy = co_await this->proxy();
  co_return co_await _hooks.refreshAccount(std::move(proxy));
}

// ---- the check beside a fast connect -------------------------------------------------

void SignIn::checkAccountBeside(std::int64_t generation) {
  // A shared task, because several flows wait for the same check: the one spawned below,
  // awaitStaleDirectory and apiUnverified. No proxy is passed, so the keyring is not read first.
  auto check = rt::SharedTask<bool>::start(_ctx.deps.executor, _hooks.refreshAccount(std::nullopt));
  _pendingCheck = check;
  // The values are passed as parameters, not captured: a coroutine copies its parameters into its
  // frame, whereas captures live in the lambda object, which is gone once this statement ends.
  rt::spawn(_ctx.deps.executor,
            [](SignIn* self, rt::LifeToken::View life, rt::SharedTask<bool> check,
               std::int64_t generation) -> asio::awaitable<void> {
              // A failed check counts as a success: a flaky account
              // service never stops a fast connect.
              bool ok = true;
              try {
                ok = co_await check.wait();
              } catch (...) {
              }
              if (!life.alive()) co_return;
              co_await self->afterCheck(ok, generation, check);
            }(this, _ctx.life.view(), check, generation));
}

asio::awaitable<void> SignIn::afterCheck(bool ok, std::int64_t generation, rt::SharedTask<bool> check) {
  // A newer check may have taken this place meanwhile; only the one that ended is removed, so
  // waiters still find the newer one.
  if (_pendingCheck && _pendingCheck->sameAs(check)) _pendingCheck.reset();
  // A check started for generation 5 that is refused when generation 6 runs changes nothing, since
  // the connect it belonged to is over.
  if (!_ctx.mounted() || generation != _ctx.generation() || ok) co_return;
  _log("fast connect: account check said invalidCredentials; stopping");
  _hooks.clearIntent();
  auto life = _ctx.life.view();
  co_await _hooks.disconnectFor(SessionStop::invalidCredentials());
  // Published after the disconnect so that the error is what the view shows last. The await may
  // outlast the controller, hence the second life check.
  if (life.alive() && _ctx.mounted()) _ctx.publish({.error = ConnectError::invalidCredentials});
}

asio::awaitable<void> SignIn::awaitStaleDirectory() {
  const auto& dir = _directories.dir();
  // Only a known directory without a CDN is worth waiting for; with none at all, or with one that
  // has a CDN, the connect goes on at once.
  if (!dir || dir->hasCdn()) co_return;
  auto life = _ctx.life.view();
  // A time-out or a failure of either wait ends the whole wait.
  if (_pendingCheck) {
    // Copied because afterCheck may reset the member while this wait is suspended.
    const auto check = *_pendingCheck;
    try {
      if (!co_await rt::tryWithTimeout(check.wait(), kStaleDirectoryWait)) co_return;
    } catch (...) {
      co_return;
    }
    if (!life.alive()) co_return;
  }
  // Read only after the first wait, so a fetch started during it is seen too. Both waits together
  // take at most 6 + 6 = 12 s.
  if (const auto& running = _directories.lastFetch()) {
    const auto fetch = *running;
    try {
      // Time-out, failure and success are treated alike, as this is the last step and the caller
      // goes on with whatever directory is there.
      co_await rt::tryWithTimeout(fetch.wait(), kStaleDirectoryWait);
    } catch (...) {
    }
  }
}

// Waits without a time limit, unlike awaitStaleDirectory. A check that throws is ignored, because
// the verdict comes from the last account result and not from the check's own value.
asio::awaitable<bool> SignIn::apiUnverified() {
  if (_pendingCheck) {
    const auto check = *_pendingCheck;
    auto life = _ctx.life.view();
    try {
      co_await check.wait();
    } catch (...) {
    }
    if (!life.alive()) co_return false;
  }
  const auto& last = _accounts.lastAccountResult();
  // No result yet means nothing speaks against the account, so it is not called unverified.
  if (!last) co_return false;
  if (std::holds_alternative<AccountUnreachable>(*last)) co_return true;
  // A proxy answering 502 gives true, as the service was never reached; 407, the proxy asking for
  // authentication, gives false.
  if (const auto* proxyError = std::get_if<ProxyError>(&*last)) co_return proxyError->status != 407;
  co_return false;
}

}  // namespace qb::app
