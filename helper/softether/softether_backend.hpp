#pragma once

// The helper's one driver of the SoftEther VPN client. Every `vpncmd` run
// goes through its one-at-a-time job queue (first in, first out; a
// foreground disconnect preempts it), and every finished run updates the
// client-health bookkeeping.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/platform/command_runner.hpp"
#include "helper/platform/virtual_mac.hpp"
#include "helper/softether/account_spec.hpp"
#include "helper/softether/adapter_mac_result.hpp"
#include "helper/softether/client_log_tail.hpp"
#include "helper/softether/client_rpc_auth.hpp"
#include "helper/softether/client_service.hpp"
#include "helper/softether/secret_files.hpp"
#include "helper/softether/session_info.hpp"
#include "helper/softether/tunnel_status.hpp"
#include "helper/softether/vpncmd_job.hpp"
#include "helper/util/helper_logger.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/life_token.hpp"
#include "qb_core/runtime/notifier.hpp"

namespace qb::helper {

inline constexpr auto kVpncmdStatusTimeout = std::chrono::seconds(6);
inline constexpr auto kVpncmdTimeout = std::chrono::seconds(20);

struct VpncmdCall {
  std::optional<std::string> cwd = std::nullopt;
  std::optional<rt::LoopClock::time_point> deadline = std::nullopt;
  bool preempt = false;
  std::chrono::nanoseconds timeout = kVpncmdTimeout;
};

// A finished run with the time-out it really got, which the queue cuts to the
// time left when the run starts close to its deadline (zero: never started).
struct VpncmdOutcome {
  CommandResult result;
  std::chrono::nanoseconds timeout{};

  // The run timed out after the full limit: the client did not answer, as
  // opposed to a caller's window that ran out.
  bool timedOutInFull() const noexcept { return result.timedOut && timeout >= kVpncmdTimeout; }
};

// What the driver uses besides the queue: the client process, its private
// files, the log, the hooks into the host network and the build's features.
// Every member may stay empty in tests that do not reach it.
struct SoftEtherBackendParts {
  std::shared_ptr<ClientService> clientService;
  std::shared_ptr<SecretFiles> secretFiles;
  std::shared_ptr<HelperLogger> logger;
  // The helper's private directory, where command files are written.
  std::string privateDir;
  // Host network hooks.
  std::function<boost::asio::awaitable<bool>()> tunnelInterfaceExists;
  std::function<boost::asio::awaitable<void>(Mac)> setTunnelMac;
  std::function<boost::asio::awaitable<void>()> ensureRpcGuard;
  bool guardRequired = true;

  // The log and its redactor, or nothing where a test left them out.
  void info(std::string_view message) const {
    if (logger) logger->info(message);
  }
  void warn(std::string_view message) const {
    if (logger) logger->warn(message);
  }
  const Redactor& redactor() const {
    static const Redactor none;
    return logger && logger->redactor ? *logger->redactor : none;
  }
  // ---- account operations ----
  // Reads the client's own log (VPN client directory + "/client_log"); made
  // from the VPN client directory when empty.
  std::shared_ptr<ClientLogTail> clientLog;
  // ---- end account operations ----
  // ---- adapter and CAs ----
  // Lists the trusted CA files ("ca/<name>.pem") of a VPN client directory;
  // empty: the files of its "ca" folder.
  std::function<std::vector<std::string>(const std::string& softetherDir)> listCaFiles;
  // ---- end adapter and CAs ----
  // ---- readiness and lifecycle ----
  // The build's features, fixed for the helper's life.
  bool transportSelect = false;
  bool sniName = false;
  bool sniFallback = false;
  // First values: size negotiation may turn off later, the server name may turn on.
  bool sizeNegotiation = false;
  bool serverName = false;
  // Repeats the server-name detection while it has not passed.
  std::function<bool()> recheckServerName;
  // Whether the client is built without the SoftEther cloud services, asked afresh at every read.
  std::function<bool()> noSoftEtherCloud;
  // ---- end readiness and lifecycle ----
};

class SoftEtherBackend {
 public:
  // `rpcAuth` is none when the client build cannot take a management password.
  SoftEtherBackend(boost::asio::any_io_executor executor, std::string softetherDir,
                   std::shared_ptr<CommandRunner> runner, std::shared_ptr<ClientRpcAuth> rpcAuth = nullptr);
  virtual ~SoftEtherBackend();
  SoftEtherBackend(const SoftEtherBackend&) = delete;
  SoftEtherBackend& operator=(const SoftEtherBackend&) = delete;

