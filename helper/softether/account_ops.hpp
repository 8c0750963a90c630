#pragma once

// The one connection setting "QB" of the VPN client: putting it in place and
// connecting it, reading how it does, reading the live session's facts and
// removing it again, with the clean-up of old settings that comes before
// every connect and the reading of the client's own log for why it failed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/softether/account_spec.hpp"
#include "helper/softether/client_build.hpp"
#include "helper/softether/client_health.hpp"
#include "helper/softether/client_log_tail.hpp"
#include "helper/softether/command_files.hpp"
#include "helper/softether/session_info.hpp"
#include "helper/softether/tunnel_status.hpp"
#include "helper/softether/vpncmd.hpp"
#include "helper/softether/vpncmd_queue.hpp"
#include "helper/util/log.hpp"
#include "qb_core/runtime/life_token.hpp"
#include "qb_core/runtime/notifier.hpp"

namespace qb::helper {

class AccountOps {
 public:
  // The time left of a caller's window: none without a window. Throws the
  // caller's time-out exception when nothing is left.
  using TimeLeft = std::function<std::optional<std::chrono::nanoseconds>()>;

  AccountOps(VpncmdQueue& queue, ClientHealth& health, ClientBuild& build, CommandFiles& files,
             std::shared_ptr<ClientLogTail> clientLog, Log log);
  AccountOps(const AccountOps&) = delete;
  AccountOps& operator=(const AccountOps&) = delete;

  // Puts the connection setting "QB" in place and tells the client to connect
  // it; `poll` tells whether it does.
  boost::asio::awaitable<void> connectAccount(AccountSpec account,
                                              std::optional<std::chrono::nanoseconds> window = std::nullopt);
  boost::asio::awaitable<void> disconnectAccount(
      std::optional<std::chrono::nanoseconds> timeout = std::nullopt, bool background = false);
  // One status read; never throws for a failed command.
  boost::asio::awaitable<TunnelStatus> poll();
  boost::asio::awaitable<std::optional<SessionInfo>> sessionInfo();
  // 0: the client can negotiate sizes; 37: the client does not run; -1: no
  // number; else the client's error number.
  boost::asio::awaitable<int> qbSizeProbe();

  // Deletes "QB" and the stray settings unless they are known gone; throws
  // TunnelException when they cannot be deleted.
  boost::asio::awaitable<void> ensureNoAccount(TimeLeft timeLeft, std::uint64_t generation,
                                               std::optional<rt::LoopClock::time_point> deadline);
  // A deletion that started at connect number `accountGen` tells whether "QB"
  // is gone; a connect run since then keeps it possibly present.
  void noteAccountDeleted(bool deleted, std::uint64_t accountGen);
  // Connect runs so far.
  std::uint64_t accountGen() const noexcept { return _accountGen; }
  // "QB" is known to be absent.
  bool accountGone() const noexcept { return _accountGone; }
  // Settings the client imported instead of "QB", in the order met.
  const std::vector<std::string>& strayNames() const noexcept { return _strayNames; }
  // Disconnects running now.
  int disconnectsRunning() const noexcept { return _disconnects; }

  const std::optional<TunnelEndHint>& lastEndHint() const noexcept { return _lastEndHint; }
  const std::optional<std::string>& lastServer() const noexcept { return _lastServer; }
  // The last connect asked for negotiated sizes and the client took it.
  bool sizeAsked() const noexcept { return _sizeAsked; }
  ClientLogTail& clientLog() { return *_clientLog; }

 private:
  // The connect script's lines and how its run ended.
  struct ConnectRun {
    std::vector<VpncmdLine> lines;
    VpncmdOutcome run;
  };

  // Throws when the client build or the account cannot verify the server
  // or keep the management port to itself.
  void _refuseUnverifiable(const AccountSpec& account) const;
  // The account's secrets into the log's redactor.
  void _registerSecrets(const AccountSpec& account);
  // Writes the account file and the connect script, runs it and removes
  // both files again.
  boost::asio::awaitable<ConnectRun> _runConnectScript(const AccountSpec& account, std::int64_t stamp,
                                                       std::uint64_t generation, TimeLeft timeLeft);
  // A connect script with a failed step: throws its failure once the
  // half-made setting is gone.
  boost::asio::awaitable<void> _connectFailed(const std::vector<VpncmdStepResult>& steps,
                                              const CommandResult& result, TimeLeft timeLeft,
                                              const Redactor& redactor);
  // A setting that was still there: notes its name and removes the
  // settings; always throws.
  boost::asio::awaitable<void> _removeKeptAccount(std::optional<std::string> imported, TimeLeft timeLeft);
  // Whether "QB" is gone afterwards; throws when the client gave no answer.
  boost::asio::awaitable<bool> _deleteAccounts(std::vector<std::string> names,
                                               std::optional<std::chrono::nanoseconds> window,
                                               std::optional<rt::LoopClock::time_point> deadline);
  // Deletes "QB" after a failed connect script; a failure is only logged.
  boost::asio::awaitable<void> _dropFailedAccount(TimeLeft timeLeft);
  // Waits until no disconnect runs, at most `limit` (none: no limit).
  boost::asio::awaitable<void> _awaitDisconnects(std::optional<std::chrono::nanoseconds> limit);
  void _noteSizeOption(const AccountSpec& account, const std::vector<VpncmdLine>& lines,
                       const std::vector<VpncmdStepResult>& steps);
  TunnelStatus _offlineStatus(bool clientAlive = true, bool hung = false);
  TunnelStatus _portHeldStatus(const std::string& refusal);
  void _forgetPolls();
  // Forgets the polls of a client process that has gone since.
  void _forgetLostClient();
  // "QB" first, then the stray settings.
  std::vector<std::string> _accountNames() const;

  VpncmdQueue& _queue;
  ClientHealth& _health;
  ClientBuild& _build;
  CommandFiles& _files;
  std::shared_ptr<ClientLogTail> _clientLog;
  Log _log;

  // "QB" is known to be absent (set only by deletions).
  bool _accountGone = false;
  // +1 before every connect run: a deletion that ends after a new connect
  // must not mark the new setting absent.
  std::uint64_t _accountGen = 0;
  int _disconnects = 0;
  rt::Notifier _disconnectsEnded;
  std::vector<std::string> _strayNames;
  // The server ended the session (code 150): kept until the next connect.
  std::optional<TunnelFailure> _stickyFailure;
  std::optional<TunnelFailure> _logFailure;
  int _pollTimeouts = 0;
  std::optional<TunnelPhase> _lastPhase;
  // The refusal of the last poll while the gate refuses them, logged once.
  std::optional<std::string> _portRefusal;
  // The client losses the poll memory above belongs to.
  std::uint64_t _pollLosses = 0;
  bool _englishWarned = false;
  std::int64_t _endHintSeq = 0;
  std::optional<TunnelEndHint> _lastEndHint;
  std::optional<std::string> _lastServer;
  bool _sizeAsked = false;
  // Viewed by running disconnects, which do nothing once this is gone.
  rt::LifeToken _life;
};

}  // namespace qb::helper
