#pragma once

// Sign-in and sign-out (sign_in.cpp): the sign-in through the proxy (or
// past it, when the settings let it fall back), the credentials and the
// account cache written on success, the account check beside a fast
// connect while it is in flight, the keyring's reads (the stored
// credentials, the proxy password of the manual proxy), whether a user is
// signed in, and the sign-out that clears what the account left in the
// stores even when the engine fails. It owns the check in flight and its
// subscription to the signed-in state; only this class writes the
// credentials and the account cache. It reaches the rest through the
// controller's context, the account checks and the directory keeper, and
// named hooks for what the controller ends or resumes.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/connection/account_checks.hpp"
#include "app/connection/controller_context.hpp"
#include "app/connection/directory_keeper.hpp"
#include "qb_core/account/account_result.hpp"
#include "qb_core/account/credentials.hpp"
#include "qb_core/net/proxy_check.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/observable.hpp"

namespace qb::app {

// What sign-in and sign-out ask of the flows beside them.
struct SignInHooks {
  // Sign-out's first steps, the controller's: the end of the session
  // (intent, user test, attempts, retries, the plan and restricted mode).
  std::function<void()> endSession;
  // A sign-in's proxy check that failed, shown as the road shows it.
  std::function<void(ProxyCheck)> proxyFailed;
  // The learning bound to the signed-in account, with its speed policy.
  std::function<void(const AccountInfo&, const std::string& user)> keepSpeedPolicy;
  // The stored account checked through `proxy` (the check beside a fast
  // connect); false only when refused.
  std::function<boost::asio::awaitable<bool>(std::optional<ProxyConfig>)> refreshAccount;
  // The session the road may have handed over ended, for `endedBy`.
  std::function<boost::asio::awaitable<void>(SessionStop endedBy)> disconnectFor;
  // The user's standing wish to be connected dropped.
  std::function<void()> clearIntent;
  // A sign-in heard: a held block may be resumed.
  std::function<void()> resumeHeldBlock;
};

class SignIn {
 public:
  using Hooks = SignInHooks;
  struct Parts {
    AccountChecks& accounts;
    DirectoryKeeper& directories;
  };
  // How long a connect on a directory without a CDN waits for the check in
  // flight and for the directory's fetch, each.
  static constexpr std::chrono::seconds kStaleDirectoryWait{6};

  SignIn(const ControllerContext& ctx, Parts parts, Hooks hooks);
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  // Hears the signed-in state (signing out drops the wish to be connected,
  // signing in may resume a held block); `stop` ends that.
  void listen();
  void stop() { _signedInSub.cancel(); }

  // Signs in (the proxy checked first) and keeps the credentials and the
  // account. Never throws; `AccountUnreachable` "busy" while a road runs.
  boost::asio::awaitable<LoginResult> login(std::string user, std::string password);
  // Ends the session and forgets the account: credentials, account cache,
  // Automatic learning, the account's ledger entries. A failing engine does
  // not stop it; the first store that failed reaches the caller once every
  // one was tried.
  boost::asio::awaitable<void> logout();

  // A user is signed in.
  bool signedIn() const { return _ctx.deps.loggedIn && _ctx.deps.loggedIn->value(); }
  // The stored credentials; none without a store or when none are kept.
  boost::asio::awaitable<std::optional<Credentials>> storedCredentials() const;
  // The manual proxy with the stored proxy password; none for an empty or
  // unreadable setting. The password is read (off the loop) only when a
  // proxy is set.
  boost::asio::awaitable<std::optional<ProxyConfig>> proxy() const;
  // The stored account checked through the proxy in force; false only when
  // it was refused or none is stored.
  boost::asio::awaitable<bool> refreshAccount();
  // The account kept in the settings' cache (a WSS CDN choice the account
  // lost is dropped), and its speed policy with the learning.
  void saveAccount(const AccountInfo& account, const std::string& user);

  // ---- the account check beside a fast connect ----------------------------
  // Starts the check and keeps it in flight; once it ends, a refusal for the
  // same generation stops the connect (a failure counts as a success).
  void checkAccountBeside(std::int64_t generation);
  // An ended check handled: no longer in flight; a refusal for the
  // generation still current ends the session for invalid credentials.
  boost::asio::awaitable<void> afterCheck(bool ok, std::int64_t generation, rt::SharedTask<bool> check);
  // The check in flight (or ended, not yet handled), if any.
  const std::optional<rt::SharedTask<bool>>& pendingCheck() const noexcept { return _pendingCheck; }
  // A check started elsewhere taken as the one in flight (a test's sign-in
  // that has not answered yet).
  void adoptPendingCheck(rt::SharedTask<bool> check) { _pendingCheck = std::move(check); }
  // A connect on a directory without a CDN: the check in flight and then
  // the directory's fetch, each for at most kStaleDirectoryWait; a time-out
  // or a failure ends the whole wait.
  boost::asio::awaitable<void> awaitStaleDirectory();
  // Whether an offer's account is unverified: the service could not be
  // reached (a proxy's refusal other than 407 counts too), once the check
  // in flight ended.
  boost::asio::awaitable<bool> apiUnverified();

 private:
  boost::asio::awaitable<void> _logoutEngine();
  AccountApi& _accountApi() const;
  void _log(std::string_view line) const { _ctx.log(line); }

  const ControllerContext& _ctx;
  AccountChecks& _accounts;
  DirectoryKeeper& _directories;
  Hooks _hooks;
  std::optional<rt::SharedTask<bool>> _pendingCheck;
  rt::Subscription _signedInSub;
};

}  // namespace qb::app
