/*
 * Logs in to the account service with the stored credentials and turns the answer into view
 * updates and hook calls. The checks meet in fetchAccount, which numbers each fetch and drops
 * answers that come too late; the refresh window goes out through the refreshAccount hook instead.
 * A screen's check and the check after connecting add their own retry timers around it. The
 * coroutines hold a plain pointer to the object, so after a wait they ask their life view before
 * they touch a member again.
 */
#include "app/connection/account_checks.hpp"

#include <exception>
#include <utility>
#include <variant>

#include "qb_core/runtime/spawn.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kWindowTick = 3s;
// The ticks fall 3, 6, 9, 12 and 15 s after the window starts.
constexpr int kWindowTicks = 5;
constexpr std::chrono::milliseconds kProtectedWindow = 10s;
// The timeout of a single try, so that one silent request cannot use up the whole ten seconds.
constexpr std::chrono::milliseconds kProtectedTry = 4s;

// The pause after failed try n, counted from zero. Tries that fail at once start at 0, 0.5, 1.5,
// 3.5, 6.5 and 9.5 s; the next would fall at 12.5 s, after the window has closed.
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

// The names are picked by the variant's index, so their order must follow that of LoginResult's
// alternatives.
std::string_view resultName(const LoginResult& result) {
  static constexpr std::string_view kNames[] = {"LoginOk", "InvalidCredentials", "AccountUnreachable",
                                                "ProxyError"};
  return kNames[result.index()];
}

// A refusal is an answer and does not count here; only these two results lead to another try.
bool networkFailure(const LoginResult& result) {
  return std::holds_alternative<AccountUnreachable>(result) || std::holds_alternative<ProxyError>(result);
}

}  // namespace

AccountChecks::AccountChecks(const ControllerContext& ctx, Hooks hooks)
    : _ctx(ctx),
      _hooks(std::move(hooks)),
      _accountWindowTimer(ctx.deps.executor),
      _accountCheckTimer(ctx.deps.executor) {}

// ---- one fetch --------------------------------------------------------------------

asio::awaitable<std::optional<LoginResult>> AccountChecks::fetchAccount(
    Credentials credentials, std::optional<ProxyConfig> proxy,
    std::optional<rt::LoopClock::duration> timeout) {
  // The number is taken before the wait, so it gives the order of starting, not of answering. If
  // fetches 4 and 5 run together and 5 succeeds first, the floor becomes 5 and the answer to 4 is
  // dropped; if 4 succeeds first, 5 still counts.
  const std::int64_t number = ++_accountFetchSeq;
  auto life = _ctx.life.view();
  if (!_ctx.deps.accountApi) throw UnimplementedError("override at startup");
  auto api = _ctx.deps.accountApi;
  LoginResult result = co_await api->login(credentials.username, credentials.password, proxy, timeout);
  if (!life.alive() || !_ctx.mounted() || number < _accountFetchFloor) co_return std::nullopt;
  _lastAccountResult = result;
  // Neither this branch nor the refusal raises the floor: only a success makes older answers void.
  if (networkFailure(result)) {
    _ctx.publish({.account = _ctx.deps.settingsStore().loadAccountCache(), .accountStale = true});
  } else if (std::holds_alternative<InvalidCredentials>(result)) {
    _hooks.refused();
    _ctx.publish({.error = ConnectError::invalidCredentials});
  } else {
    const AccountInfo& account = std::get<LoginOk>(result).account;
    // Floor and time are set before the hook runs, so code called from it already sees this
    // success in them.
    _accountFetchFloor = number;
    _accountCheckedAt = _ctx.now();
    _hooks.accepted(account, credentials, proxy);
    _ctx.publish({.account = account, .accountStale = false});
  }
  co_return result;
}

asio::awaitable<bool> AccountChecks::refreshAccount(std::optional<ProxyConfig> proxy) {
  std::optional<Credentials> credentials;
  if (_ctx.deps.credentials) credentials = co_await _ctx.deps.credentials->loadAsync();
  if (!credentials) co_return false;
  const std::optional<LoginResult> result = co_await fetchAccount(*credentials, std::move(proxy));
  co_return !(result && std::holds_alternative<InvalidCredentials>(*result));
}

