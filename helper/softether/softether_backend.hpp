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
#include "helper/softether/client_service.hpp"
#include "helper/softether/secret_files.hpp"
#include "helper/util/helper_logger.hpp"
#include "helper/softether/client_rpc_auth.hpp"
#include "helper/softether/vpncmd_job.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper {

inline constexpr auto kVpncmdStatusTimeout = std::chrono::seconds(6);
inline constexpr auto kVpncmdTimeout = std::chrono::seconds(20);

struct VpncmdCall {
  std::optional<std::string> cwd = std::nullopt;
  std::optional<rt::LoopClock::time_point> deadline = std::nullopt;
  bool preempt = false;
  std::chrono::nanoseconds timeout = kVpncmdTimeout;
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
  // ---- account operations ----
  // ---- end account operations ----
  // ---- adapter and CAs ----
  // ---- end adapter and CAs ----
  // ---- readiness and lifecycle ----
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
  void setParts(SoftEtherBackendParts parts) { _parts = std::move(parts); }
  const SoftEtherBackendParts& parts() const { return _parts; }

  // ---- account operations (softether_account.cpp) ----
  // The time left of a caller's window: none without a window. Throws the
  // caller's time-out exception when nothing is left.
  using TimeLeft = std::function<std::optional<std::chrono::nanoseconds>()>;
  boost::asio::awaitable<void> disconnectAccount(std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
                                                 bool background = false);
  // Deletes "QB" and the stray settings unless they are known gone; throws
  // TunnelException when they cannot be deleted.
  boost::asio::awaitable<void> _ensureNoAccount(TimeLeft timeLeft, std::uint64_t generation,
                                                std::optional<rt::LoopClock::time_point> deadline);
  void _forgetPolls();
  // ---- end account operations ----

  // ---- adapter and CAs (softether_adapter.cpp) ----
  // ---- end adapter and CAs ----

  // ---- readiness and lifecycle (softether_readiness.cpp) ----
  // Re-runs the build's server-name check until it passes once.
  bool supportsServerName();
  // True when the client process has gone (and marks it for a restart).
  boost::asio::awaitable<bool> _checkClientAfterTimeout();
  // ---- end readiness and lifecycle ----

 protected:
  // Runs vpncmd through the queue; never throws for a failed run.
  boost::asio::awaitable<CommandResult> _vpncmd(std::vector<std::string> args, VpncmdCall call = {});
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
  // ---- end account state ----
  // ---- adapter state ----
  // ---- end adapter state ----
  // ---- readiness state ----
  bool _sizeNegOk = false;
  // Twelve lower-case hex digits, when known.
  std::optional<std::string> _adapterMac;
  // ---- end readiness state ----

 private:
  void _pump();
  void _preempt();
  boost::asio::awaitable<void> _run(std::shared_ptr<VpncmdJob> job, std::chrono::nanoseconds timeout);
  boost::asio::awaitable<void> _watchDeadline(std::shared_ptr<VpncmdJob> job);
  // Shared with running coroutines so that they do nothing once the backend is gone.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace qb::helper
