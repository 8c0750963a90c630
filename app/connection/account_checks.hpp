#pragma once

// The checks of the stored account against the account service: each fetch
// takes a number and an answer older than the last applied success is
// dropped whole; a screen's check tries again while the service cannot be
// reached; a refresh window of five ticks after a session starts; and the
// check through the new tunnel after connecting, tried for 10 s. Only this
// class writes its state; what a success or a refusal means beyond the view
// is the controller's (its hooks).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/connection/account_records.hpp"
#include "app/connection/controller_context.hpp"
#include "app/connection/one_shot_timer.hpp"
#include "qb_core/account/account_result.hpp"
#include "qb_core/account/credentials.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::app {

class AccountChecks {
 public:
  struct Hooks {
    // The proxy a check goes through now.
    std::function<boost::asio::awaitable<std::optional<ProxyConfig>>()> proxy;
    // The stored account checked through the proxy (the window's tick).
    std::function<boost::asio::awaitable<bool>()> refreshAccount;
    // A success: the account kept, the directory fetched when due.
    std::function<void(const AccountInfo& account, const Credentials& credentials,
                       const std::optional<ProxyConfig>& proxy)>
        accepted;
    // The service refused the stored credentials.
    std::function<void()> refused;
  };

  // The delays of a screen's check between its tries while unanswered.
  static constexpr std::chrono::seconds kAccountCheckRetries[] = {
      std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(45)};

  AccountChecks(const ControllerContext& ctx, Hooks hooks);
  AccountChecks(const AccountChecks&) = delete;
  AccountChecks& operator=(const AccountChecks&) = delete;

  // One fetch of the account: the view follows its answer (a stale cached
  // account while unreachable, the refusal's error, the fresh account).
  // None when the answer came too late to count.
  boost::asio::awaitable<std::optional<LoginResult>> fetchAccount(
      Credentials credentials, std::optional<ProxyConfig> proxy,
      std::optional<rt::LoopClock::duration> timeout = std::nullopt);
  // The stored account checked through `proxy`; false only when the
  // credentials were refused or there are none.
  boost::asio::awaitable<bool> refreshAccount(std::optional<ProxyConfig> proxy);
  // A screen's check: tried again after each of kAccountCheckRetries while
  // the service (or the keyring) did not answer; a new call starts anew.
  boost::asio::awaitable<bool> checkAccount();
  // The pending try of a screen's check dropped (sign-out, tear-down).
  void cancelCheck() { _accountCheckTimer.cancel(); }

  // Up to five ticks 3 s apart, each a refresh unless one runs.
  void startAccountRefreshWindow();
  void stopRefreshWindow() { _accountWindowTimer.cancel(); }
  bool refreshWindowRunning() const noexcept { return _accountWindowTimer.running(); }
  // The check through the new tunnel (or the session's proxy), tried again
  // while the service cannot be reached, for 10 s; none in restricted mode.
  void refreshWhenProtected();
  void cancelProtectedRefresh();
  bool protectedRefreshRunning() const noexcept { return _protectedRefresh != nullptr; }

  // The last counted answer, and when the account was last confirmed.
  const std::optional<LoginResult>& lastAccountResult() const noexcept { return _lastAccountResult; }
  const std::optional<MillisTime>& accountCheckedAt() const noexcept { return _accountCheckedAt; }
  // A sign-in confirmed the account at `at`.
  void signedIn(MillisTime at) { _accountCheckedAt = at; }
  // An answer that stood in for the service's (a road's check that did not
  // ask it), counted as the last.
  void adoptResult(std::optional<LoginResult> result) { _lastAccountResult = std::move(result); }
  void adoptCheckedAt(std::optional<MillisTime> at) { _accountCheckedAt = at; }
  // The number below which an answer is dropped: the last applied success.
  std::int64_t fetchFloor() const noexcept { return _accountFetchFloor; }

 private:
  boost::asio::awaitable<bool> _checkAccountTry(std::size_t n);
  void _accountWindowTick(std::shared_ptr<AccountWindow> window);
  void _protectedAttempt(std::shared_ptr<ProtectedRefresh> refresh, int n);

  const ControllerContext& _ctx;
  Hooks _hooks;
  std::optional<LoginResult> _lastAccountResult;
  std::optional<MillisTime> _accountCheckedAt;
  std::int64_t _accountFetchSeq = 0;
  std::int64_t _accountFetchFloor = 0;
  OneShotTimer _accountWindowTimer;
  // The next try of a screen's check that found the service unreachable.
  OneShotTimer _accountCheckTimer;
  std::shared_ptr<ProtectedRefresh> _protectedRefresh;
};

}  // namespace qb::app