  // Bumps the generation, drops every waiting job and cancels the running one.
  void interrupt();

  const std::string& softetherDir() const noexcept { return _softetherDir; }
  std::string vpncmdPath() const { return _softetherDir + "/vpncmd"; }
  // Adds "/PASSWORDFILE:<path>" right after "/CLIENT" while the management
  // password is in force.
  std::vector<std::string> _withPasswordFile(std::vector<std::string> args) const;

  // Everything but the queue; set once before the first operation.
  void setParts(SoftEtherBackendParts parts) {
    _parts = std::move(parts);
    _sizeNegOk = _parts.sizeNegotiation;
  }
  const SoftEtherBackendParts& parts() const { return _parts; }

  // ---- account operations (softether_account.cpp) ----
  // The time left of a caller's window: none without a window. Throws the
  // caller's time-out exception when nothing is left.
  using TimeLeft = std::function<std::optional<std::chrono::nanoseconds>()>;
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
  // Whether the message is one of a failed clean-up of the account step.
  static bool isAccountGuardError(std::string_view message);

  const std::optional<TunnelEndHint>& lastEndHint() const noexcept { return _lastEndHint; }
  const std::optional<std::string>& lastServer() const noexcept { return _lastServer; }
  // The last connect asked for negotiated sizes and the client took it.
  bool sizeAsked() const noexcept { return _sizeAsked; }
  ClientLogTail& clientLog();

  // Deletes "QB" and the stray settings unless they are known gone; throws
  // TunnelException when they cannot be deleted.
  boost::asio::awaitable<void> _ensureNoAccount(TimeLeft timeLeft, std::uint64_t generation,
                                                std::optional<rt::LoopClock::time_point> deadline);
  // Whether "QB" is gone afterwards; throws when the client gave no answer.
  boost::asio::awaitable<bool> _deleteAccounts(std::vector<std::string> names,
                                               std::optional<std::chrono::nanoseconds> window,
                                               std::optional<rt::LoopClock::time_point> deadline);
  void _noteAccountDeleted(bool deleted, std::uint64_t accountGen);
  void _noteSizeOption(const AccountSpec& account, const std::vector<VpncmdLine>& lines,
                       const std::vector<VpncmdStepResult>& steps);
  TunnelStatus _offlineStatus(bool clientAlive = true, bool hung = false);
  void _forgetPolls();
  // ---- end account operations ----