// ---- a screen's check -------------------------------------------------------------

asio::awaitable<bool> AccountChecks::checkAccount() {
  // Drops only a try still waiting for its timer; one already under way runs to its end.
  _accountCheckTimer.cancel();
  co_return co_await _checkAccountTry(0);
}

// Here n counts the retries used so far. With delays of 5, 15 and 45 s there are at most four
// tries, starting at 0, 5, 20 and 65 s plus the time the tries themselves take. The caller gets
// the first try's result; later ones show only through what fetchAccount publishes.
asio::awaitable<bool> AccountChecks::_checkAccountTry(std::size_t n) {
  auto life = _ctx.life.view();
  std::optional<LoginResult> result;
  bool stored = true;
  // Why the check did not answer; none when it did (signed in, refused, an
  // older answer dropped for a newer one) or nothing is stored.
  std::optional<std::string> unanswered;
  try {
    const std::optional<ProxyConfig> proxy = co_await _hooks.proxy();
    std::optional<Credentials> credentials;
    if (_ctx.deps.credentials) credentials = co_await _ctx.deps.credentials->loadAsync();
    if (credentials) {
      result = co_await fetchAccount(*credentials, proxy);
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
  if (!life.alive() || !_ctx.mounted()) co_return false;
  if (unanswered && n < std::size(kAccountCheckRetries)) {
    _ctx.log("account check: " + _ctx.deps.scrubbed(*unanswered) + "; again in " +
             std::to_string(kAccountCheckRetries[n].count()) + " s");
    _accountCheckTimer.start(kAccountCheckRetries[n], [this, n] {
      // Another check (a connect's, the refresh window's) answered meanwhile.
      if (_lastAccountResult && !networkFailure(*_lastAccountResult)) return;
      // The life view and the pointer go in as parameters, which live in the coroutine's frame.
      // Captures would be gone with the temporary lambda before the coroutine resumes.
      rt::spawn(_ctx.deps.executor,
                [](AccountChecks* self, rt::LifeToken::View life, std::size_t next) -> asio::awaitable<void> {
                  if (life.alive()) (void)co_await self->_checkAccountTry(next);
                }(this, _ctx.life.view(), n + 1));
    });
  }
  // A check without an answer still returns true, even with a retry pending: nothing has shown the
  // credentials to be wrong.
  co_return stored && !(result && std::holds_alternative<InvalidCredentials>(*result));
}

// ---- the refresh window ---------------------------------------------------------

void AccountChecks::startAccountRefreshWindow() {
  // A fresh record per window, so a refresh still running for an earlier window does not hold back
  // this one's ticks.
  auto window = std::make_shared<AccountWindow>();
  _accountWindowTimer.start(kWindowTick, [this, window] { _accountWindowTick(window); });
}

void AccountChecks::_accountWindowTick(std::shared_ptr<AccountWindow> window) {
  // The next tick is armed before any work, so a slow refresh does not stretch the spacing. Ticks
  // 1 to 4 arm a successor, the fifth does not; a tick skipped below still counts.
  if (++window->ticks < kWindowTicks)
    _accountWindowTimer.start(kWindowTick, [this, window] { _accountWindowTick(window); });
  if (window->running || _protectedRefresh || !_ctx.mounted()) return;
  window->running = true;
  rt::spawn(_ctx.deps.executor,
            [](AccountChecks* self, rt::LifeToken::View life,
               std::shared_ptr<AccountWindow> window) -> asio::awaitable<void> {
              if (life.alive()) {
                try {
                  co_await self->_hooks.refreshAccount();
                } catch (...) {
                  // The window's checks are best effort; the next tick tries again.
                }
              }
              // Reached even when the controller is gone, which is fine because the flag lives in
              // the shared record and not in self.
              window->running = false;
            }(this, _ctx.life.view(), window));
}

// ---- the check after connecting --------------------------------------------------

void AccountChecks::refreshWhenProtected() {
  // Restricted mode checks the account itself.
  if (const auto& session = _ctx.session(); session && isRestricted(session->mode)) return;
  cancelProtectedRefresh();
  auto refresh = std::make_shared<ProtectedRefresh>(_ctx.deps.executor);
  _protectedRefresh = refresh;
  // The timers belong to the refresh, so their callbacks hold it weakly; a strong pointer would
  // make it keep itself alive.
  std::weak_ptr<ProtectedRefresh> weak = refresh;
  refresh->windowTimer.start(kProtectedWindow, [this, weak] {
    auto r = weak.lock();
    if (!r) return;
    // A try in flight is allowed to finish: the flag tells it to end the refresh instead of arming
    // a retry.
    r->windowOver = true;
    if (_protectedRefresh == r && !r->inFlight) cancelProtectedRefresh();
  });
  _protectedAttempt(refresh, 0);
}

void AccountChecks::_protectedAttempt(std::shared_ptr<ProtectedRefresh> refresh, int n) {
  refresh->inFlight = true;
  // Through the new tunnel unless the session itself went through a proxy.
  const auto& session = _ctx.session();
  const bool viaProxy = !session || session->proxyText;
  rt::spawn(_ctx.deps.executor,
            [](AccountChecks* self, rt::LifeToken::View life, std::shared_ptr<ProtectedRefresh> refresh,
               int n, bool viaProxy) -> asio::awaitable<void> {
              // The attempt starts in a later loop step: the controller may be gone.
              if (!life.alive()) co_return;
              bool retry = false;
              try {
                std::optional<ProxyConfig> proxy;
                if (viaProxy) proxy = co_await self->_hooks.proxy();
                if (!life.alive()) co_return;
                std::optional<Credentials> credentials;
                if (self->_ctx.deps.credentials)
                  credentials = co_await self->_ctx.deps.credentials->loadAsync();
                // The refresh was cancelled or replaced while the keyring was read, so the service
                // is not asked.
                if (!life.alive() || self->_protectedRefresh != refresh) {
                  refresh->inFlight = false;
                  co_return;
                }
                if (credentials) {
                  const auto result = co_await self->fetchAccount(*credentials, proxy, kProtectedTry);
                  if (!life.alive()) co_return;
                  // Stays when fetchAccount dropped the answer. That leads to no retry, since a
                  // newer fetch has already succeeded.
                  std::string what = "late";
                  if (result) {
                    retry = networkFailure(*result);
                    const auto* ok = std::get_if<LoginOk>(&*result);
                    what = ok ? "sessions " + std::to_string(ok->account.sessions)
                              : std::string(resultName(*result));
                  }
                  self->_ctx.log("account after connected, try " + std::to_string(n + 1) + ": " + what);
                }
              } catch (const std::exception& e) {
                if (!life.alive()) co_return;
                self->_ctx.log("account refresh failed (" + errorTypeName(e) + ")");
                retry = true;
              }
              refresh->inFlight = false;
              if (!self->_ctx.mounted() || self->_protectedRefresh != refresh) co_return;
              // Also ends the refresh when nothing is stored, as retry is then still false.
              if (!retry || refresh->windowOver) {
                self->cancelProtectedRefresh();
                co_return;
              }
              std::weak_ptr<ProtectedRefresh> weak = refresh;
              refresh->retryTimer.start(protectedDelay(n), [self, weak, n] {
                if (auto r = weak.lock(); r && self->_protectedRefresh == r)
                  self->_protectedAttempt(r, n + 1);
              });
            }(this, _ctx.life.view(), std::move(refresh), n, viaProxy));
}

void AccountChecks::cancelProtectedRefresh() {
  // The member is emptied first. A try in flight is not interrupted, but finds after its wait that
  // it is no longer the current refresh and stops.
  if (auto refresh = std::exchange(_protectedRefresh, nullptr)) refresh->cancel();
}

}  // namespace qb::app