  // ---- adapter and CAs (softether_adapter.cpp) ----
  // Makes the adapter "VPN" carry `mac`, within `timeout` (at most 15 s).
  boost::asio::awaitable<AdapterMacResult> ensureAdapterMac(
      Mac mac, std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
  boost::asio::awaitable<AdapterMacResult> _setAdapterMac(Mac mac, rt::LoopClock::time_point deadline);
  // Makes the client trust exactly the shipped CA files. `checkGeneration`
  // throws "interrupted" when the generation changed.
  boost::asio::awaitable<void> _syncTrustedCas(std::function<void()> checkGeneration);
  std::vector<std::string> _listCaFiles(const std::string& softetherDir) const;
  // ---- end adapter and CAs ----

  // ---- readiness and lifecycle (softether_readiness.cpp) ----
  // Makes the client ready for an account operation; concurrent callers
  // share one preparation. Throws TunnelException.
  boost::asio::awaitable<void> prepare();
  // Disconnects, then stops the client; failures are only logged.
  boost::asio::awaitable<void> shutdown();
  // Ends the session of a client left running before the helper took over.
  boost::asio::awaitable<void> endLeftoverSession();
  bool managementPortProtected() const { return _rpcAuth ? true : _parts.guardRequired; }
  // Re-runs the build's server-name check until it passes once.
  bool supportsServerName();
  bool supportsNoSoftEtherCloud();
  bool transportSelect() const { return _parts.transportSelect; }
  bool sniName() const { return _parts.sniName; }
  bool sniFallback() const { return _parts.sniFallback; }

  boost::asio::awaitable<void> _prepare();
  // Runs _prepare as the shared preparation number `run`, forgetting it at the end.
  boost::asio::awaitable<void> _preparation(std::uint64_t run);
  boost::asio::awaitable<void> _startClient();
  boost::asio::awaitable<void> _startGuardedClient();
  // Whether no client process is left.
  boost::asio::awaitable<bool> _stopClient();
  // True when the client process has gone (and marks it for a restart).
  boost::asio::awaitable<bool> _checkClientAfterTimeout();
  boost::asio::awaitable<bool> _clientAnswers();
  // The first two error lines of a run's output, redacted.
  std::string _brief(const CommandResult& result) const;
  // ---- end readiness and lifecycle ----

 protected:
  // Runs vpncmd through the queue; never throws for a failed run.
  boost::asio::awaitable<CommandResult> _vpncmd(std::vector<std::string> args, VpncmdCall call = {});
  // The same, telling also the time-out the run got.
  boost::asio::awaitable<VpncmdOutcome> _vpncmdOutcome(std::vector<std::string> args, VpncmdCall call = {});
  // A place in the queue for a command not known yet: fill or abandon it,
  // then wait for it with _awaitJob.
  std::shared_ptr<VpncmdJob> _reserve(std::chrono::nanoseconds timeout);
  boost::asio::awaitable<CommandResult> _awaitJob(std::shared_ptr<VpncmdJob> job);
  void _finish(const CommandResult& result);

  bool _needsRestart = false;
  bool _hung = false;
  bool _lastTimedOut = false;
  int _timeouts = 0;
  std::optional<rt::LoopClock::time_point> _lastAnswer;
  std::uint64_t _generation = 0;
  std::deque<std::shared_ptr<VpncmdJob>> _queue;
  std::shared_ptr<VpncmdJob> _current;

  boost::asio::any_io_executor _executor;
  std::string _softetherDir;
  std::shared_ptr<CommandRunner> _runner;
  std::shared_ptr<ClientRpcAuth> _rpcAuth;
  SoftEtherBackendParts _parts;

  // ---- account state ----
  // "QB" is known to be absent (set only by deletions).
  bool _accountGone = false;
  // +1 before every connect run: a deletion that ends after a new connect
  // must not mark the new setting absent.
  std::uint64_t _accountGen = 0;
  int _disconnects = 0;
  rt::Notifier _disconnectsEnded;
  // Settings the client imported instead of "QB", in the order met.
  std::vector<std::string> _strayNames;
  // The server ended the session (code 150): kept until the next connect.
  std::optional<TunnelFailure> _stickyFailure;
  std::optional<TunnelFailure> _logFailure;
  int _pollTimeouts = 0;
  std::optional<TunnelPhase> _lastPhase;
  bool _englishWarned = false;
  std::int64_t _endHintSeq = 0;
  std::optional<TunnelEndHint> _lastEndHint;
  std::optional<std::string> _lastServer;
  bool _sizeAsked = false;
  std::int64_t _lastStamp = 0;
  std::shared_ptr<ClientLogTail> _ownClientLog;

  bool _clientRunning() const;
  // "QB" first, then the stray settings.
  std::vector<std::string> _accountNames() const;
  // A file stamp no earlier run of this driver used.
  std::int64_t _nextStamp();
  void _removeQuietly(const std::string& path);
  // Runs the command file at `path`, then deletes it however the run ends.
  boost::asio::awaitable<VpncmdOutcome> _runScriptFile(std::string path, VpncmdCall call);
  // Deletes "QB" after a failed connect script; a failure is only logged.
  boost::asio::awaitable<void> _dropFailedAccount(TimeLeft timeLeft);
  // Waits until no disconnect runs, at most `limit` (none: no limit).
  boost::asio::awaitable<void> _awaitDisconnects(std::optional<std::chrono::nanoseconds> limit);
  // ---- end account state ----
  // ---- adapter state ----
  // The MAC change in flight; completed when it ends.
  std::shared_ptr<rt::Completer<void>> _macChange;
  // ---- end adapter state ----
  // ---- readiness state ----
  // The build's size negotiation until the client refuses the size command.
  bool _sizeNegOk = false;
  // Twelve lower-case hex digits, when known.
  std::optional<std::string> _adapterMac;
  bool _ready = false;
  bool _casSynced = false;
  std::optional<rt::LoopClock::time_point> _adapterDeadline;
  std::shared_ptr<rt::SharedTask<void>> _preparing;
  std::uint64_t _prepareRuns = 0;
  std::uint64_t _prepareEnded = 0;
  bool _serverNameOk = false;
  bool _noCloudLast = false;
  // ---- end readiness state ----

 private:
  void _pump();
  void _preempt();
  boost::asio::awaitable<void> _run(std::shared_ptr<VpncmdJob> job, std::chrono::nanoseconds timeout);
  boost::asio::awaitable<void> _watchDeadline(std::shared_ptr<VpncmdJob> job);
  // Viewed by running coroutines, which do nothing once the backend is gone.
  rt::LifeToken _life;
};

}  // namespace qb::helper
